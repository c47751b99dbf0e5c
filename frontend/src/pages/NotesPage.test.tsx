import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { NoteMeta } from '../api';

const note = (id: string, parentId = '', order = 1, extra: Partial<NoteMeta> = {}): NoteMeta => ({
  id, projectId: 'p1', name: id, stickyPath: '', updatedAt: 0, createdAt: 0, parentId, icon: '', order, ...extra,
});
let stored: NoteMeta[] = [];
const ListNotes = vi.fn(async (_p: string) => stored);
const GetNoteContent = vi.fn(async (id: string) => `Body of ${id}`);
const SaveNoteContent = vi.fn(async (_id: string, _c: string) => {});
const DeleteNotePage = vi.fn(async (_id: string, _with: boolean) => {});
const UpdateNoteMeta = vi.fn(async (_id: string, _name: string) => {});
const SetNoteIcon = vi.fn(async (_id: string, _icon: string) => {});
const AddNotePage = vi.fn(async (_p: string, parent: string, _n: string) => {
  const n = note('new', parent, 9, { name: 'Untitled' });
  stored = [...stored, n];
  return n;
});
const ListStickyNotes = vi.fn(async () => []);
vi.mock('../generated/bindings', () => ({
  ListNotes, GetNoteContent, SaveNoteContent, DeleteNotePage, UpdateNoteMeta, SetNoteIcon, AddNotePage, ListStickyNotes,
}));

const { NotesPage } = await import('./NotesPage');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};
document.elementFromPoint ??= () => null;
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

const project = { id: 'p1', name: 'Harbour', description: '', icon: '', global: false, cloudSync: false, cloudProjectId: '', role: '', branchPrefix: '', repos: [] };
let root: Root;
let host: HTMLDivElement;

beforeEach(() => {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  localStorage.clear();
  stored = [note('a', '', 1), note('a1', 'a', 1), note('a2', 'a', 2), note('b', '', 2)];
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.clearAllMocks();
});

async function show() {
  await act(async () => root.render(<NotesPage project={project} />));
  await vi.waitFor(() => expect(document.querySelector('.notes-title')).not.toBeNull());
}
const title = () => document.querySelector<HTMLInputElement>('.notes-title')!.value;
const rowNames = () => [...document.querySelectorAll('.notes-row-name')].map((b) => b.textContent);
const button = (name: string) =>
  [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === name || b.getAttribute('aria-label') === name)!;

describe('the notes page', () => {
  it('opens the page last opened in this project, with the pages above it open', async () => {
    localStorage.setItem('vesk-last-note', JSON.stringify({ p1: 'a2', other: 'b' }));
    await show();
    expect(title()).toBe('a2');
    expect(rowNames()).toEqual(['a', 'a1', 'a2', 'b']);
  });

  it('opens the first page when the last one is gone, and remembers what is opened', async () => {
    localStorage.setItem('vesk-last-note', JSON.stringify({ p1: 'deleted' }));
    await show();
    expect(title()).toBe('a');
    expect(rowNames()).toEqual(['a', 'b']);
    await act(async () => button('b').click());
    expect(JSON.parse(localStorage.getItem('vesk-last-note')!)).toEqual({ p1: 'b' });
  });

  it.each([
    ['Keep its pages', false],
    ['Delete its pages too', true],
  ])('asks whether a page’s own pages go too: %s', async (choice, withPages) => {
    await show();
    // the delete of a page with pages asks in a dialog of its own
    const more = button('More for a');
    await act(async () => more.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
    const item = await vi.waitFor(() => [...document.querySelectorAll('[role=menuitem]')].find((m) => m.textContent === 'Delete…')!);
    await act(async () => (item as HTMLElement).click());
    await vi.waitFor(() => expect(document.querySelector('[role=dialog]')?.textContent).toContain('a holds 2 pages'));
    await act(async () => button(choice).click());
    expect(DeleteNotePage).toHaveBeenCalledWith('a', withPages);
  });

  it('gives a new page the typing in its title, and renames it on Enter', async () => {
    await show();
    await act(async () => button('New page').click());
    await vi.waitFor(() => expect(title()).toBe('Untitled'));
    const input = document.querySelector<HTMLInputElement>('.notes-title')!;
    expect(document.activeElement).toBe(input);
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      set.call(input, 'Ideas');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
    expect(UpdateNoteMeta).toHaveBeenCalledTimes(1);
    expect(UpdateNoteMeta).toHaveBeenCalledWith('new', 'Ideas');
  });
});
