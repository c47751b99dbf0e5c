// A session window: the tabs placed in it; ⇧⌘M sends the shown one back to the main window.
import { useEffect, useRef, useState } from 'react';
import { errorText, ops, type TermSession } from './api';
import { on } from './bridge';
import type { WindowQuery } from './contract';
import { notify } from './notices';
import { matchShortcut, openQuickChat } from './shortcuts';
import { useTabMarks } from './terminal';
import { TerminalView } from './terminal/TerminalView';
import { sessionName } from './workspace';

export function SessionWindow({ query }: { query: WindowQuery }) {
  const name = query.wn ?? '';
  const [sessions, setSessions] = useState<TermSession[]>([]);
  const [shown, setShown] = useState(query.sid ?? '');
  const started = useRef(false);
  const { marks, attend, title, failed } = useTabMarks();

  useEffect(() => {
    const load = () =>
      ops
        .ListTerminalSessions?.()
        .then((all) => setSessions((all ?? []).filter((s) => s.window === name)))
        .catch((e) => notify(errorText(e)));
    void load();
    // a window opened for a folder starts its first tab there
    if (query.dir && !query.sid && !started.current && ops.CreateTerminalSession) {
      started.current = true;
      ops
        .CreateTerminalSession(query.dir, 100, 30, name, '')
        .then((s) => {
          setShown(s.id);
          void load();
        })
        .catch((e) => notify(errorText(e)));
    }
    return on('term:sessions', () => void load());
  }, [name, query.dir, query.sid]);

  const current = sessions.find((s) => s.id === shown) ?? sessions[0];
  useEffect(() => {
    if (current) attend(current.id, false);
  }, [current, attend]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const m = matchShortcut(e, !!document.activeElement?.closest('.xterm, [data-terminal]'));
      if (m?.id !== 'return-to-main' || !current) return;
      e.preventDefault();
      e.stopPropagation();
      void ops.ReturnSessionToMain?.(current.id).catch((err) => notify(errorText(err)));
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [current]);

  return (
    <div className="session-window">
      <nav className="session-tabs">
        {sessions.map((s) => (
          <button
            key={s.id}
            className={(s.id === current?.id ? 'active' : '') + (marks.failures[s.id] ? ' failed' : '')}
            title={marks.failures[s.id]}
            onClick={() => setShown(s.id)}
          >
            {sessionName(s, undefined, marks.titles[s.id])}
            {marks.attention.has(s.id) && <span className="attention" role="img" aria-label="A long command finished" />}
          </button>
        ))}
      </nav>
      {/* Every tab of the window keeps its view; only the shown one is visible. */}
      <div className="terminal-host" data-terminal={current?.id}>
        {sessions.map((s) => (
          <TerminalView
            key={s.id}
            session={s}
            shown={s.id === current?.id}
            onAttention={() => attend(s.id, true)}
            onTitle={(t) => title(s.id, t)}
            onFailed={(text) => failed(s.id, text)}
            onOpen={openQuickChat}
          />
        ))}
      </div>
    </div>
  );
}
