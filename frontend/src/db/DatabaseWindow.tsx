// A database window: its session opens when the page loads ("Connecting…"), a failure shows the
// error with "Retry", and the session ends when the page goes away. What the window shows of the
// database sits in its body.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, ops, type DBSessionInfo } from '../api';
import type { WindowQuery } from '../contract';
import { engineLabel } from '../databases';
import { Button, Facts, StatusBadge } from '../kit';
import '../pages/databases.css';

type State = { kind: 'connecting' } | { kind: 'failed'; error: string } | { kind: 'open'; info: DBSessionInfo };

export function DatabaseWindow({ query }: { query: WindowQuery }) {
  const name = query.wn || 'db';
  const [state, setState] = useState<State>({ kind: 'connecting' });
  const session = useRef('');
  const attempt = useRef(0);

  const connect = useCallback(() => {
    const mine = ++attempt.current;
    setState({ kind: 'connecting' });
    const open = query.file ? ops.DBConnectFile?.(name, query.file) : ops.DBConnect?.(name, query.cid ?? '');
    if (!open) {
      setState({ kind: 'failed', error: 'This build cannot open databases.' });
      return;
    }
    open.then(
      (info) => {
        if (mine !== attempt.current) {
          void ops.DBDisconnect?.(info.sessionId);
          return;
        }
        session.current = info.sessionId;
        setState({ kind: 'open', info });
        document.title = `${info.name} — Vesk`;
      },
      (e) => mine === attempt.current && setState({ kind: 'failed', error: errorText(e) }),
    );
  }, [name, query.cid, query.file]);

  useEffect(() => {
    connect();
    const end = () => {
      if (session.current) void ops.DBDisconnect?.(session.current);
      session.current = '';
    };
    window.addEventListener('pagehide', end);
    return () => {
      window.removeEventListener('pagehide', end);
      end();
    };
  }, [connect]);

  const info = state.kind === 'open' ? state.info : null;
  const label = info?.name ?? (query.file ? query.file.split('/').pop() : '') ?? '';
  return (
    <div className="db-window" data-db-state={state.kind}>
      <div className="db-bar" style={info?.color ? ({ '--conn-colour': info.color } as React.CSSProperties) : undefined}>
        <span className="db-bar-name">{label || 'Database'}</span>
        {info && <span className="db-bar-sub">{engineLabel(info.engine)}</span>}
        {info?.readOnly && <StatusBadge tone="warning">Read-only</StatusBadge>}
      </div>
      <div className="db-body">
        {state.kind === 'connecting' && (
          <div className="db-state" role="status">
            Connecting…
          </div>
        )}
        {state.kind === 'failed' && (
          <div className="db-state" role="alert">
            <strong>Could not connect.</strong>
            <span className="db-error">{state.error}</span>
            <Button variant="primary" onClick={connect}>
              Retry
            </Button>
          </div>
        )}
        {info && (
          <div className="db-state">
            <Facts
              items={[
                ['Engine', engineLabel(info.engine)],
                ['Server', info.serverVersion || '—'],
                ['Schema', info.defaultSchema || '—'],
              ]}
            />
          </div>
        )}
      </div>
    </div>
  );
}
