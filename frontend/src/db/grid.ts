// What the database window's grid knows without the screen: how cells read, the filter
// operators, the pending edits of one table and the change set they make, the tabs and the
// query history kept per connection.
import type { DBCell, DBChangeSet, DBFilter } from '../api';

export const filterOps: { value: string; label: string; noValue?: boolean }[] = [
  { value: '=', label: '=' },
  { value: '!=', label: '≠' },
  { value: '<', label: '<' },
  { value: '<=', label: '≤' },
  { value: '>', label: '>' },
  { value: '>=', label: '≥' },
  { value: 'contains', label: 'contains' },
  { value: 'beginsWith', label: 'begins with' },
  { value: 'endsWith', label: 'ends with' },
  { value: 'like', label: 'LIKE' },
  { value: 'notlike', label: 'NOT LIKE' },
  { value: 'isNull', label: 'is NULL', noValue: true },
  { value: 'isNotNull', label: 'is not NULL', noValue: true },
];

export const needsValue = (op: string) => !filterOps.find((o) => o.value === op)?.noValue;

// The filters that can be sent: a column chosen, and a value where the operator takes one.
export function usableFilters(filters: DBFilter[]): DBFilter[] {
  return filters.filter((f) => f.column !== '' && (!needsValue(f.op) || f.value !== ''));
}

export const isBinary = (c: DBCell): c is { $bin: true; b64: string; len: number } =>
  c !== null && typeof c === 'object' && c.$bin === true;

export function byteCount(n: number): string {
  if (n < 1024) return `${n} byte${n === 1 ? '' : 's'}`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

// How a cell reads in the grid. NULL is told apart from an empty text by the grid's styling.
export function cellText(c: DBCell | undefined): string {
  if (c === null || c === undefined) return 'NULL';
  if (isBinary(c)) return `binary, ${byteCount(c.len)}`;
  return c;
}

// A column of numbers reads right-aligned: by its type when the driver names one, else when every
// value it holds (NULLs aside) is a number.
const numericType = /^(tiny|small|medium|big)?int(eger)?\d*\b|^(u?int\d+|serial|bigserial|smallserial|numeric|decimal|number|real|double|float\d*|money|dec)\b/i;
const numberText = /^[-+]?(\d+\.?\d*|\.\d+)(e[-+]?\d+)?$/i;

export function numericColumn(type: string | undefined, values: DBCell[]): boolean {
  if (type) return numericType.test(type.trim());
  let any = false;
  for (const v of values) {
    if (v === null) continue;
    if (typeof v !== 'string' || !numberText.test(v)) return false;
    any = true;
  }
  return any;
}

// Hex of base64 bytes, 16 a line with the offset, at most `max` bytes.
export function hexDump(b64: string, max = 4096): string {
  let bin: string;
  try {
    bin = atob(b64);
  } catch {
    return '';
  }
  const n = Math.min(bin.length, max);
  const lines: string[] = [];
  for (let at = 0; at < n; at += 16) {
    const bytes: string[] = [];
    for (let i = at; i < Math.min(at + 16, n); i++) bytes.push(bin.charCodeAt(i).toString(16).padStart(2, '0'));
    lines.push(at.toString(16).padStart(8, '0') + '  ' + bytes.join(' '));
  }
  return lines.join('\n');
}

// The text pretty-printed when it is a JSON object or array; null otherwise.
export function prettyJSON(text: string): string | null {
  const t = text.trim();
  if (!(t.startsWith('{') || t.startsWith('['))) return null;
  try {
    return JSON.stringify(JSON.parse(t), null, 2);
  } catch {
    return null;
  }
}

// The key of a row as the back end finds it again; null when a key cell cannot serve (NULL,
// binary, or cut).
export function rowKey(
  columns: string[],
  row: DBCell[],
  keyColumns: string[],
  cut?: (col: number) => boolean,
): Record<string, string> | null {
  if (keyColumns.length === 0) return null;
  const key: Record<string, string> = {};
  for (const k of keyColumns) {
    const i = columns.indexOf(k);
    if (i < 0) return null;
    const c = row[i];
    if (c === null || typeof c !== 'string' || cut?.(i)) return null;
    key[k] = c;
  }
  return key;
}

export const keyId = (key: Record<string, string>) =>
  JSON.stringify(Object.keys(key).sort().map((k) => [k, key[k]]));

// Pending edits of one table: changed cells and deletions by row key, and new rows.
export interface Edits {
  updates: Record<string, { key: Record<string, string>; set: Record<string, string | null> }>;
  inserts: Record<string, string | null>[];
  deletes: Record<string, Record<string, string>>;
}

export const noEdits: Edits = { updates: {}, inserts: [], deletes: {} };

export function editCount(e: Edits): number {
  return Object.keys(e.updates).length + e.inserts.length + Object.keys(e.deletes).length;
}

export function setCell(e: Edits, key: Record<string, string>, column: string, value: string | null): Edits {
  const id = keyId(key);
  const prev = e.updates[id];
  return { ...e, updates: { ...e.updates, [id]: { key, set: { ...(prev?.set ?? {}), [column]: value } } } };
}

export function toggleDelete(e: Edits, key: Record<string, string>): Edits {
  const id = keyId(key);
  const deletes = { ...e.deletes };
  if (deletes[id]) delete deletes[id];
  else deletes[id] = key;
  return { ...e, deletes };
}

export function addInsert(e: Edits): Edits {
  return { ...e, inserts: [...e.inserts, {}] };
}

export function setInsertCell(e: Edits, index: number, column: string, value: string | null): Edits {
  return { ...e, inserts: e.inserts.map((r, i) => (i === index ? { ...r, [column]: value } : r)) };
}

export function removeInsert(e: Edits, index: number): Edits {
  return { ...e, inserts: e.inserts.filter((_, i) => i !== index) };
}

// The change set of the edits; a row that is deleted drops its changed cells.
export function toChangeSet(schema: string, table: string, e: Edits): DBChangeSet {
  return {
    schema,
    table,
    updates: Object.entries(e.updates)
      .filter(([id]) => !e.deletes[id])
      .map(([, u]) => u),
    inserts: e.inserts.filter((r) => Object.keys(r).length > 0),
    deletes: Object.values(e.deletes),
  };
}

// ---- tabs and history, kept per connection ----

export type DBTab =
  | { kind: 'table'; id: string; schema: string; table: string }
  | { kind: 'query'; id: string; title: string; sql: string };

export const tableTabId = (schema: string, table: string) => `t:${schema}.${table}`;

export function isTabList(v: unknown): v is DBTab[] {
  return (
    Array.isArray(v) &&
    v.every(
      (t) =>
        t &&
        typeof t === 'object' &&
        typeof t.id === 'string' &&
        ((t.kind === 'table' && typeof t.schema === 'string' && typeof t.table === 'string') ||
          (t.kind === 'query' && typeof t.title === 'string' && typeof t.sql === 'string')),
    )
  );
}

export const historyLimit = 100;

// The statement first, once; at most historyLimit entries.
export function pushHistory(list: string[], sql: string): string[] {
  const t = sql.trim();
  if (!t) return list;
  return [t, ...list.filter((s) => s !== t)].slice(0, historyLimit);
}

// The next sort of a column clicked in the header: ascending, descending, none.
export function nextSort(
  sort: { column: string; desc: boolean }[],
  column: string,
): { column: string; desc: boolean }[] {
  const cur = sort.find((s) => s.column === column);
  if (!cur) return [{ column, desc: false }];
  if (!cur.desc) return [{ column, desc: true }];
  return [];
}
