import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DocumentMeta } from '../api';

const doc = (over: Partial<DocumentMeta>): DocumentMeta => ({
  id: 'd1',
  projectId: 'p1',
  title: 'Launch plan',
  url: '',
  source: 'file',
  account: '',
  files: [],
  hasSnapshot: false,
  seenAt: 1,
  updatedAt: 1,
  saving: false,
  clientId: 'd1',
  description: '',
  disabled: false,
  addedBy: '',
  ...over,
});

let rows: DocumentMeta[] = [];
const ListDocuments = vi.fn(async (_p: string) => rows);
const AddDocumentFiles = vi.fn(async (_p: string, paths: string[]) =>
  paths.map((p) => (p.endsWith('/') ? { name: 'dir', error: 'it is a folder. Drop the files in it instead' } : { name: p.split('/').pop()! })),
);
const DocumentPreview = vi.fn(async (_id: string, _f: string) => 'data:image/png;base64,UE5H');
const ClaudeAccount = vi.fn(async () => 'me@example.com');
const SetDocumentDisabled = vi.fn(async (_id: string, _off: boolean) => {});
const DeleteDocument = vi.fn(async (_id: string) => {});
const SaveDocument = vi.fn(async (_id: string) => {});
const ClaudeAccountStatusOf = vi.fn(async (_id: string) => ({ error: 'Claude Code was not found on this computer' }));
vi.mock('../generated/bindings', () => ({
  ClaudeAccountStatusOf,
  ListDocuments,
  AddDocumentFiles,
  DocumentPreview,
  ClaudeAccount,
  SetDocumentDisabled,
  DeleteDocument,
  SaveDocument,
}));

const { DocumentsPage } = await import('./DocumentsPage');
const { dispatch } = await import('../bridge');
const { ConfirmHost } = await import('../kit');
const { dropSummary, openDocumentTarget, sizeText, titleOf } = await import('./documents');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const project = { id: 'p1', name: 'Harbour', description: '', icon: '', global: false, cloudSync: false, cloudProjectId: '', role: '', branchPrefix: '', repos: [] };
let root: Root;
let host: HTMLDivElement;

async function render(item?: string) {
  await act(async () =>
    root.render(
      <>
        <DocumentsPage project={project} item={item} />
        <ConfirmHost />
      </>,
    ),
  );
}
const button = (name: string) =>
  [...document.querySelectorAll('button')].find((b) => (b.getAttribute('aria-label') ?? b.textContent) === name) as HTMLButtonElement;
const click = (b: HTMLElement) => act(async () => b.click());

beforeEach(() => {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  Element.prototype.scrollIntoView = vi.fn();
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.clearAllMocks();
  rows = [];
});

