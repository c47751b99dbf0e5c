import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BoardSummary, CardView } from '../api';

const card = (over: Partial<CardView>): CardView => ({
  id: 'c1',
  seq: 1,
  cardRef: 'ACM-1',
  title: 'Fix login',
  boardId: 'b1',
  columnKind: 'backlog',
  claimedBy: null,
  work: null,
  progress: null,
  tab: '',
  ...over,
});

let summary: BoardSummary | Error;
const ProjectBoardSummary = vi.fn(async (_p: string) => {
  if (summary instanceof Error) throw summary;
  return summary;
});
const CreateDefaultBoard = vi.fn(async (_p: string) => {});
const OpenCardRef = vi.fn(async (_r: string) => {});
const OpenBoard = vi.fn(async (_p: string) => {});
const ProjectMembers = vi.fn(async (_p: string) => []);
const ListMyDevices = vi.fn(async () => []);
vi.mock('../generated/bindings', () => ({ ProjectBoardSummary, CreateDefaultBoard, OpenCardRef, OpenBoard, ProjectMembers, ListMyDevices }));

const { BoardPage } = await import('./BoardPage');
const { dispatch } = await import('../bridge');
const { claimText, progressText, columnCountText, boardBlock, priorityBadge } = await import('./boardLogic');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const project = { id: 'p1', name: 'Acme', description: '', icon: '', global: false, cloudSync: true, cloudProjectId: 'cp', role: '', branchPrefix: '', repos: [] };
let root: Root;
let host: HTMLDivElement;
const openPage = vi.fn();

async function render() {
  await act(async () => root.render(<BoardPage project={project} openPage={openPage} />));
}
const button = (name: string) => [...host.querySelectorAll('button')].find((b) => b.textContent === name) as HTMLButtonElement;

beforeEach(() => {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.clearAllMocks();
});

const base: BoardSummary = { projectId: 'p1', cloudProjectId: 'cp', role: 'owner', version: 3, unshared: false, boards: [] };

describe('board page', () => {
  it('explains sign-in instead of an error, and leads to the account page', async () => {
    summary = new Error('Sign in to Vesk Cloud under Settings, Cloud account.');
    await render();
    expect(host.textContent).toContain('Sign in to see this board');
    await act(async () => button('Open Cloud account').click());
    expect(openPage).toHaveBeenCalledWith({ kind: 'settings', page: 'cloud' });
  });

  it('offers the default board to editors only and reloads after making it', async () => {
    summary = base;
    await render();
    await act(async () => button('Create the default board').click());
    expect(CreateDefaultBoard).toHaveBeenCalledWith('p1');
    expect(ProjectBoardSummary).toHaveBeenCalledTimes(2);
    act(() => root.unmount());
    root = createRoot(host);
    summary = { ...base, role: 'viewer' };
    await render();
    expect(button('Create the default board')).toBeUndefined();
  });

  it('shows columns with their cards and reloads on its own board event', async () => {
    summary = {
      ...base,
      boards: [{ id: 'b1', name: 'Main', color: '', columns: [{ id: 'col', name: 'Doing', kind: 'in_progress', wipLimit: 0, count: 1, cards: [card({ claimedBy: { displayName: 'Bo', deviceName: 'Box', agent: 'claude-code', session: 's', mine: true } })] }] }],
    };
    await render();
    expect(host.textContent).toContain('Doing');
    expect(ProjectBoardSummary).toHaveBeenCalledTimes(1);
    await act(async () => dispatch('vesk:board', JSON.stringify({ projectId: 'other', cloudProjectId: 'x' })));
    expect(ProjectBoardSummary).toHaveBeenCalledTimes(1);
    await act(async () => dispatch('vesk:board', JSON.stringify({ projectId: 'p1', cloudProjectId: 'cp' })));
    expect(ProjectBoardSummary).toHaveBeenCalledTimes(2);
  });

  it('says where cards come from until the first one', async () => {
    const column = (id: string, cards: CardView[]) => ({ id, name: id, kind: 'backlog', wipLimit: 0, count: cards.length, cards });
    summary = { ...base, boards: [{ id: 'b1', name: 'Board', color: '', columns: [column('Backlog', []), column('Done', [])] }] };
    await render();
    expect(host.textContent).toContain('No cards yet');
    expect(host.textContent).toContain('vesk card create');
    summary = { ...base, boards: [{ id: 'b1', name: 'Board', color: '', columns: [column('Backlog', [card({ priority: 'urgent' })]), column('Done', [])] }] };
    await act(async () => dispatch('vesk:board', JSON.stringify({ projectId: 'p1', cloudProjectId: 'cp' })));
    expect(host.textContent).not.toContain('No cards yet');
  });
});

describe('board texts', () => {
  it.each([
    ['urgent', 'Urgent', 'danger'],
    ['low', 'Low', 'neutral'],
    ['', null, null],
    ['High', null, null], // priorities are lower case
  ])('shows the priority %j', (priority, label, tone) => {
    const b = priorityBadge(card({ priority }));
    expect(b?.label ?? null).toBe(label);
    expect(b?.tone ?? null).toBe(tone);
  });

  it('words claims, progress and counts', () => {
    expect(claimText(card({ claimedBy: { displayName: ' ', deviceName: 'Box', agent: '', session: '', mine: false } }))).toBe('another member (on Box)');
    expect(progressText(card({ progress: { percent: -1, state: 'waiting', label: 'review' } }))).toBe('Waiting: review');
    expect(progressText(card({ progress: { percent: 40, state: 'running', label: '' } }))).toBe('Running, 40 %');
    expect(columnCountText({ id: '', name: '', kind: '', wipLimit: 3, count: 4, cards: [] })).toBe('4 of 3 cards');
    expect(columnCountText({ id: '', name: '', kind: '', wipLimit: 0, count: 1, cards: [] })).toBe('1 card');
    expect(boardBlock('Acme is not synced to Vesk Cloud yet')).toBe('not-synced');
    expect(boardBlock('server returned 500')).toBeNull();
  });
});
