import { describe, expect, it } from 'vitest';
import type { NoteMeta } from '../api';
import { buildTree, dropZone, movesForDrop, nodeIndex, pickOpen, stickyFor, visibleRows, type DropZone } from './notesLogic';

function note(id: string, parentId = '', order = 1, extra: Partial<NoteMeta> = {}): NoteMeta {
  return { id, projectId: 'p', name: id, stickyPath: '', updatedAt: 0, createdAt: 0, parentId, icon: '', order, ...extra };
}

const shape = (notes: NoteMeta[]) => visibleRows(buildTree(notes), () => true).map((n) => '  '.repeat(n.depth) + n.note.id);

describe('the page tree', () => {
  it('nests pages under their parents in their order', () => {
    const notes = [note('b', '', 2), note('a', '', 1), note('a2', 'a', 2), note('a1', 'a', 1), note('a1x', 'a1', 1)];
    expect(shape(notes)).toEqual(['a', '  a1', '    a1x', '  a2', 'b']);
  });

  it.each([
    ['a page whose parent is gone', [note('a', 'gone')], ['a']],
    ['a page that is its own parent', [note('a', 'a')], ['a']],
    ['two pages in a loop', [note('a', 'b', 1), note('b', 'a', 2)], ['a', '  b']],
    ['a loop below a top-level page', [note('t'), note('a', 'b', 1), note('b', 'a', 2), note('c', 'a', 3)], ['t', 'a', '  b', '  c']],
  ])('shows every page once: %s', (_, notes, want) => {
    expect(shape(notes)).toEqual(want);
  });

  it('builds a very deep tree without running out of stack', () => {
    const notes = Array.from({ length: 20000 }, (_, i) => note('n' + i, i ? 'n' + (i - 1) : ''));
    const index = nodeIndex(buildTree(notes));
    expect(index.size).toBe(20000);
    expect(index.get('n19999')!.depth).toBe(19999);
  });

  it('draws the children of open pages only', () => {
    const notes = [note('a'), note('a1', 'a'), note('b', '', 2)];
    expect(visibleRows(buildTree(notes), () => false).map((n) => n.note.id)).toEqual(['a', 'b']);
  });

  it('opens the last opened page while it exists, else the first', () => {
    const notes = [note('a'), note('b', '', 2)];
    const roots = buildTree(notes);
    expect(pickOpen(roots, notes, 'b')).toBe('b');
    expect(pickOpen(roots, notes, 'deleted')).toBe('a');
    expect(pickOpen([], [], undefined)).toBeNull();
  });
});

describe('dropping a page', () => {
  // top level: a(1) b(2) c(3); under a: a1(1) a2(2)
  const notes = [note('a', '', 1), note('b', '', 2), note('c', '', 3), note('a1', 'a', 1), note('a2', 'a', 2)];
  it.each<[string, string, DropZone, { id: string; parentId: string; order: number }[]]>([
    ['c', 'a', 'before', [{ id: 'c', parentId: '', order: 0 }]],
    ['c', 'a', 'after', [{ id: 'c', parentId: '', order: 1.5 }]],
    ['a', 'c', 'after', [{ id: 'a', parentId: '', order: 4 }]],
    ['c', 'a', 'inside', [{ id: 'c', parentId: 'a', order: 3 }]],
    ['c', 'a1', 'after', [{ id: 'c', parentId: 'a', order: 1.5 }]],
    ['a1', 'b', 'inside', [{ id: 'a1', parentId: 'b', order: 1 }]],
    ['b', 'a', 'after', []], // already there
    ['b', 'b', 'inside', []],
  ])('%s dropped %s… %s', (dragged, target, zone, want) => {
    // (the name reads: dragged, then the zone, relative to the target)
    expect(movesForDrop(notes, dragged, target, zone)).toEqual(want);
  });

  it('numbers the siblings again when their orders leave no room', () => {
    const tied = [note('x', '', 1), note('y', '', 1), note('z', '', 5)];
    expect(movesForDrop(tied, 'z', 'x', 'after')).toEqual([
      { id: 'x', parentId: '', order: 1 },
      { id: 'z', parentId: '', order: 2 },
      { id: 'y', parentId: '', order: 3 },
    ]);
  });

  it('leaves a drop onto a descendant to the back end, which refuses it', () => {
    expect(movesForDrop(notes, 'a', 'a1', 'inside')).toEqual([{ id: 'a', parentId: 'a1', order: 1 }]);
  });

  it.each([
    [0, 'before'],
    [24, 'before'],
    [50, 'inside'],
    [76, 'after'],
  ])('a pointer %i px into a 100 px row drops %s', (y, zone) => {
    expect(dropZone(100 + y, 100, 100)).toBe(zone);
  });
});

describe('sticky notes beside sessions', () => {
  const sessions = [
    { id: 's1', path: '/w/a' },
    { id: 's2', path: '/w/a' },
    { id: 's3', path: '/w/b', exited: true },
  ];
  const n1 = note('n1', '', 1, { stickyPath: '/w/a', createdAt: 1 });
  const n2 = note('n2', '', 2, { stickyPath: '/w/a', createdAt: 2 });
  const n3 = note('n3', '', 3, { stickyPath: '/w/b' });
  const loose = note('n4');

  it.each([
    ['stuck to the second session of a folder', { n1: 's2' }, 's2', ['n1']],
    ['stuck to the second session: the first has the rest', { n1: 's2' }, 's1', ['n2']],
    ['no owner: the first session of the folder', {}, 's1', ['n1', 'n2']],
    ['owner gone: the first session of the folder', { n1: 'old' }, 's1', ['n1', 'n2']],
    ['an exited session shows none', { n3: 's3' }, 's3', []],
  ])('%s', (_, owners: Record<string, string>, session, want) => {
    expect(stickyFor(session, sessions, [n2, n1, n3, loose], owners).map((n) => n.id)).toEqual(want);
  });
});
