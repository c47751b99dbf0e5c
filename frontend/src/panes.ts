// The pane tree of the main window: every split divides a pane in two along a row or a column.
// One pane has the focus, the recently focused ones are remembered newest first, and one pane may
// be zoomed to fill the area. All operations return a new layout.

export type PageRef =
  | { kind: 'start' }
  | { kind: 'project'; project: string; page: string; item?: string } // item: what the page opens (a context file)
  | { kind: 'settings'; page: string };

export type PaneContent =
  | { kind: 'page'; page: PageRef }
  | { kind: 'session'; id: string }
  | { kind: 'starting'; dir: string };

export interface Leaf {
  type: 'leaf';
  id: string;
  content: PaneContent;
}

export interface Split {
  type: 'split';
  id: string;
  dir: 'row' | 'column'; // row: side by side; column: one above the other
  ratio: number; // share of the first child
  a: PaneNode;
  b: PaneNode;
}

export type PaneNode = Leaf | Split;

export interface Layout {
  root: PaneNode;
  focus: string;
  recent: string[]; // leaf ids, most recently focused first
  zoom: string | null;
  seq: number;
}

export const startPage: PaneContent = { kind: 'page', page: { kind: 'start' } };

export function initialLayout(): Layout {
  return { root: { type: 'leaf', id: 'p1', content: startPage }, focus: 'p1', recent: ['p1'], zoom: null, seq: 1 };
}

// Leaves in reading order (left to right, top to bottom).
export function leaves(n: PaneNode): Leaf[] {
  return n.type === 'leaf' ? [n] : [...leaves(n.a), ...leaves(n.b)];
}

export function findLeaf(l: Layout, id: string): Leaf | undefined {
  return leaves(l.root).find((x) => x.id === id);
}

export function focusedLeaf(l: Layout): Leaf {
  return findLeaf(l, l.focus) ?? leaves(l.root)[0];
}

function mapNode(n: PaneNode, fn: (n: PaneNode) => PaneNode | null): PaneNode {
  const r = fn(n);
  if (r) return r;
  if (n.type === 'leaf') return n;
  return { ...n, a: mapNode(n.a, fn), b: mapNode(n.b, fn) };
}

export function focusPane(l: Layout, id: string): Layout {
  if (!findLeaf(l, id)) return l;
  return { ...l, focus: id, recent: [id, ...l.recent.filter((x) => x !== id)] };
}

// Divides a pane in half; the new pane (after it) shows the content and takes the focus.
export function splitPane(l: Layout, id: string, dir: 'row' | 'column', content: PaneContent, ratio = 0.5): Layout {
  if (!findLeaf(l, id)) return l;
  const seq = l.seq + 1;
  const leafId = 'p' + seq;
  const root = mapNode(l.root, (n) =>
    n.type === 'leaf' && n.id === id
      ? { type: 'split', id: 's' + seq, dir, ratio, a: n, b: { type: 'leaf', id: leafId, content } }
      : null,
  );
  return focusPane({ ...l, root, seq, zoom: null }, leafId);
}

export function setContent(l: Layout, id: string, content: PaneContent): Layout {
  return { ...l, root: mapNode(l.root, (n) => (n.type === 'leaf' && n.id === id ? { ...n, content } : null)) };
}

// Closes a pane: its sibling takes the split's place and the most recently focused remaining
// pane gets the focus. The last pane goes back to the start page instead.
export function closePane(l: Layout, id: string): Layout {
  if (!findLeaf(l, id)) return l;
  if (l.root.type === 'leaf') return setContent(l, id, startPage);
  const drop = (n: PaneNode): PaneNode => {
    if (n.type === 'leaf') return n;
    if (n.a.type === 'leaf' && n.a.id === id) return n.b;
    if (n.b.type === 'leaf' && n.b.id === id) return n.a;
    return { ...n, a: drop(n.a), b: drop(n.b) };
  };
  const root = drop(l.root);
  const alive = new Set(leaves(root).map((x) => x.id));
  const recent = l.recent.filter((x) => alive.has(x));
  const focus = l.focus !== id && alive.has(l.focus) ? l.focus : (recent[0] ?? leaves(root)[0].id);
  return { ...l, root, recent: [focus, ...recent.filter((x) => x !== focus)], focus, zoom: l.zoom === id ? null : l.zoom };
}

export const MIN_RATIO = 0.1;

