// One table or view in a database window: its rows a page at a time (sorting, filters, an exact
// count when asked, pending edits with preview, apply and discard) and its structure.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { errorText, ops, type DBCell, type DBFilter, type DBRows, type DBTableInfo } from '../api';
import { getDBPref, getNumber, setDBPref, setNumber } from '../prefs';
import { Button, Dialog, IconButton, Notice, Select, StatusBadge, TextField, cx } from '../kit';
import { CellViewer, type CellAddress } from './CellViewer';
import { DataGrid } from './DataGrid';
import {
  addInsert,
  editCount,
  filterOps,
  isBinary,
  keyId,
  needsValue,
  nextSort,
  noEdits,
  removeInsert,
  rowKey,
  setCell,
  setInsertCell,
  toChangeSet,
  toggleDelete,
  usableFilters,
  type Edits,
} from './grid';

const pageSizes = [50, 100, 200, 500, 1000];
const isWidths = (v: unknown): v is Record<string, number> =>
  !!v && typeof v === 'object' && !Array.isArray(v) && Object.values(v).every((x) => typeof x === 'number');

export function TableView({
  sessionId,
  conn,
  engine,
  schema,
  table,
  readOnly,
}: {
  sessionId: string;
  conn: string;
  engine: string;
  schema: string;
  table: string;
  readOnly: boolean;
}) {
  const [view, setView] = useState<'data' | 'structure'>('data');
  const [info, setInfo] = useState<DBTableInfo | null>(null);
  const [infoError, setInfoError] = useState('');
  const [sort, setSort] = useState<{ column: string; desc: boolean }[]>([]);
  const [filters, setFilters] = useState<DBFilter[]>([]);
  const [applied, setApplied] = useState<DBFilter[]>([]);
  const [offset, setOffset] = useState(0);
  const [pageSize, setPageSize] = useState(() => getNumber('dbPageSize'));
  const [page, setPage] = useState<DBRows | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [count, setCount] = useState<number | null | 'counting'>(null);
  const [edits, setEdits] = useState<Edits>(noEdits);
  const [editing, setEditing] = useState<{ row: number; col: number; value: string } | null>(null);
  const [viewer, setViewer] = useState<CellAddress | null>(null);
  const [preview, setPreview] = useState<string[] | null>(null);
  const [applyError, setApplyError] = useState<{ error: string; sql: string } | null>(null);
  const [widths, setWidths] = useState<Record<string, number>>(() => {
    const all = getDBPref('colw', conn, isWidths, {});
    const prefix = `${schema}.${table}.`;
    return Object.fromEntries(Object.entries(all).filter(([k]) => k.startsWith(prefix)).map(([k, v]) => [k.slice(prefix.length), v]));
  });
  const reads = useRef(0);

  useEffect(() => {
    ops.DBTableInfo?.(sessionId, schema, table).then(setInfo, (e) => setInfoError(errorText(e)));
  }, [sessionId, schema, table]);

  const keyColumns = info?.keyColumns ?? [];
  const rowId = engine === 'sqlite' && keyColumns.length === 1 && keyColumns[0] === 'rowid';

  const load = useCallback(() => {
    if (!info) return;
    const mine = ++reads.current;
    setLoading(true);
    setEditing(null);
    ops
      .DBReadTable?.(sessionId, { schema, table, sort, filters: applied, limit: pageSize, offset, rowId })
      .then(
        (rows) => {
          if (mine !== reads.current) return;
          setPage(rows);
          setError('');
        },
        (e) => mine === reads.current && setError(errorText(e)),
      )
      .finally(() => mine === reads.current && setLoading(false));
  }, [info, sessionId, schema, table, sort, applied, pageSize, offset, rowId]);

  useEffect(load, [load]);

  const columns = useMemo(() => (page?.columns ?? []).map((c) => c.name), [page]);
  const cut = useMemo(() => new Set((page?.truncated ?? []).map(([r, c]) => `${r}:${c}`)), [page]);
  const rows = page?.rows ?? [];
  const keyOf = (r: number) => rowKey(columns, rows[r], keyColumns, (c) => cut.has(`${r}:${c}`));
  // A read-only connection still gathers and previews edits; Apply stays off.
  const canEdit = !!info?.editable;

  const pending = editCount(edits);
  const changeSet = () => toChangeSet(schema, table, edits);

  const openCell = (r: number, c: number) => {
    const key = keyOf(r);
    const cell = rows[r][c];
    if (canEdit && key && !isBinary(cell) && !cut.has(`${r}:${c}`) && columns[c] !== 'rowid') {
      const shown = edits.updates[keyId(key)]?.set[columns[c]];
      const v = shown !== undefined ? shown : cell;
      setEditing({ row: r, col: c, value: typeof v === 'string' ? v : '' });
      return;
    }
    if (key) setViewer({ schema, table, column: columns[c], key });
  };

  const commitEdit = (value: string | null) => {
    if (!editing) return;
    const key = keyOf(editing.row);
    if (key) setEdits((e) => setCell(e, key, columns[editing.col], value));
    setEditing(null);
  };

  const saveWidth = (column: string, w: number) => {
    setWidths((m) => ({ ...m, [column]: w }));
    const all = getDBPref('colw', conn, isWidths, {});
    setDBPref('colw', conn, { ...all, [`${schema}.${table}.${column}`]: w });
  };

  const doPreview = () => {
    setApplyError(null);
    ops.DBPreviewChanges?.(sessionId, changeSet()).then(
      (list) => setPreview((list ?? []).map((s) => s.display)),
      (e) => setApplyError({ error: errorText(e), sql: '' }),
    );
  };
  const doApply = () => {
    setApplyError(null);
    ops.DBApplyChanges?.(sessionId, changeSet()).then(
      (r) => {
        if (r.committed) {
          setEdits(noEdits);
          setPreview(null);
          setCount(null);
          load();
        } else {
          setApplyError({ error: r.error, sql: r.failedSql });
        }
      },
      (e) => setApplyError({ error: errorText(e), sql: '' }),
    );
  };

  const countRows = () => {
    setCount('counting');
    ops.DBCountRows?.(sessionId, schema, table, applied).then(setCount, (e) => {
      setCount(null);
      setError(errorText(e));
    });
  };

  const applyFilters = () => {
    setApplied(usableFilters(filters));
    setOffset(0);
    setCount(null);
  };

  const first = rows.length ? offset + 1 : 0;
  const last = offset + rows.length;

  return (
    <div className="db-table">
      <div className="db-toolbar" role="toolbar" aria-label={`${table} view`}>
        <div className="db-seg" role="group" aria-label="Show">
          <Button size="small" variant={view === 'data' ? 'primary' : 'ghost'} aria-pressed={view === 'data'} onClick={() => setView('data')}>
            Data
          </Button>
          <Button
            size="small"
            variant={view === 'structure' ? 'primary' : 'ghost'}
            aria-pressed={view === 'structure'}
            onClick={() => setView('structure')}
          >
            Structure
          </Button>
        </div>
        {view === 'data' && (
          <>
            <Button size="small" onClick={() => setFilters((f) => [...f, { column: columns[0] ?? '', op: '=', value: '' }])}>
              Add filter
            </Button>
            <Button size="small" onClick={load} disabled={loading}>
              Refresh
            </Button>
            <span className="db-spacer" />
            {info && !info.editable && <StatusBadge tone="neutral">No key: rows cannot be changed</StatusBadge>}
            {canEdit && (
              <Button size="small" onClick={() => setEdits(addInsert)}>
                Add row
              </Button>
            )}
          </>
        )}
      </div>

      {infoError && <Notice tone="danger">{infoError}</Notice>}

      {view === 'structure' && info && <Structure info={info} />}

      {view === 'data' && (
        <>
          {filters.length > 0 && (
            <form
              className="db-filters"
              onSubmit={(e) => {
                e.preventDefault();
                applyFilters();
              }}
            >
              {filters.map((f, i) => {
                const set = (p: Partial<DBFilter>) => setFilters((all) => all.map((x, j) => (j === i ? { ...x, ...p } : x)));
                return (
                  <div className="db-filter" key={i}>
                    <Select
                      label="Column"
                      width="short"
                      value={f.column}
                      onChange={(v) => set({ column: v })}
                      options={columns.map((c) => ({ value: c, label: c }))}
                    />
                    <Select label="Condition" width="short" value={f.op} onChange={(v) => set({ op: v })} options={filterOps} />
                    {needsValue(f.op) && (
                      <TextField width="medium" aria-label="Value" value={f.value} onChange={(e) => set({ value: e.target.value })} />
                    )}
                    <IconButton label="Remove filter" onClick={() => setFilters((all) => all.filter((_, j) => j !== i))}>
                      ×
                    </IconButton>
                  </div>
                );
              })}
              <div className="db-filter-actions">
                <Button size="small" type="submit" variant="primary">
                  Apply filters
                </Button>
                <Button
                  size="small"
                  variant="ghost"
                  onClick={() => {
                    setFilters([]);
                    setApplied([]);
                    setOffset(0);
                    setCount(null);
                  }}
                >
                  Clear
                </Button>
              </div>
            </form>
          )}

          {error && <Notice tone="danger">{error}</Notice>}

          {page && (
            <DataGrid
              label={`Rows of ${table}`}
              columns={columns}
              types={(page.columns ?? []).map((c) => c.dbType)}
              rows={rows}
              cut={cut}
              widths={widths}
              onResize={saveWidth}
              sort={sort}
              onSort={(c) => {
                setSort((s) => nextSort(s, c));
                setOffset(0);
              }}
              shown={(r, c) => {
                const key = keyOf(r);
                if (!key) return undefined;
                const v = edits.updates[keyId(key)]?.set[columns[c]];
                return v === undefined ? undefined : (v as DBCell);
              }}
              cellClass={(r, c) => {
                const key = keyOf(r);
                return key && edits.updates[keyId(key)]?.set[columns[c]] !== undefined ? 'changed' : '';
              }}
              rowClass={(r) => {
                const key = keyOf(r);
                return key && edits.deletes[keyId(key)] ? 'deleted' : '';
              }}
              gutter={
                canEdit
                  ? (r) => {
                      const key = keyOf(r);
                      if (!key) return null;
                      const gone = !!edits.deletes[keyId(key)];
                      return (
                        <IconButton
                          label={gone ? 'Keep this row' : 'Delete this row'}
                          className="db-row-delete"
                          onClick={() => setEdits((e) => toggleDelete(e, key))}
                        >
                          {gone ? '↺' : '−'}
                        </IconButton>
                      );
                    }
                  : undefined
              }
              onCellOpen={openCell}
              editing={
                editing
                  ? {
                      row: editing.row,
                      col: editing.col,
                      render: () => (
                        <CellEditor
                          value={editing.value}
                          onDone={commitEdit}
                          onCancel={() => setEditing(null)}
                          onOpen={() => {
                            const key = keyOf(editing.row);
                            if (key) setViewer({ schema, table, column: columns[editing.col], key });
                            setEditing(null);
                          }}
                        />
                      ),
                    }
                  : null
              }
              footer={
                edits.inserts.length > 0 && (
                  <NewRows
                    columns={columns.filter((c) => !(rowId && c === 'rowid'))}
                    widths={widths}
                    rows={edits.inserts}
                    onChange={(i, c, v) => setEdits((e) => setInsertCell(e, i, c, v))}
                    onRemove={(i) => setEdits((e) => removeInsert(e, i))}
                  />
                )
              }
            />
          )}
          {!page && !error && <p className="db-loading" role="status">Loading…</p>}

          <div className="db-pager">
            <Button size="small" disabled={offset === 0 || loading} onClick={() => setOffset(Math.max(0, offset - pageSize))}>
              Previous
            </Button>
            <Button size="small" disabled={!page?.hasMore || loading} onClick={() => setOffset(offset + pageSize)}>
              Next
            </Button>
            <span className="db-pager-text" role="status">
              {page && (loading ? 'Loading…' : `Rows ${first}–${last}`)}
              {page && (count === 'counting' ? ' of …' : typeof count === 'number' ? ` of ${count}` : page.hasMore ? ` of more than ${last}` : '')}
            </span>
            <Button size="small" variant="link" onClick={countRows} disabled={count === 'counting'}>
              Count rows
            </Button>
            <span className="db-spacer" />
            <Select
              label="Rows per page"
              width="medium"
              value={String(pageSize)}
              onChange={(v) => {
                setPageSize(setNumber('dbPageSize', Number(v)));
                setOffset(0);
              }}
              options={pageSizes.map((n) => ({ value: String(n), label: `${n} per page` }))}
            />
          </div>

          {pending > 0 && (
            <div className="db-edits" role="region" aria-label="Pending changes">
              <span>
                {pending} pending change{pending === 1 ? '' : 's'}
                {readOnly ? ' · read-only connection: preview only' : ''}
              </span>
              <span className="db-spacer" />
              <Button size="small" onClick={doPreview}>
                Preview
              </Button>
              <Button
                size="small"
                variant="primary"
                onClick={doApply}
                disabled={readOnly}
                title={readOnly ? 'This connection is marked read-only' : undefined}
              >
                Apply
              </Button>
              <Button
                size="small"
                variant="ghost"
                onClick={() => {
                  setEdits(noEdits);
                  setApplyError(null);
                }}
              >
                Discard
              </Button>
            </div>
          )}
          {applyError && (
            <Notice tone="danger" title="The changes were not applied.">
              <span className="db-error">{applyError.error}</span>
              {applyError.sql && <pre className="db-sql">{applyError.sql}</pre>}
            </Notice>
          )}
        </>
      )}

      <Dialog
        open={preview !== null}
        onClose={() => setPreview(null)}
        title="Pending changes"
        width="large"
        footer={
          <>
            <Button onClick={() => setPreview(null)}>Close</Button>
            <Button variant="primary" disabled={readOnly} onClick={doApply}>
              Apply
            </Button>
          </>
        }
      >
        {preview?.length === 0 && <p>Nothing would change.</p>}
        <pre className="db-sql db-preview" tabIndex={0} aria-label="Statements">
          {(preview ?? []).join('\n')}
        </pre>
        {applyError && (
          <Notice tone="danger" title="The changes were not applied.">
            <span className="db-error">{applyError.error}</span>
            {applyError.sql && <pre className="db-sql">{applyError.sql}</pre>}
          </Notice>
        )}
      </Dialog>

      <CellViewer sessionId={sessionId} conn={conn} cell={viewer} onClose={() => setViewer(null)} />
    </div>
  );
}

