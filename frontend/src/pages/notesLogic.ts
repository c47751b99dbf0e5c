// The notes page's tree and drop logic, apart from React so that it can be tested alone.
import type { NoteMeta } from '../api';

export interface NoteNode {
  note: NoteMeta;
  children: NoteNode[];
  depth: number;
}

const bySiblingOrder = (a: NoteMeta, b: NoteMeta) => a.order - b.order || a.createdAt - b.createdAt || a.name.localeCompare(b.name);

// The pages as a tree, siblings in their order. Safe for any stored data: a page whose parent is
// missing is a top-level page, every page shows exactly once, and pages in a loop (A under B under
// A, as a sync can leave them) show from the first of them reached, as a top-level page.
export function buildTree(notes: NoteMeta[]): NoteNode[] {
  const ids = new Set(notes.map((n) => n.id));
  const kids = new Map<string, NoteMeta[]>();
  const tops: NoteMeta[] = [];
  for (const n of notes) {
    if (n.parentId && n.parentId !== n.id && ids.has(n.parentId)) {
      const list = kids.get(n.parentId);
      if (list) list.push(n);
      else kids.set(n.parentId, [n]);
    } else tops.push(n);
  }
  for (const list of kids.values()) list.sort(bySiblingOrder);
  tops.sort(bySiblingOrder);

  const seen = new Set<string>();
  const grow = (n: NoteMeta, depth: number): NoteNode => {
    seen.add(n.id);
    const node: NoteNode = { note: n, children: [], depth };
    // an explicit stack rather than recursion: a deep tree cannot overflow the call stack
    const stack: NoteNode[] = [node];
    while (stack.length) {
      const cur = stack.pop()!;
      for (const c of kids.get(cur.note.id) ?? []) {
        if (seen.has(c.id)) continue;
        seen.add(c.id);
        const child: NoteNode = { note: c, children: [], depth: cur.depth + 1 };
        cur.children.push(child);
        stack.push(child);
      }
    }
    return node;
  };
  const roots = tops.map((n) => grow(n, 0));
  // what is left hangs in a loop: its first page (in sibling order) becomes a top-level page
  for (const n of [...notes].sort(bySiblingOrder)) if (!seen.has(n.id)) roots.push(grow(n, 0));
  return roots;
}

// The rows to draw: each node followed by its children while it is open.
export function visibleRows(roots: NoteNode[], isOpen: (id: string) => boolean): NoteNode[] {
  const out: NoteNode[] = [];
  const stack = [...roots].reverse();
  while (stack.length) {
    const n = stack.pop()!;
    out.push(n);
    if (n.children.length && isOpen(n.note.id)) for (let i = n.children.length - 1; i >= 0; i--) stack.push(n.children[i]);
  }
  return out;
}

// Every node of the tree by id.
export function nodeIndex(roots: NoteNode[]): Map<string, NoteNode> {
  const m = new Map<string, NoteNode>();
  const stack = [...roots];
  while (stack.length) {
    const n = stack.pop()!;
    m.set(n.note.id, n);
    stack.push(...n.children);
  }
  return m;
}

// The ids of the pages above a page, nearest first (to open them when the page is shown).
export function ancestors(notes: NoteMeta[], id: string): string[] {
  const byId = new Map(notes.map((n) => [n.id, n]));
  const out: string[] = [];
  const seen = new Set([id]);
  let p = byId.get(id)?.parentId ?? '';
  while (p && !seen.has(p) && byId.has(p)) {
    seen.add(p);
    out.push(p);
    p = byId.get(p)!.parentId;
  }
  return out;
}

export type DropZone = 'before' | 'inside' | 'after';

// Where on a row the pointer is: its top quarter drops before it, its bottom quarter after it,
// the rest inside it.
export function dropZone(y: number, top: number, height: number): DropZone {
  const f = height > 0 ? (y - top) / height : 0.5;
  if (f < 0.25) return 'before';
  if (f > 0.75) return 'after';
  return 'inside';
}

export interface Move {
  id: string;
  parentId: string;
  order: number;
}

