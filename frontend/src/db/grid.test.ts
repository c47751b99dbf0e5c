import { describe, expect, it } from 'vitest';
import {
  addInsert,
  cellText,
  editCount,
  hexDump,
  historyLimit,
  isTabList,
  nextSort,
  numericColumn,
  noEdits,
  prettyJSON,
  pushHistory,
  rowKey,
  setCell,
  setInsertCell,
  toChangeSet,
  toggleDelete,
  usableFilters,
} from './grid';

describe('cells', () => {
  it.each([
    [null, 'NULL'],
    ['', ''],
    ['x', 'x'],
    [{ $bin: true as const, b64: 'AA==', len: 2048 }, 'binary, 2.0 KB'],
    [{ $bin: true as const, b64: 'AA==', len: 1 }, 'binary, 1 byte'],
  ])('%j reads as %s', (c, text) => expect(cellText(c)).toBe(text));

  it('pretty-prints JSON objects and arrays only', () => {
    expect(prettyJSON(' {"a":[1,2]} ')).toBe('{\n  "a": [\n    1,\n    2\n  ]\n}');
    expect(prettyJSON('42')).toBeNull();
    expect(prettyJSON('{broken')).toBeNull();
  });

  it('dumps bytes as hex with offsets', () => {
    expect(hexDump(btoa('\x00\x01\xff'))).toBe('00000000  00 01 ff');
    expect(hexDump(btoa('x'.repeat(20))).split('\n')).toHaveLength(2);
    expect(hexDump('%%%')).toBe('');
  });
});

describe('row keys', () => {
  const cols = ['id', 'name', 'blob'];
  it('finds a row by its key cells', () => {
    expect(rowKey(cols, ['7', 'a', null], ['id'])).toEqual({ id: '7' });
    expect(rowKey(cols, ['7', 'a', null], ['name', 'id'])).toEqual({ name: 'a', id: '7' });
  });
  it('cannot use NULL, binary, cut or missing key cells', () => {
    expect(rowKey(cols, [null, 'a', null], ['id'])).toBeNull();
    expect(rowKey(cols, [{ $bin: true, b64: '', len: 0 }, 'a', null], ['id'])).toBeNull();
    expect(rowKey(cols, ['7', 'a', null], ['id'], (c) => c === 0)).toBeNull();
    expect(rowKey(cols, ['7', 'a', null], ['nope'])).toBeNull();
    expect(rowKey(cols, ['7', 'a', null], [])).toBeNull();
  });
});

describe('edits', () => {
  it('make one change set: changed cells, new rows, deletions; a deleted row drops its changes', () => {
    let e = setCell(noEdits, { id: '1' }, 'name', 'x');
    e = setCell(e, { id: '1' }, 'note', null);
    e = setCell(e, { id: '2' }, 'name', 'y');
    e = toggleDelete(e, { id: '2' });
    e = toggleDelete(e, { id: '3' });
    e = toggleDelete(e, { id: '3' }); // kept after all
    e = addInsert(e);
    e = setInsertCell(e, 0, 'name', 'new');
    e = addInsert(e); // left empty: no statement
    expect(editCount(e)).toBe(5);
    expect(toChangeSet('s', 't', e)).toEqual({
      schema: 's',
      table: 't',
      updates: [{ key: { id: '1' }, set: { name: 'x', note: null } }],
      inserts: [{ name: 'new' }],
      deletes: [{ id: '2' }],
    });
  });
});

describe('the grid around it', () => {
  it('sorts a column ascending, then descending, then not', () => {
    let s = nextSort([], 'a');
    expect(s).toEqual([{ column: 'a', desc: false }]);
    s = nextSort(s, 'a');
    expect(s).toEqual([{ column: 'a', desc: true }]);
    expect(nextSort(s, 'a')).toEqual([]);
    expect(nextSort(s, 'b')).toEqual([{ column: 'b', desc: false }]);
  });

  it('sends only filters that are complete', () => {
    expect(
      usableFilters([
        { column: 'a', op: '=', value: '' },
        { column: 'a', op: 'isNull', value: '' },
        { column: '', op: '=', value: '1' },
        { column: 'b', op: 'contains', value: '50%_off' },
      ]),
    ).toEqual([
      { column: 'a', op: 'isNull', value: '' },
      { column: 'b', op: 'contains', value: '50%_off' },
    ]);
  });

  it('keeps the history newest first, once each, within its limit', () => {
    let h: string[] = [];
    for (let i = 0; i < historyLimit + 5; i++) h = pushHistory(h, `select ${i}`);
    expect(h).toHaveLength(historyLimit);
    h = pushHistory(h, ' select 104 ');
    expect(h[0]).toBe('select 104');
    expect(h.filter((x) => x === 'select 104')).toHaveLength(1);
    expect(pushHistory(h, '   ')).toBe(h);
  });

  it('reads stored tabs only when they have the right shape', () => {
    expect(isTabList([{ kind: 'table', id: 't:a.b', schema: 'a', table: 'b' }, { kind: 'query', id: 'q', title: 'Q', sql: '' }])).toBe(true);
    expect(isTabList([{ kind: 'table', id: 't' }])).toBe(false);
    expect(isTabList({})).toBe(false);
  });
});

describe('numeric columns', () => {
  it.each([
    ['int4', [], true],
    ['BIGINT UNSIGNED', [], true],
    ['numeric(10,2)', [], true],
    ['DOUBLE PRECISION', [], true],
    ['float8', [], true],
    ['interval', ['1 day'], false],
    ['varchar(20)', ['12'], false],
    ['text', [], false],
    [undefined, ['1', '-2.5', null, '3e4'], true],
    ['', ['12', 'twelve'], false],
    [undefined, [null], false],
  ] as [string | undefined, (string | null)[], boolean][])('%s %j', (type, values, numeric) => {
    expect(numericColumn(type, values)).toBe(numeric);
  });
});
