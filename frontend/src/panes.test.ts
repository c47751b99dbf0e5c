import { describe, expect, it } from 'vitest';
import {
  closePane,
  cycleFocus,
  evenSplit,
  focusPane,
  initialLayout,
  leaves,
  pageSide,
  placePage,
  setContent,
  setRatio,
  showFocused,
  splitPane,
  startPage,
  toggleZoom,
  type Layout,
  type PaneContent,
  type Split,
} from './panes';

const session = (id: string): PaneContent => ({ kind: 'session', id });
const shows = (l: Layout) => leaves(l.root).map((x) => (x.content.kind === 'session' ? x.content.id : x.content.kind));

// start | (t1 / t2)
function threePanes(): Layout {
  let l = initialLayout();
  l = splitPane(l, 'p1', 'row', session('t1'));
  l = splitPane(l, l.focus, 'column', session('t2'));
  return l;
}

describe('pane tree', () => {
  it('starts with one pane on the start page', () => {
    const l = initialLayout();
    expect(shows(l)).toEqual(['page']);
    expect(l.root.type === 'leaf' && l.root.content).toEqual(startPage);
  });

  it('splits a pane in half and focuses the new one', () => {
    const l = threePanes();
    expect(shows(l)).toEqual(['page', 't1', 't2']);
    expect(l.root.type === 'split' && [l.root.dir, l.root.ratio]).toEqual(['row', 0.5]);
    expect(l.focus).toBe('p3');
    expect(l.recent).toEqual(['p3', 'p2', 'p1']);
  });

  it('gives the split of a closed pane to its sibling and the focus to the most recent pane', () => {
    let l = focusPane(threePanes(), 'p1');
    l = focusPane(l, 'p2');
    l = closePane(l, 'p2');
    expect(shows(l)).toEqual(['page', 't2']);
    expect(l.focus).toBe('p1');
    expect(l.recent).toEqual(['p1', 'p3']);
  });

  it('turns the last pane back to the start page instead of closing it', () => {
    let l = initialLayout();
    l = splitPane(l, 'p1', 'row', session('t1'));
    l = closePane(closePane(l, 'p1'), 'p2');
    expect(shows(l)).toEqual(['page']);
    expect(leaves(l.root)[0].content).toEqual(startPage);
  });

  it('moves between panes in reading order, wrapping around', () => {
    const l = threePanes();
    expect([cycleFocus(l, 1).focus, cycleFocus(l, -1).focus, cycleFocus(cycleFocus(l, 1), 1).focus]).toEqual(['p1', 'p2', 'p2']);
  });

  it('zooms the focused pane and back; the zoom follows the focus and ends when its pane closes', () => {
    let l = toggleZoom(threePanes());
    expect(l.zoom).toBe('p3');
    l = cycleFocus(l, 1);
    expect(l.zoom).toBe('p1');
    expect(toggleZoom(l).zoom).toBeNull();
    expect(closePane(l, 'p1').zoom).toBeNull();
    expect(toggleZoom(initialLayout()).zoom).toBeNull(); // nothing to zoom over
  });

  it('keeps a dragged divider inside the area and evens it on a double-click', () => {
    const l = threePanes();
    const ratio = (x: Layout) => (x.root as Split).ratio;
    expect(ratio(setRatio(l, 's2', 0.99))).toBe(0.9);
    expect(ratio(setRatio(l, 's2', -1))).toBe(0.1);
    expect(ratio(evenSplit(setRatio(l, 's2', 0.7), 's2'))).toBe(0.5);
  });

  it('tells which side of a row is a page beside a session', () => {
    const l = splitPane(initialLayout(), 'p1', 'row', session('t1'));
    expect(pageSide(l.root as Split)).toBe('a');
    const below = splitPane(initialLayout(), 'p1', 'column', session('t1'));
    expect(pageSide(below.root as Split)).toBeNull();
    // sessions split among themselves still count as one side
    const terms = splitPane(setContent(initialLayout(), 'p1', session('t0')), 'p1', 'column', session('t1')).root;
    const split: Split = { type: 'split', id: 's9', dir: 'row', ratio: 0.5, a: terms, b: { type: 'leaf', id: 'p9', content: startPage } };
    expect(pageSide(split)).toBe('b');
    expect(pageSide({ ...split, a: l.root })).toBeNull(); // a page on both sides
  });
});

describe('placePage', () => {
  const settings = { kind: 'settings', page: 'general' } as const;
  const home = { kind: 'project', project: 'p', page: 'home' } as const;
  // a session alone in the area
  const sessionOnly = () => setContent(initialLayout(), 'p1', session('t1'));

  it('opens pages one after another from a focused terminal in one pane beside it', () => {
    let l = sessionOnly();
    for (const page of ['secrets', 'context', 'notes', 'documents']) {
      l = focusPane(l, 'p1'); // the terminal has the focus again
      l = placePage(l, { kind: 'project', project: 'p', page });
    }
    expect(shows(l)).toEqual(['t1', 'page']);
    const pane = leaves(l.root)[1];
    expect(pane.content.kind === 'page' && pane.content.page).toEqual({ kind: 'project', project: 'p', page: 'documents' });
  });

  it('brings a session shown while a page is zoomed into view', () => {
    let l = placePage(sessionOnly(), settings);
    expect(l.zoom).toBe(l.focus);
    l = showFocused(focusPane(l, 'p1'));
    expect(l.zoom).toBeNull();
    // a zoom on the focused pane itself stays
    l = toggleZoom(l);
    expect(showFocused(l).zoom).toBe('p1');
  });

  it('opens settings from a session zoomed, so they get the whole area', () => {
    const l = placePage(sessionOnly(), settings);
    expect(shows(l)).toEqual(['t1', 'page']);
    expect(l.zoom).toBe(l.focus);
  });

  it('opens any other page beside the session', () => {
    const l = placePage(sessionOnly(), home);
    expect(shows(l)).toEqual(['t1', 'page']);
    expect(l.zoom).toBeNull();
  });

  it('moves between settings pages without zooming again once the zoom was left', () => {
    let l = toggleZoom(placePage(sessionOnly(), settings));
    expect(l.zoom).toBeNull();
    l = placePage(l, { kind: 'settings', page: 'appearance' });
    expect(l.zoom).toBeNull();
    expect(shows(l)).toEqual(['t1', 'page']);
  });

  it('gives a page opened beside two or three split sessions its share of the whole width', () => {
    for (const dir of ['row', 'column'] as const) {
      for (const count of [2, 3]) {
        for (const page of ['settings', 'secrets', 'board', 'hosting']) {
          let l = sessionOnly();
          for (let i = 2; i <= count; i++) l = splitPane(l, l.focus, dir, session('t' + i));
          l = placePage(l, { kind: 'project', project: 'p', page });
          const root = l.root as Split;
          expect(root.dir, `${count} ${dir} ${page}`).toBe('row');
          expect(pageSide(root), `${count} ${dir} ${page}`).toBe('b');
          expect(leaves(root.a).map((x) => x.content.kind)).toEqual(Array(count).fill('session'));
        }
      }
    }
  });

  it('opens settings in place of a page alone in the area, not zoomed', () => {
    const l = placePage(initialLayout(), settings);
    expect(shows(l)).toEqual(['page']);
    expect(l.zoom).toBeNull();
  });
});
