import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const project = {
  id: 'p1', name: 'Harbour', description: '', icon: '', global: false, cloudSync: false, cloudProjectId: '',
  role: 'owner', branchPrefix: '',
  repos: [{ path: '/src/harbour', name: 'harbour', isGit: true, error: '', worktrees: [] }],
};
const session = {
  id: 't1', path: '/src/harbour/api', title: 'api', cols: 80, rows: 24, createdAt: 0, exited: false, busy: false,
  window: 'main', color: '', group: '', customTitle: '',
};

const bindings = vi.hoisted(() => ({
  GetState: async () => [project],
  ListProgress: async () => [],
  ListTerminalSessions: async () => [session] as unknown[],
  FocusSession: async () => undefined,
  CreateTerminalSession: async (..._args: unknown[]) => session,
}));
const created: unknown[][] = [];
vi.mock('./generated/bindings', () => ({
  GetState: () => bindings.GetState(),
  ListProgress: () => bindings.ListProgress(),
  ListTerminalSessions: () => bindings.ListTerminalSessions(),
  FocusSession: () => bindings.FocusSession(),
  ClaudeAccountsConfigured: async () => [],
  ClaudeTabAccounts: async () => ({}),
  CreateTerminalSession: (...args: unknown[]) => {
    created.push(args);
    return bindings.CreateTerminalSession(...args);
  },
}));

// The emulator needs a real canvas; its own tests and the real window cover the views.
vi.mock('./terminal', () => ({
  TabViews: () => null,
  TabSlot: ({ id }: { id: string }) => <div className="terminal-host" data-terminal={id} />,
  useTabMarks: () => ({ marks: { attention: new Set(['t1']), titles: { t1: 'api-live' }, failures: {} }, attend() {}, title() {}, failed() {} }),
  restoreTabs: async () => [],
}));

const { MainWindow } = await import('./MainWindow');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;

async function mount() {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root.render(<MainWindow onThemeChange={() => {}} />));
}

const byText = (selector: string, text: string) =>
  [...host.querySelectorAll<HTMLElement>(selector)].find((e) => e.textContent?.trim() === text);

async function click(el: Element | undefined, init: MouseEventInit = {}) {
  expect(el).toBeTruthy();
  await act(async () => void el!.dispatchEvent(new MouseEvent('click', { bubbles: true, ...init })));
}

async function key(init: KeyboardEventInit) {
  await act(async () => void window.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })));
}

beforeEach(() => {
  localStorage.clear();
  created.length = 0;
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe('side column', () => {
  it('opens a project node with its session and pages, and remembers it', async () => {
    await mount();
    await click(byText('.project-name', 'Harbour'));
    const rows = [...host.querySelectorAll('.project-children > li')].map((e) => e.textContent);
    expect(rows[0]).toBe('api-live'); // the title the shell's folder gives it
    expect(host.querySelector('.project-children .session')?.getAttribute('data-attention')).toBe('true');
    expect(rows.slice(1)).toEqual(['Home', 'Notes', 'Secrets', 'Worktrees', 'Context', 'Databases', 'Board', 'Documents', 'Settings']);
    expect(JSON.parse(localStorage.getItem('vesk-tree-open')!)).toEqual(['p1']);
  });

  it('lists sessions with their project on the second line in the sessions mode, and keeps the mode', async () => {
    await mount();
    await click(byText('.mode-switch button', 'Sessions'));
    expect(host.querySelector('.session .session-sub')?.textContent?.trim()).toBe('H Harbour');
    expect(localStorage.getItem('vesk-side-mode')).toBe('sessions');
  });

  it('opens at the stored width, kept within its bounds', async () => {
    localStorage.setItem('vesk-side-w', '100');
    await mount();
    expect((host.querySelector('.side') as HTMLElement).style.width).toBe('220px');
  });
});

describe('start', () => {
  it('opens one tab in the home folder when nothing was restored and no tab runs', async () => {
    const before = bindings.ListTerminalSessions;
    bindings.ListTerminalSessions = async () => [];
    try {
      await mount();
      await act(async () => new Promise((r) => setTimeout(r, 0)));
    } finally {
      bindings.ListTerminalSessions = before;
    }
    expect(created).toEqual([['', 100, 30, 'main', '']]);
  });

  // The page may open in an earlier turn, or in the very turn the sessions are listed, before
  // the window has drawn it.
  it.each([
    ['drawn', true],
    ['not yet drawn', false],
  ])('opens none when a page was opened before the sessions were listed (%s)', async (_, drawn) => {
    const before = bindings.ListTerminalSessions;
    let answer: (v: unknown[]) => void = () => {};
    bindings.ListTerminalSessions = () => new Promise<unknown[]>((r) => (answer = r));
    try {
      await mount();
      if (drawn) {
        await act(async () => window.__veskPages!.open({ kind: 'settings', page: 'general' }));
        await act(async () => answer([]));
      } else {
        await act(async () => {
          window.__veskPages!.open({ kind: 'settings', page: 'general' });
          answer([]);
          await new Promise((r) => setTimeout(r, 0));
        });
      }
    } finally {
      bindings.ListTerminalSessions = before;
    }
    expect(created).toEqual([]);
  });

  it('opens none when tabs already run (the page was loaded again)', async () => {
    await mount();
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(created).toEqual([]);
  });
});

describe('panes', () => {
  it('shows a clicked session in the start pane and a page beside it at the page share', async () => {
    await mount();
    await click(byText('.project-name', 'Harbour'));
    await click(host.querySelector('.project-children .session')!);
    expect(host.querySelectorAll('.pane')).toHaveLength(1);
    expect(host.querySelector('.pane [data-session="t1"]')).toBeTruthy();
    await click(byText('.page-link', 'Home'));
    expect(host.querySelectorAll('.pane')).toHaveLength(2); // the page beside the session
    const share = (i: number) => parseFloat((host.querySelectorAll('.split-part')[i] as HTMLElement).style.flexBasis);
    expect([share(0), share(1)].map(Math.round)).toEqual([56, 44]);
  });

  it('zooms the focused pane with Ctrl+Shift+Enter and back', async () => {
    await mount();
    await click(byText('.project-name', 'Harbour'));
    await click(host.querySelector('.project-children .session')!);
    await click(byText('.page-link', 'Home'));
    await key({ key: 'Enter', code: 'Enter', ctrlKey: true, shiftKey: true });
    expect(host.querySelectorAll('.pane')).toHaveLength(1);
    await key({ key: 'Enter', code: 'Enter', ctrlKey: true, shiftKey: true });
    expect(host.querySelectorAll('.pane')).toHaveLength(2);
  });

  it('raises the editor font with Ctrl+= on a page, up to 20', async () => {
    await mount();
    for (let i = 0; i < 7; i++) await key({ key: '=', code: 'Equal', ctrlKey: true });
    expect(localStorage.getItem('vesk-editor-fs')).toBe('20');
    expect(localStorage.getItem('vesk-term-font')).toBeNull();
  });
});
