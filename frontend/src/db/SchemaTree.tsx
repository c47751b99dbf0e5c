// The schema tree of a database window: schemas, each opened to its tables and views (fetched
// when it opens, with the engine's row estimate), a filter, and bookkeeping tables behind a switch.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { errorText, ops, type DBObject, type DBSchema } from '../api';
import { IconButton, Switch, TextField, VirtualList } from '../kit';

type Row =
  | { kind: 'schema'; name: string; open: boolean; count: number | null }
  | { kind: 'object'; obj: DBObject }
  | { kind: 'note'; schema: string; text: string };

function rowsText(n: number): string {
  if (n < 0) return '';
  if (n < 1000) return String(n);
  if (n < 1e6) return `${Math.round(n / 100) / 10}k`;
  return `${Math.round(n / 1e5) / 10}M`;
}

export function SchemaTree({
  sessionId,
  schemas,
  start,
  onOpen,
}: {
  sessionId: string;
  schemas: DBSchema[];
  start: string;
  onOpen(schema: string, table: string): void;
}) {
  const [open, setOpen] = useState<Set<string>>(() => new Set(start ? [start] : []));
  const [objects, setObjects] = useState<Record<string, DBObject[] | { error: string } | 'loading'>>({});
  const [filter, setFilter] = useState('');
  const [internal, setInternal] = useState(false);

  const load = useCallback(
    (schema: string) => {
      setObjects((o) => ({ ...o, [schema]: 'loading' }));
      ops.DBListObjects?.(sessionId, schema).then(
        (list) => setObjects((o) => ({ ...o, [schema]: list ?? [] })),
        (e) => setObjects((o) => ({ ...o, [schema]: { error: errorText(e) } })),
      );
    },
    [sessionId],
  );

  useEffect(() => {
    for (const s of open) if (!objects[s]) load(s);
  }, [open, objects, load]);

  const toggle = (name: string) =>
    setOpen((o) => {
      const n = new Set(o);
      if (n.has(name)) n.delete(name);
      else n.add(name);
      return n;
    });

  const hasInternal = Object.values(objects).some((l) => Array.isArray(l) && l.some((o) => o.internal));
  const rows = useMemo(() => {
    const f = filter.trim().toLowerCase();
    const out: Row[] = [];
    for (const s of schemas) {
      const list = objects[s.name];
      const isOpen = open.has(s.name);
      const shown = Array.isArray(list)
        ? list.filter(
            (o) =>
              (internal || !o.internal) &&
              (!f || o.name.toLowerCase().includes(f) || (o.label ?? '').toLowerCase().includes(f)),
          )
        : null;
      out.push({ kind: 'schema', name: s.name, open: isOpen, count: shown ? shown.length : null });
      if (!isOpen) continue;
      if (list === 'loading' || list === undefined) out.push({ kind: 'note', schema: s.name, text: 'Loading…' });
      else if (!Array.isArray(list)) out.push({ kind: 'note', schema: s.name, text: list.error });
      else if (shown && shown.length === 0)
        out.push({ kind: 'note', schema: s.name, text: f ? 'Nothing matches the filter.' : 'No tables or views.' });
      else for (const o of shown ?? []) out.push({ kind: 'object', obj: o });
    }
    return out;
  }, [schemas, objects, open, filter, internal]);

  return (
    <div className="db-tree">
      <div className="db-tree-tools">
        <div className="db-tree-search">
          <TextField width="full" aria-label="Filter tables" placeholder="Filter tables" value={filter} onChange={(e) => setFilter(e.target.value)} />
          {/* Forgets the lists read so far: the open schemas read theirs again. */}
          <IconButton label="Refresh tables" onClick={() => setObjects({})}>
            ↻
          </IconButton>
        </div>
        {hasInternal && <Switch label="Show internal tables" checked={internal} onChange={setInternal} />}
      </div>
      <VirtualList
        className="db-tree-list"
        label="Tables and views"
        items={rows}
        rowHeight={28}
        getKey={(r) => (r.kind === 'schema' ? 's:' + r.name : r.kind === 'note' ? 'n:' + r.schema : `o:${r.obj.schema}.${r.obj.name}`)}
        render={(r) => {
          if (r.kind === 'schema')
            return (
              <button type="button" className="db-tree-schema" aria-expanded={r.open} onClick={() => toggle(r.name)}>
                <span aria-hidden="true">{r.open ? '▾' : '▸'}</span> {r.name}
                {r.count !== null && <span className="db-tree-count">{r.count}</span>}
              </button>
            );
          if (r.kind === 'note') return <div className="db-tree-note">{r.text}</div>;
          const o = r.obj;
          return (
            <button
              type="button"
              className="db-tree-obj"
              onClick={() => onOpen(o.schema, o.name)}
              title={o.label ? `${o.label} (${o.name})` : o.name}
            >
              <span className="db-tree-kind" aria-label={o.type === 'view' ? 'view' : 'table'}>
                {o.type === 'view' ? 'V' : 'T'}
              </span>
              <span className="db-tree-name">{o.label || o.name}</span>
              {o.label && <span className="db-tree-sub">{o.name}</span>}
              <span className="db-tree-count">{rowsText(o.approxRows)}</span>
            </button>
          );
        }}
      />
    </div>
  );
}