export function setRatio(l: Layout, splitId: string, ratio: number, min = MIN_RATIO, max = 1 - MIN_RATIO): Layout {
  const r = Math.min(max, Math.max(min, ratio));
  return { ...l, root: mapNode(l.root, (n) => (n.type === 'split' && n.id === splitId ? { ...n, ratio: r } : null)) };
}

// A double-click on a divider evens the split out.
export function evenSplit(l: Layout, splitId: string): Layout {
  return setRatio(l, splitId, 0.5);
}

// ⌘[ and ⌘]: the previous or next pane in reading order, wrapping around.
export function cycleFocus(l: Layout, step: 1 | -1): Layout {
  const all = leaves(l.root);
  const i = all.findIndex((x) => x.id === l.focus);
  const next = all[(i + step + all.length) % all.length];
  return focusPane({ ...l, zoom: l.zoom ? next.id : null }, next.id);
}

export function toggleZoom(l: Layout): Layout {
  if (l.zoom) return { ...l, zoom: null };
  return leaves(l.root).length > 1 ? { ...l, zoom: l.focus } : l;
}

// The pane that shows a session, if any.
export function paneOfSession(l: Layout, sessionId: string): Leaf | undefined {
  return leaves(l.root).find((x) => x.content.kind === 'session' && x.content.id === sessionId);
}

// A session's pane goes back to the start page (the session is hidden, not ended), or closes
// when other panes remain.
export function hideSession(l: Layout, sessionId: string): Layout {
  const p = paneOfSession(l, sessionId);
  return p ? closePane(l, p.id) : l;
}

// A row whose one side is a page and the other holds sessions only (however split): the page's
// side, else null. That page takes the remembered share of the width.
export function pageSide(s: Split): 'a' | 'b' | null {
  const isPage = (n: PaneNode) => n.type === 'leaf' && n.content.kind === 'page';
  const sessionsOnly = (n: PaneNode) => leaves(n).every((x) => x.content.kind !== 'page');
  if (s.dir !== 'row') return null;
  if (isPage(s.a) && sessionsOnly(s.b)) return 'a';
  if (isPage(s.b) && sessionsOnly(s.a)) return 'b';
  return null;
}

// A new pane at the right of the whole area: a page beside split sessions gets its share of the
// full width, not of the focused session's half.
function splitArea(l: Layout, content: PaneContent): Layout {
  const seq = l.seq + 1;
  const leafId = 'p' + seq;
  const root: PaneNode = { type: 'split', id: 's' + seq, dir: 'row', ratio: 0.5, a: l.root, b: { type: 'leaf', id: leafId, content } };
  return focusPane({ ...l, root, seq, zoom: null }, leafId);
}

function samePage(a: PageRef, b: PageRef): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

// Shows a page in a new split to the right of the focused pane, or focuses it where it shows.
export function placePageBeside(l: Layout, page: PageRef): Layout {
  const shown = leaves(l.root).find((x) => x.content.kind === 'page' && samePage(x.content.page, page));
  if (shown) return focusPane(l, shown.id);
  const content: PaneContent = { kind: 'page', page };
  return focusedLeaf(l).content.kind === 'page' ? splitPane(l, focusedLeaf(l).id, 'row', content) : splitArea(l, content);
}

// Shows a page: where it already shows, else in the focused pane when that shows a page, else
// in the most recent page pane, else in a new pane at the right of the area. Settings, with
// their own column of pages, fill the whole area when they would share it (zoomed; the zoom
// toggles back).
export function placePage(l: Layout, page: PageRef): Layout {
  const all = leaves(l.root);
  const shown = all.find((x) => x.content.kind === 'page' && samePage(x.content.page, page));
  if (shown) return focusPane(l, shown.id);
  const f = focusedLeaf(l);
  const content: PaneContent = { kind: 'page', page };
  let next: Layout;
  let target: Leaf | undefined;
  if (f.content.kind === 'page') {
    target = f;
    next = setContent(l, f.id, content);
  } else {
    target = l.recent.map((id) => all.find((x) => x.id === id)).find((x) => x?.content.kind === 'page');
    next = target ? focusPane(setContent(l, target.id, content), target.id) : splitArea(l, content);
  }
  const wasSettings = target?.content.kind === 'page' && target.content.page.kind === 'settings';
  if (page.kind === 'settings' && !wasSettings && leaves(next.root).length > 1) return { ...next, zoom: next.focus };
  return next;
}

// The focused pane comes into view: a zoom on another pane ends.
export function showFocused(l: Layout): Layout {
  return l.zoom && l.zoom !== l.focus ? { ...l, zoom: null } : l;
}
