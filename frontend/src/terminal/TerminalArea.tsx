// The terminal tabs of one window: the main window restores the previous run's tabs (or opens
// one in the home folder); a session window shows its own tabs, or opens one in its folder.
import { useCallback, useEffect, useRef, useState } from 'react';
import { on } from '../bridge';
import { CloseTerminalSession, ListTerminalSessions, ReadRestoreState, SessionBusy } from '../generated/bindings';
import { TerminalView, type StartSpec } from './TerminalView';
import { folderTitle } from './termlogic';
import type { RestoreEntry, TermSession } from './types';

interface Tab {
  key: string;
  session: TermSession | null;
  start?: StartSpec;
  attention: boolean;
  title: string;
}

let keySeq = 0;
const newKey = () => `new-${++keySeq}`;

// Restored state is read once per page load of the main window.
let restoreRead = false;

export interface TerminalAreaProps {
  window?: string; // "main" or a session window's name
  dir?: string; // a session window's folder for a new tab
  sid?: string; // the tab a session window shows first
  onOpen?: (what: 'history' | 'chat', tabId: string) => void;
}

function tabTitle(s: TermSession | null, start?: StartSpec): string {
  if (s) return s.customTitle || s.title || folderTitle(s.path);
  if (start?.restore?.title) return start.restore.title;
  return start?.dir ? folderTitle(start.dir) : 'New session';
}

export function TerminalArea({ window: win = 'main', dir, sid, onOpen }: TerminalAreaProps) {
  const [tabs, setTabs] = useState<Tab[]>([]);
  const [active, setActive] = useState('');
  const [closing, setClosing] = useState<Tab | null>(null);
  const tabsRef = useRef(tabs);
  tabsRef.current = tabs;
  const chain = useRef<Promise<unknown>>(Promise.resolve());

  const queue = useCallback(<T,>(work: () => Promise<T>): Promise<T> => {
    const next = chain.current.then(work, work);
    chain.current = next.catch(() => {});
    return next;
  }, []);

  const startTab = useCallback((start: StartSpec, show: boolean) => {
    const key = newKey();
    setTabs((t) => [...t, { key, session: null, start, attention: false, title: tabTitle(null, start) }]);
    if (show) setActive(key);
  }, []);

  // Brings the tab records up to date; tabs that left this window or closed go away.
  const refresh = useCallback(async () => {
    let list: TermSession[];
    try {
      list = (await ListTerminalSessions()) ?? [];
    } catch {
      return;
    }
    const mine = new Map(list.filter((s) => s.window === win).map((s) => [s.id, s]));
    setTabs((cur) => {
      const known = new Set(cur.map((t) => t.session?.id).filter(Boolean));
      const kept = cur
        .filter((t) => !t.session || mine.has(t.session.id))
        .map((t) => (t.session ? { ...t, session: mine.get(t.session.id)!, title: tabTitle(mine.get(t.session.id)!) } : t));
      // While a tab is being created its id is not known yet: it comes with onCreated.
      const starting = cur.some((t) => !t.session);
      for (const s of mine.values()) {
        if (!known.has(s.id) && !starting) kept.push({ key: s.id, session: s, attention: false, title: tabTitle(s) });
      }
      return kept;
    });
    return mine;
  }, [win]);

  useEffect(() => {
    let stop = false;
    (async () => {
      const mine = await refresh();
      if (stop || !mine) return;
      if (mine.size > 0) {
        setActive(sid && mine.has(sid) ? sid : [...mine.keys()][0]);
        return;
      }
      if (win !== 'main') {
        startTab({ dir: dir ?? '', window: win }, true);
        return;
      }
      let entries: RestoreEntry[] = [];
      if (!restoreRead) {
        restoreRead = true;
        entries = ((await ReadRestoreState().catch(() => [])) ?? []) as RestoreEntry[];
      }
      if (stop) return;
      if (entries.length === 0) startTab({ dir: '', window: win }, true);
      entries.forEach((e, i) => startTab({ dir: e.dir, window: win, restore: e }, i === 0));
    })();
    const off = on('term:sessions', () => void refresh());
    return () => {
      stop = true;
      off();
    };
  }, [refresh, startTab, win, dir, sid]);

  const shownKey = tabs.some((t) => t.key === active) ? active : (tabs[0]?.key ?? '');

  const show = (key: string) => {
    setActive(key);
    setTabs((t) => t.map((x) => (x.key === key ? { ...x, attention: false } : x)));
  };

  const close = async (tab: Tab, asked = false) => {
    if (tab.session && !asked && !tab.session.exited && (await SessionBusy(tab.session.id).catch(() => false))) {
      setClosing(tab);
      return;
    }
    setTabs((t) => t.filter((x) => x.key !== tab.key));
    if (tab.session) await CloseTerminalSession(tab.session.id).catch(() => {});
  };

  const current = tabs.find((t) => t.key === shownKey);
  return (
    <div className="term-area">
      <div className="term-tabs" role="tablist">
        {tabs.map((t) => (
          <div
            key={t.key}
            role="tab"
            aria-selected={t.key === shownKey}
            className={'term-tab' + (t.key === shownKey ? ' active' : '') + (t.session?.exited ? ' exited' : '')}
            style={t.session?.color ? { borderTopColor: t.session.color } : undefined}
            onClick={() => show(t.key)}
          >
            {t.attention && <span className="term-attention" aria-label="Finished while you were away" />}
            <span className="term-tab-title">{t.title}</span>
            <button
              className="term-tab-close"
              aria-label="Close"
              onClick={(e) => {
                e.stopPropagation();
                void close(t);
              }}
            >
              ×
            </button>
          </div>
        ))}
        <button
          className="term-new"
          title="New session in the current session's folder"
          onClick={() => startTab({ dir: current?.session?.path ?? current?.start?.dir ?? '', window: win }, true)}
        >
          +
        </button>
      </div>
      <div className="term-panes">
        {tabs.map((t) => (
          <TerminalView
            key={t.key}
            session={t.session}
            start={t.start}
            shown={t.key === shownKey}
            queue={queue}
            onOpen={onOpen}
            onCreated={(s) => {
              setTabs((all) =>
                all
                  .filter((x) => x.key === t.key || x.session?.id !== s.id)
                  .map((x) => (x.key === t.key ? { ...x, session: s, title: tabTitle(s) } : x)),
              );
              void refresh();
            }}
            onAttention={() => setTabs((all) => all.map((x) => (x.key === t.key && x.key !== shownKey ? { ...x, attention: true } : x)))}
            onTitle={(title) => setTabs((all) => all.map((x) => (x.key === t.key && !x.session?.customTitle ? { ...x, title } : x)))}
          />
        ))}
        {tabs.length === 0 && (
          <div className="term-empty">
            <button onClick={() => startTab({ dir: dir ?? '', window: win }, true)}>New session</button>
          </div>
        )}
      </div>
      {closing && (
        <div className="term-dialog" role="dialog" aria-label="Close this session?">
          <div className="term-dialog-box">
            <h3>Close this session?</h3>
            <p>A program is still running in it.</p>
            <div className="term-dialog-buttons">
              <button onClick={() => setClosing(null)}>Cancel</button>
              <button
                autoFocus
                onClick={() => {
                  const t = closing;
                  setClosing(null);
                  void close(t, true);
                }}
              >
                Close
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