function CellEditor({
  value,
  onDone,
  onCancel,
  onOpen,
}: {
  value: string;
  onDone(v: string | null): void;
  onCancel(): void;
  onOpen(): void;
}) {
  const [v, setV] = useState(value);
  return (
    <div className="db-cell-editor">
      <input
        autoFocus
        className="db-cell-input"
        aria-label="Cell value"
        value={v}
        onChange={(e) => setV(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') onDone(v);
          if (e.key === 'Escape') onCancel();
        }}
        onBlur={() => onDone(v)}
      />
      <button type="button" className="db-cell-null" onMouseDown={(e) => e.preventDefault()} onClick={() => onDone(null)}>
        NULL
      </button>
      <button type="button" className="db-cell-null" onMouseDown={(e) => e.preventDefault()} onClick={onOpen}>
        Open
      </button>
    </div>
  );
}

function NewRows({
  columns,
  widths,
  rows,
  onChange,
  onRemove,
}: {
  columns: string[];
  widths: Record<string, number>;
  rows: Record<string, string | null>[];
  onChange(i: number, column: string, v: string | null): void;
  onRemove(i: number): void;
}) {
  return (
    <div className="db-new-rows" role="group" aria-label="New rows">
      {rows.map((r, i) => (
        <div className="db-grid-row static inserted" key={i}>
          <div className="db-grid-gutter">
            <IconButton label="Remove new row" className="db-row-delete" onClick={() => onRemove(i)}>
              ×
            </IconButton>
          </div>
          {columns.map((c) => (
            <div key={c} className={cx('db-grid-cell', r[c] === undefined && 'unset')} style={{ width: widths[c] ?? 160 }}>
              <input
                className="db-cell-input"
                aria-label={`New ${c}`}
                placeholder="default"
                value={r[c] ?? ''}
                onChange={(e) => onChange(i, c, e.target.value)}
              />
            </div>
          ))}
        </div>
      ))}
    </div>
  );
}

