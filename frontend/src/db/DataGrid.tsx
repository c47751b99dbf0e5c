// A grid of result rows: only the rows in view are drawn; headers sort and resize; NULL, cut and
// binary cells are marked. Cells are always text, never markup.
import { useMemo, useRef, type ReactNode } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import type { DBCell } from '../api';
import { cellText, isBinary, numericColumn } from './grid';

export const rowHeight = 28;
const defaultWidth = 160;
const minWidth = 48;

export interface GridProps {
  columns: string[];
  types?: string[];
  rows: DBCell[][];
  label: string;
  cut?: Set<string>; // "row:col"
  widths?: Record<string, number>;
  onResize?(column: string, width: number): void;
  sort?: { column: string; desc: boolean }[];
  onSort?(column: string): void;
  // The value to show in place of the loaded one (pending edits), or undefined.
  shown?(row: number, col: number): DBCell | undefined;
  cellClass?(row: number, col: number): string;
  rowClass?(row: number): string;
  gutter?(row: number): ReactNode;
  onCellOpen?(row: number, col: number): void;
  editing?: { row: number; col: number; render(): ReactNode } | null;
  footer?: ReactNode; // drawn after the rows (new rows being added)
}

export function DataGrid(p: GridProps) {
  const box = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({
    count: p.rows.length,
    getScrollElement: () => box.current,
    estimateSize: () => rowHeight,
    overscan: 12,
  });
  const numeric = useMemo(
    () => p.columns.map((_, ci) => numericColumn(p.types?.[ci], p.rows.map((r) => r[ci]))),
    [p.columns, p.types, p.rows],
  );
  const width = (c: string) => p.widths?.[c] ?? defaultWidth;
  const gutter = p.gutter ? 36 : 0;
  const total = gutter + p.columns.reduce((n, c) => n + width(c), 0);

  const startResize = (column: string, e: React.PointerEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const x0 = e.clientX;
    const w0 = width(column);
    const move = (m: PointerEvent) => p.onResize?.(column, Math.max(minWidth, Math.round(w0 + m.clientX - x0)));
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  return (
    <div className="db-grid" ref={box} role="grid" aria-label={p.label} aria-rowcount={p.rows.length + 1}>
      <div className="db-grid-inner" style={{ width: total }}>
        <div className="db-grid-head" role="row">
          {p.gutter && <div className="db-grid-gutter" role="columnheader" aria-label="Row actions" />}
          {p.columns.map((c, i) => {
            const s = p.sort?.find((x) => x.column === c);
            return (
              <div
                key={c + i}
                className="db-grid-hcell"
                role="columnheader"
                style={{ width: width(c) }}
                aria-sort={s ? (s.desc ? 'descending' : 'ascending') : 'none'}
              >
                {p.onSort ? (
                  <button type="button" className="db-grid-sort" onClick={() => p.onSort?.(c)} title={p.types?.[i] || undefined}>
                    <span className="db-grid-hname">{c}</span>
                    {s && <span aria-hidden="true">{s.desc ? ' ↓' : ' ↑'}</span>}
                  </button>
                ) : (
                  <span className="db-grid-hname" title={p.types?.[i] || undefined}>
                    {c}
                  </span>
                )}
                {p.onResize && (
                  <span
                    className="db-grid-resize"
                    role="separator"
                    aria-orientation="vertical"
                    aria-label={`Resize ${c}`}
                    onPointerDown={(e) => startResize(c, e)}
                  />
                )}
              </div>
            );
          })}
        </div>
        <div style={{ height: v.getTotalSize(), position: 'relative' }}>
          {v.getVirtualItems().map((vr) => {
            const r = vr.index;
            const row = p.rows[r];
            return (
              <div
                key={vr.key}
                role="row"
                aria-rowindex={r + 2}
                className={'db-grid-row ' + (p.rowClass?.(r) ?? '')}
                style={{ transform: `translateY(${vr.start}px)`, height: rowHeight }}
              >
                {p.gutter && <div className="db-grid-gutter">{p.gutter(r)}</div>}
                {p.columns.map((c, ci) => {
                  if (p.editing && p.editing.row === r && p.editing.col === ci)
                    return (
                      <div key={ci} className="db-grid-cell editing" role="gridcell" style={{ width: width(c) }}>
                        {p.editing.render()}
                      </div>
                    );
                  const shown = p.shown?.(r, ci);
                  const cell = shown !== undefined ? shown : row[ci];
                  const cut = shown === undefined && p.cut?.has(`${r}:${ci}`);
                  const cls =
                    (cell === null ? ' null' : isBinary(cell) ? ' binary' : '') +
                    (cut ? ' cut' : '') +
                    (numeric[ci] ? ' numeric' : '') +
                    ' ' +
                    (p.cellClass?.(r, ci) ?? '');
                  return (
                    <div
                      key={ci}
                      role="gridcell"
                      className={'db-grid-cell' + cls}
                      style={{ width: width(c) }}
                      onDoubleClick={() => p.onCellOpen?.(r, ci)}
                      title={cut ? 'Cut short: open the cell to see all of it' : undefined}
                    >
                      {cellText(cell)}
                    </div>
                  );
                })}
              </div>
            );
          })}
        </div>
        {p.footer}
      </div>
    </div>
  );
}
