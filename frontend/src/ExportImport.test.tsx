import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const ExportProjects = vi.fn(async (_ids: string[], _password: string) => '/home/u/vesk-export-2026-12-13.veskexport');
const ImportProjects = vi.fn(async (_password: string) => ({ projects: 1, secrets: 2, contexts: 1, skipped: ['note Plan: notes are not available in this build'] }));
vi.mock('./generated/bindings', () => ({ ExportProjects, ImportProjects }));

const { ExportImportDialogs, askExport, askImport, importSummaryText } = await import('./ExportImport');
const { onNotice } = await import('./notices');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// jsdom has no ResizeObserver; the checkboxes measure themselves with it.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};

const projects = [
  { id: 'g', name: '__VESK_GLOBAL__', description: '', icon: '', global: true, cloudSync: false, cloudProjectId: '', role: '', branchPrefix: '', repos: [] },
  { id: 'p1', name: 'Harbour', description: '', icon: '', global: false, cloudSync: false, cloudProjectId: '', role: '', branchPrefix: '', repos: [] },
];

let root: Root;
let host: HTMLDivElement;
const reload = vi.fn();
const notices: [string, string | undefined][] = [];
let offNotice = () => {};

beforeEach(async () => {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  offNotice = onNotice((text, o) => notices.push([text, o.title]));
  await act(async () => root.render(<ExportImportDialogs projects={projects} reload={reload} />));
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  offNotice();
  notices.length = 0;
  vi.clearAllMocks();
});

const dialog = () => document.querySelector('[role=dialog]');
const field = (label: string) =>
  [...document.querySelectorAll('label')].find((l) => l.textContent === label)!.control as HTMLInputElement;
async function type(label: string, value: string) {
  const input = field(label);
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  await act(async () => {
    set.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
const submit = () => act(async () => void dialog()!.querySelector('form')!.requestSubmit());

describe('export', () => {
  it('lists every project checked, Global by that name, and refuses passwords that differ', async () => {
    await act(async () => askExport());
    expect(dialog()?.textContent).toContain('Export projects');
    const boxes = [...dialog()!.querySelectorAll('[role=checkbox]')];
    expect(boxes.map((b) => b.getAttribute('aria-checked'))).toEqual(['true', 'true']);
    expect(dialog()!.textContent).toContain('Global');
    expect(dialog()!.textContent).not.toContain('__VESK_GLOBAL__');

    await type('Encryption password (at least 4 characters)', 'hunter22');
    await type('Confirm password', 'hunter2');
    await submit();
    expect(dialog()!.textContent).toContain('Passwords do not match.');
    expect(ExportProjects).not.toHaveBeenCalled();

    await type('Confirm password', 'hunter22');
    await submit();
    expect(ExportProjects).toHaveBeenCalledWith(['g', 'p1'], 'hunter22');
    expect(dialog()).toBeNull();
    expect(notices).toEqual([['Encrypted export written to:\n/home/u/vesk-export-2026-12-13.veskexport', 'Export complete']]);
  });

  it('shows the back end\'s error in the dialog', async () => {
    ExportProjects.mockRejectedValueOnce(new Error('password must be at least 4 characters'));
    await act(async () => askExport());
    await submit();
    expect(dialog()!.textContent).toContain('Password must be at least 4 characters');
  });
});

describe('import', () => {
  it('reloads the projects and tells the counts and what it skipped', async () => {
    await act(async () => askImport());
    expect(dialog()!.textContent).toContain('Reads a Vesk export (older export formats included) and merges by project name.');
    await type('Export password', 'four');
    await submit();
    expect(ImportProjects).toHaveBeenCalledWith('four');
    expect(reload).toHaveBeenCalled();
    expect(notices).toEqual([['1 new project, 2 secrets, 1 context file.\n\nSkipped:\nnote Plan: notes are not available in this build', 'Import complete']]);
  });

  it('leaves the skipped lines out when there are none', () => {
    expect(importSummaryText({ projects: 0, secrets: 1, contexts: 0 })).toBe('0 new projects, 1 secret, 0 context files.');
  });
});
