// One live terminal view per tab for the life of a window. Each tab's view is rendered once into
// a holder element of its own; a pane that shows the tab takes the holder in, and gives it back
// when it stops showing it, so moving a tab between panes never re-creates its view (its stream,
// blocks and marks go on, also while no pane shows it).
import { lazy, Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import type { TermSession } from './types';
import { openQuickChat } from '../shortcuts';

// The emulator comes with the first tab, not with the page.
const TerminalView = lazy(() => import('./TerminalView').then((m) => ({ default: m.TerminalView })));

const holders = new Map<string, HTMLDivElement>();
let parking: HTMLDivElement | null = null;

function park(): HTMLDivElement {
  if (!parking) {
    // Off screen but laid out, so that views made here can measure their cells.
    parking = document.createElement('div');
    parking.className = 'term-parking';
    parking.setAttribute('aria-hidden', 'true');
    document.body.append(parking);
  }
  return parking;
}

function holder(id: string): HTMLDivElement {
  let h = holders.get(id);
  if (!h) {
    h = document.createElement('div');
    h.className = 'term-holder';
    h.dataset.terminal = id;
    park().append(h);
    holders.set(id, h);
  }
  return h;
}

// What the window knows about its tabs beyond their records: the attention mark, the title the
// shell gave (its current folder) and a failed stream.
export interface TabMarks {
  attention: Set<string>;
  titles: Record<string, string>;
  failures: Record<string, string>;
}

export function useTabMarks() {
  const [marks, setMarks] = useState<TabMarks>({ attention: new Set(), titles: {}, failures: {} });
  const attend = useCallback((id: string, on: boolean) => {
    setMarks((m) => {
      if (m.attention.has(id) === on) return m;
      const attention = new Set(m.attention);
      if (on) attention.add(id);
      else attention.delete(id);
      return { ...m, attention };
    });
  }, []);
  const title = useCallback((id: string, t: string) => {
    setMarks((m) => (m.titles[id] === t ? m : { ...m, titles: { ...m.titles, [id]: t } }));
  }, []);
  const failed = useCallback((id: string, text: string) => {
    setMarks((m) => ({ ...m, failures: { ...m.failures, [id]: text } }));
  }, []);
  return { marks, attend, title, failed };
}

// Renders every tab's view into its holder; `shown` tells which tabs a pane shows right now.
export function TabViews({ sessions, shown, marks }: {
  sessions: TermSession[];
  shown: Set<string>;
  marks: ReturnType<typeof useTabMarks>;
}) {
  const { attend, title, failed } = marks;
  // A tab that comes into view, or is in view when the page is seen again, loses its mark.
  useEffect(() => {
    const seen = () => {
      if (!document.hidden) for (const id of shown) attend(id, false);
    };
    seen();
    document.addEventListener('visibilitychange', seen);
    return () => document.removeEventListener('visibilitychange', seen);
  }, [shown, attend]);
  // Holders of tabs that are gone go with them.
  useEffect(() => {
    const live = new Set(sessions.map((s) => s.id));
    for (const [id, h] of holders) {
      if (!live.has(id)) {
        h.remove();
        holders.delete(id);
      }
    }
  }, [sessions]);
  return (
    <>
      {sessions.map((s) =>
        createPortal(
          <Suspense key={s.id} fallback={null}>
            <TerminalView
              session={s}
              shown={shown.has(s.id)}
              onAttention={() => attend(s.id, true)}
              onTitle={(t) => title(s.id, t)}
              onFailed={(text) => failed(s.id, text)}
              onOpen={openQuickChat}
            />
          </Suspense>,
          holder(s.id),
          s.id,
        ),
      )}
    </>
  );
}

// The place in a pane where a tab's view shows.
export function TabSlot({ id }: { id: string }) {
  const slot = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const h = holder(id);
    const el = slot.current!;
    el.append(h);
    return () => {
      // Another slot may have taken it already (a tab moved between panes in one render).
      if (h.parentElement === el) park().append(h);
    };
  }, [id]);
  return <div className="terminal-host" ref={slot} />;
}
