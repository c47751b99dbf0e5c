// A database window: its session opens when the page loads ("Connecting…"), a failure shows the
// error with "Retry", and the session ends when the page goes away. Once open: the schema tree
// beside tabs of tables and queries, kept per connection.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, ops, type DBSchema, type DBSessionInfo } from '../api';
import type { WindowQuery } from '../contract';
import { engineLabel } from '../databases';
import { getDBPref, setDBPref } from '../prefs';
import { Button, IconButton, Notice, StatusBadge } from '../kit';
import { isTabList, tableTabId, type DBTab } from './grid';
import { QueryTab } from './QueryTab';
import { SchemaTree } from './SchemaTree';
import { TableView } from './TableView';
import '../pages/databases.css';
import './db.css';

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
        {info?.serverVersion && <span className="db-bar-sub">{info.serverVersion}</span>}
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
        {info && <Workspace info={info} conn={query.cid || name} />}
      </div>
    </div>
  );
}

let queries = 0;

function Workspace({ info, conn }: { info: DBSessionInfo; conn: string }) {
  const [schemas, setSchemas] = useState<DBSchema[] | null>(null);
  const [error, setError] = useState('');
  const [tabs, setTabs] = useState<DBTab[]>(() => getDBPref('tabs', conn, isTabList, []));
  const [active, setActive] = useState(() => tabs[0]?.id ?? '');
  const [fresh, setFresh] = useState(''); // the query tab just made, whose editor takes the focus

  const listSchemas = useCallback(() => {
    setError('');
    ops.DBListSchemas?.(info.sessionId).then(
      (l) => setSchemas(l ?? []),
      (e) => setError(errorText(e)),
    );
  }, [info.sessionId]);
  useEffect(listSchemas, [listSchemas]);

  const save = (next: DBTab[]) => {
    setTabs(next);
    setDBPref('tabs', conn, next);
  };
  const openTable = (schema: string, table: string) => {
    const id = tableTabId(schema, table);
    if (!tabs.some((t) => t.id === id)) save([...tabs, { kind: 'table', id, schema, table }]);
    setActive(id);
  };
  const newQuery = () => {
    const id = `q:${Date.now()}-${++queries}`;
    const n = tabs.filter((t) => t.kind === 'query').length + 1;
    save([...tabs, { kind: 'query', id, title: `Query ${n}`, sql: '' }]);
    setFresh(id);
    setActive(id);
  };
  const close = (id: string) => {
    const i = tabs.findIndex((t) => t.id === id);
    const next = tabs.filter((t) => t.id !== id);
    save(next);
    if (active === id) setActive(next[Math.min(i, next.length - 1)]?.id ?? '');
  };
  const start = info.defaultSchema || schemas?.[0]?.name || '';
  const current = tabs.find((t) => t.id === active);

  return (
    <div className="db-main">
      <aside className="db-side" aria-label="Schemas">
        {error && (
          <Notice tone="danger" action={<Button size="small" onClick={listSchemas}>Retry</Button>}>
            {error}
          </Notice>
        )}
        {!schemas && !error && <p className="db-loading" role="status">Loading schemas…</p>}
        {schemas && <SchemaTree sessionId={info.sessionId} schemas={schemas} start={start} onOpen={openTable} />}
      </aside>
      <section className="db-work">
        <div className="db-tabs" role="tablist" aria-label="Open tables and queries">
          {tabs.map((t) => (
            <div key={t.id} className={'db-tab' + (t.id === active ? ' active' : '')}>
              <button
                type="button"
                role="tab"
                aria-selected={t.id === active}
                className="db-tab-name"
                onClick={() => setActive(t.id)}
                title={t.kind === 'table' ? `${t.schema}.${t.table}` : t.title}
              >
                {t.kind === 'table' ? t.table : t.title}
              </button>
              <IconButton label={`Close ${t.kind === 'table' ? t.table : t.title}`} className="db-tab-close" onClick={() => close(t.id)}>
                ×
              </IconButton>
            </div>
          ))}
          <Button size="small" variant="ghost" onClick={newQuery}>
            New query
          </Button>
        </div>
        <div className="db-tab-body" role="tabpanel">
          {!current && (
            <p className="db-hint">Choose a table on the left, or start a new query.</p>
          )}
          {current?.kind === 'table' && (
            <TableView
              key={current.id}
              sessionId={info.sessionId}
              conn={conn}
              engine={info.engine}
              schema={current.schema}
              table={current.table}
              readOnly={info.readOnly}
            />
          )}
          {current?.kind === 'query' && (
            <QueryTab
              key={current.id}
              sessionId={info.sessionId}
              conn={conn}
              engine={info.engine}
              sql={current.sql}
              autoFocus={current.id === fresh}
              onChange={(sql) => {
                const next = tabs.map((t) => (t.id === current.id && t.kind === 'query' ? { ...t, sql } : t));
                setTabs(next);
                setDBPref('tabs', conn, next);
              }}
            />
          )}
        </div>
      </section>
    </div>
  );
}