// An order strictly between two neighbours' orders (either may be missing), or null when the
// neighbours leave no room (equal orders, or a gap floats cannot split).
export function orderBetween(prev: number | undefined, next: number | undefined): number | null {
  if (prev === undefined && next === undefined) return 1;
  if (prev === undefined) return next! - 1;
  if (next === undefined) return prev + 1;
  const mid = (prev + next) / 2;
  return mid > prev && mid < next ? mid : null;
}

// The moves that put a dragged page where it was dropped on a target row: as the target's last
// child, or between the target and its neighbour. Usually one move; when the neighbours leave no
// room between their orders, every sibling is numbered again from 1. Empty when nothing changes.
export function movesForDrop(notes: NoteMeta[], dragged: string, target: string, zone: DropZone): Move[] {
  if (dragged === target) return [];
  const byId = new Map(notes.map((n) => [n.id, n]));
  const t = byId.get(target);
  const d = byId.get(dragged);
  if (!t || !d) return [];
  const parentId = zone === 'inside' ? t.id : t.parentId && byId.has(t.parentId) ? t.parentId : '';
  const siblings = notes
    .filter((n) => n.id !== dragged && (n.parentId && byId.has(n.parentId) ? n.parentId : '') === parentId && n.id !== parentId)
    .sort(bySiblingOrder);
  let at: number;
  if (zone === 'inside') at = siblings.length;
  else {
    const i = siblings.findIndex((n) => n.id === target);
    at = zone === 'before' ? i : i + 1;
  }
  const prev = siblings[at - 1];
  const next = siblings[at];
  const order = orderBetween(prev?.order, next?.order);
  if (order !== null) {
    if (d.parentId === parentId && (!prev || d.order > prev.order) && (!next || d.order < next.order)) return [];
    return [{ id: dragged, parentId, order }];
  }
  const placed = [...siblings.slice(0, at), d, ...siblings.slice(at)];
  return placed.map((n, i) => ({ id: n.id, parentId, order: i + 1 }));
}

// The page to show when the notes page opens: the last one opened in this project while it still
// exists, else the first in the tree.
export function pickOpen(roots: NoteNode[], notes: NoteMeta[], last: string | undefined): string | null {
  if (last && notes.some((n) => n.id === last)) return last;
  return roots[0]?.note.id ?? null;
}

// The sticky notes shown beside a session: those stuck to it, and those pinned to its folder
// whose session is gone, which go to the first live session in that folder.
export function stickyFor(sessionId: string, sessions: { id: string; path: string; exited?: boolean }[], notes: NoteMeta[], owners: Record<string, string>): NoteMeta[] {
  const live = sessions.filter((s) => !s.exited);
  const alive = new Set(live.map((s) => s.id));
  const me = live.find((s) => s.id === sessionId);
  return notes
    .filter((n) => {
      if (!n.stickyPath) return false;
      const owner = owners[n.id];
      if (owner && alive.has(owner)) return owner === sessionId;
      return !!me && me.path === n.stickyPath && live.find((s) => s.path === n.stickyPath)?.id === sessionId;
    })
    .sort((a, b) => a.createdAt - b.createdAt || a.name.localeCompare(b.name));
}

// The icons a page can have, by the name stored with the page: symbols of the system's text
// fonts, asked for in their text form (U+FE0E) so that they take the text colour.
export const noteIcons: [string, string][] = (
  [
    ['star', '★'], ['check', '✓'], ['flag', '⚑'], ['gear', '⚙'], ['bolt', '⚡'], ['heart', '♥'],
    ['sun', '☀'], ['pencil', '✎'], ['mail', '✉'], ['phone', '☎'], ['home', '⌂'], ['music', '♪'],
    ['coffee', '☕'], ['warning', '⚠'], ['plane', '✈'], ['cloud', '☁'], ['umbrella', '☂'], ['flower', '✿'],
    ['anchor', '⚓'], ['diamond', '◆'], ['scissors', '✂'], ['recycle', '♻'], ['atom', '⚛'], ['tools', '⚒'],
    ['snow', '❄'], ['sparkle', '✦'], ['smile', '☺'], ['page', '▤'],
  ] as [string, string][]
).map(([name, symbol]) => [name, symbol + '\uFE0E']);

const iconByName = new Map(noteIcons);

// The symbol of a page's icon, or '' for none; a name this build does not know (set on another
// device) reads as none.
export function iconSymbol(name: string): string {
  return iconByName.get(name) ?? '';
}