describe('documents page', () => {
  it('shows each row with its kind, marks, files and thumbnail', async () => {
    rows = [
      doc({ id: 'a', source: 'doc', title: '', url: 'https://claude.ai/code/artifact/x', account: 'me@example.com', saving: true }),
      doc({ id: 'b', title: 'Roadmap', description: 'The roadmap', addedBy: 'agent', disabled: true, files: [{ id: 'f', name: 'roadmap.pdf', mime: 'application/pdf', size: 2_500_000, savedAt: 5 }] }),
    ];
    await render();
    const text = host.textContent ?? '';
    expect(text).toContain('Untitled claude doc');
    expect(text).toContain('Saving…');
    expect(text).toContain('Made with me@example.com');
    expect(text).toContain('off for agents');
    expect(text).toContain('Added by agent');
    expect(text).toContain('2.5 MB');
    expect(text).toContain("Claude Code's account me@example.com");
    expect(button('Turn on for agents')).toBeTruthy();
    expect(button('Open link')).toBeTruthy();
    expect(DocumentPreview).toHaveBeenCalledWith('b', 'f');
    expect(DocumentPreview).toHaveBeenCalledTimes(1); // nothing to show for a row without files
    expect(host.querySelector('img')?.getAttribute('src')).toBe('data:image/png;base64,UE5H');
  });

  it.each([
    ['Claude Code was not found on this computer', 'Claude Code is not installed on this computer'],
    ['', 'Claude Code is not logged in on this computer'],
  ])('without an account (%j) says whether Claude Code is missing or logged out', async (error, says) => {
    ClaudeAccount.mockResolvedValueOnce('');
    ClaudeAccountStatusOf.mockResolvedValueOnce({ error });
    await render();
    await act(async () => {});
    expect(host.textContent).toContain(says);
  });

  it("never shows one project's list on another's page when the first reply comes last", async () => {
    let first!: (l: DocumentMeta[]) => void;
    ListDocuments.mockImplementationOnce(() => new Promise((r) => (first = r)));
    await render();
    rows = [doc({ id: 'b', projectId: 'p2', title: 'Second project plan' })];
    await act(async () => root.render(<DocumentsPage project={{ ...project, id: 'p2' }} />));
    expect(ListDocuments).toHaveBeenLastCalledWith('p2');
    await act(async () => first([doc({ title: 'First project plan' })]));
    expect(host.textContent).toContain('Second project plan');
    expect(host.textContent).not.toContain('First project plan');
  });

  it('reloads on documents:changed and adds files dropped on its own zone only', async () => {
    await render();
    expect(ListDocuments).toHaveBeenCalledTimes(1);
    await act(async () => dispatch('documents:changed', 'null'));
    expect(ListDocuments).toHaveBeenCalledTimes(2);

    const drop = (target: Record<string, string>, paths: string[]) =>
      act(async () => dispatch('vesk:files-dropped', JSON.stringify({ window: 'main', paths, target })));
    await drop({ 'data-drop-target': 'documents', 'data-project': 'other' }, ['/a.txt']);
    await drop({}, ['/a.txt']);
    expect(AddDocumentFiles).not.toHaveBeenCalled();
    await drop({ 'data-drop-target': 'documents', 'data-project': 'p1' }, ['/x/a.txt', '/x/dir/']);
    expect(AddDocumentFiles).toHaveBeenCalledWith('p1', ['/x/a.txt', '/x/dir/']);
    expect(host.textContent).toContain('Added 1 document.');
    expect(host.textContent).toContain('dir: it is a folder. Drop the files in it instead');
  });

  it('asks before deleting and toggles agents', async () => {
    rows = [doc({ id: 'a', title: 'Plan' })];
    await render();
    await click(button('Turn off for agents'));
    expect(SetDocumentDisabled).toHaveBeenCalledWith('a', true);
    await click(button('Delete Plan'));
    expect(DeleteDocument).not.toHaveBeenCalled();
    const dialog = document.querySelector('[role=alertdialog], [role=dialog]')!;
    expect(dialog.textContent).toContain('Delete Plan?');
    await click([...dialog.querySelectorAll('button')].find((b) => b.textContent === 'Delete')!);
    expect(DeleteDocument).toHaveBeenCalledWith('a');
    expect(button('Save')).toBeUndefined(); // a file added by hand has nothing to save
  });

  it('brings the linked document into view', async () => {
    rows = [doc({ id: 'a' }), doc({ id: 'b', title: 'Other' })];
    await render('b');
    expect(host.querySelector('#document-b')?.className).toContain('current');
    expect(Element.prototype.scrollIntoView).toHaveBeenCalledTimes(1);
  });
});

describe('documents logic', () => {
  it.each([
    [0, '0 bytes'],
    [999, '999 bytes'],
    [1000, '1 KB'],
    [999_999, '999 KB'],
    [1_000_000, '1.0 MB'],
    [25_000_001, '25.0 MB'],
    [1_000_000_000, '1.0 GB'],
  ])('%d bytes read as %s', (n, text) => {
    expect(sizeText(n)).toBe(text);
  });

  it('names untitled rows', () => {
    expect(titleOf(doc({ title: '  ', files: [{ id: 'f', name: 'a.md', mime: '', size: 1, savedAt: 1 }] }))).toBe('a.md');
    expect(titleOf(doc({ title: '', source: 'page' }))).toBe('Untitled published page');
  });

  it('sums up a drop', () => {
    expect(dropSummary([{ name: 'a' }, { name: 'b' }]).line).toBe('Added 2 documents.');
    expect(dropSummary([{ name: 'a', error: 'x' }])).toEqual({ line: 'The file was not added.', failed: [{ name: 'a', error: 'x' }] });
    expect(dropSummary([{ name: 'a', error: 'x' }, { name: 'b', error: 'y' }]).line).toBe('No file was added.');
  });

  it.each([
    [{ projectId: 'p', id: 'd' }, { projectId: 'p', id: 'd' }],
    [{ error: 'gone' }, { error: 'gone' }],
    [null, { error: 'The link named no document.' }],
    [{ projectId: 'p' }, { error: 'The link named no document.' }],
  ])('reads the open-document event %j', (data, want) => {
    expect(openDocumentTarget(data)).toEqual(want);
  });
});