// One table of the structure view: a header row and a row of texts per item; "None" when empty.
function StructTable({ head, rows }: { head: string[]; rows: { key: string; cells: ReactNode[] }[] }) {
  if (rows.length === 0) return <p>None</p>;
  return (
    <table className="db-struct-table">
      <thead>
        <tr>
          {head.map((h) => (
            <th key={h}>{h}</th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map((r) => (
          <tr key={r.key}>
            {r.cells.map((c, i) => (
              <td key={i}>{c}</td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Structure({ info }: { info: DBTableInfo }) {
  const list = (l: string[] | null | undefined) => (l ?? []).join(', ');
  return (
    <div className="db-structure">
      <h3>Columns</h3>
      <StructTable
        head={['Name', 'Type', 'Null', 'Default', 'Key']}
        rows={(info.columns ?? []).map((c) => ({
          key: c.name,
          cells: [
            c.name,
            c.dataType,
            c.nullable ? 'yes' : 'no',
            c.default,
            [c.isPrimaryKey && 'primary', c.autoIncrement && 'auto'].filter(Boolean).join(', '),
          ],
        }))}
      />
      <h3>Primary key</h3>
      <p>{list(info.primaryKey) || 'None'}</p>
      <h3>Indexes</h3>
      <StructTable
        head={['Name', 'Columns', 'Kind']}
        rows={(info.indexes ?? []).map((ix) => ({
          key: ix.name,
          cells: [ix.name, list(ix.columns), ix.primary ? 'primary' : ix.unique ? 'unique' : ''],
        }))}
      />
      <h3>Foreign keys</h3>
      <StructTable
        head={['Name', 'Columns', 'References']}
        rows={(info.foreignKeys ?? []).map((fk) => ({
          key: fk.name,
          cells: [fk.name, list(fk.columns), `${fk.refTable} (${list(fk.refColumns)})`],
        }))}
      />
    </div>
  );
}
