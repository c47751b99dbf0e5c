// A query tab: an SQL editor for the connection's engine (Ctrl+Enter runs), Cancel while a
// statement runs, a grid per result set with rows affected and duration, the engine's error as
// it came, and the connection's history.
import { useEffect, useRef, useState } from 'react';
import { basicSetup } from 'codemirror';
import { closeCompletion } from '@codemirror/autocomplete';
import { EditorState, Prec } from '@codemirror/state';
import { EditorView, keymap } from '@codemirror/view';
import { MariaSQL, MSSQL, MySQL, PostgreSQL, SQLite, sql as sqlLang, type SQLDialect } from '@codemirror/lang-sql';
import { errorText, ops, type DBQueryResult } from '../api';
import { getDBPref, getNumber, setDBPref } from '../prefs';
import { Button, Kbd, Menu, MenuItem, Notice } from '../kit';
import { linuxKeys } from '../shortcuts';
import { DataGrid } from './DataGrid';
import { pushHistory } from './grid';

const dialects: Record<string, SQLDialect> = {
  postgres: PostgreSQL,
  mysql: MySQL,
  mariadb: MariaSQL,
  sqlite: SQLite,
  mssql: MSSQL,
};

const isStrings = (v: unknown): v is string[] => Array.isArray(v) && v.every((s) => typeof s === 'string');
let runs = 0;

export function QueryTab({
  sessionId,
  conn,
  engine,
  sql,
  onChange,
  autoFocus = false,
}: {
  sessionId: string;
  conn: string;
  engine: string;
  sql: string;
  onChange(sql: string): void;
  autoFocus?: boolean; // a new tab: the typing goes into its editor
}) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const [running, setRunning] = useState<string | null>(null);
  const [result, setResult] = useState<DBQueryResult | null>(null);
  const [failure, setFailure] = useState('');
  const [history, setHistory] = useState(() => getDBPref('history', conn, isStrings, []));
  const runRef = useRef<() => void>(() => {});
  const changeRef = useRef(onChange);
  changeRef.current = onChange;

  const run = () => {
    const text = view.current?.state.doc.toString() ?? sql;
    if (!text.trim() || running) return;
    // a completion list open while typing is stale once the statement runs
    if (view.current) closeCompletion(view.current);
    const id = `q${++runs}-${Date.now()}`;
    setRunning(id);
    setFailure('');
    const h = pushHistory(getDBPref('history', conn, isStrings, []), text);
    setHistory(h);
    setDBPref('history', conn, h);
    ops.DBQuery?.(sessionId, id, text, 0)
      .then(setResult, (e) => {
        setResult(null);
        setFailure(errorText(e));
      })
      .finally(() => setRunning(null));
  };
  runRef.current = run;

  useEffect(() => {
    if (!host.current) return;
    const v = new EditorView({
      parent: host.current,
      state: EditorState.create({
        doc: sql,
        extensions: [
          Prec.highest(keymap.of([{ key: 'Mod-Enter', run: () => (runRef.current(), true) }])),
          basicSetup,
          sqlLang({ dialect: dialects[engine] ?? PostgreSQL }),
          EditorView.updateListener.of((u) => u.docChanged && changeRef.current(u.state.doc.toString())),
          EditorView.contentAttributes.of({ 'aria-label': 'SQL statement' }),
        ],
      }),
    });
    view.current = v;
    if (autoFocus) v.focus();
    return () => {
      v.destroy();
      view.current = null;
    };
    // The editor is made once per tab; its text lives in the editor from then on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [engine]);

  const load = (text: string) => {
    const v = view.current;
    if (!v) return;
    v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: text } });
    v.focus();
  };

  return (
    <div className="db-query">
      <div className="db-editor" ref={host} style={{ fontSize: getNumber('editorFont') }} />
      <div className="db-toolbar" role="toolbar" aria-label="Query">
        <Button size="small" variant="primary" onClick={run} disabled={!!running}>
          Run
        </Button>
        <Kbd>{linuxKeys('⌘Enter')}</Kbd>
        {running && (
          <Button size="small" variant="danger" onClick={() => void ops.DBCancel?.(sessionId, running)}>
            Cancel
          </Button>
        )}
        {running && <span role="status">Running…</span>}
        <span className="db-spacer" />
        <Menu
          trigger={
            <Button size="small" variant="ghost" disabled={history.length === 0}>
              History
            </Button>
          }
        >
          {history.slice(0, 30).map((h, i) => (
            <MenuItem key={i} onSelect={() => load(h)}>
              <span className="db-history-item">{h.length > 80 ? h.slice(0, 80) + '…' : h}</span>
            </MenuItem>
          ))}
        </Menu>
      </div>
      <div className="db-results">
        {failure && <Notice tone="danger">{failure}</Notice>}
        {result?.error && (
          <Notice tone="danger" title="The statement failed.">
            <span className="db-error">{result.error}</span>
          </Notice>
        )}
        {(result?.results ?? []).map((r, i) =>
          r.isExec ? (
            <p key={i} className="db-result-meta" role="status">
              {r.rowsAffected} row{r.rowsAffected === 1 ? '' : 's'} affected · {r.durationMs} ms
            </p>
          ) : (
            <div key={i} className="db-result">
              <p className="db-result-meta" role="status">
                {(r.rows ?? []).length} row{(r.rows ?? []).length === 1 ? '' : 's'}
                {r.hasMore ? ' (more not shown)' : ''} · {r.durationMs} ms
              </p>
              <DataGrid
                label={`Result ${i + 1}`}
                columns={(r.columns ?? []).map((c) => c.name)}
                types={(r.columns ?? []).map((c) => c.dbType)}
                rows={r.rows ?? []}
                cut={new Set((r.truncated ?? []).map(([a, b]) => `${a}:${b}`))}
              />
            </div>
          ),
        )}
      </div>
    </div>
  );
}
