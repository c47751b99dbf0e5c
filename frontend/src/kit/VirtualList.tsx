// A long list that draws only the rows in view (@tanstack/react-virtual). The list scrolls inside
// its own box, so give it a height (or let a flex parent give it one).
import { useRef, type ReactNode } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { cx } from './controls';

export function VirtualList<T>({ items, rowHeight, render, getKey, className, label, overscan = 8 }: {
  items: T[];
  rowHeight: number; // estimated; rows are measured once drawn
  render(item: T, index: number): ReactNode;
  getKey?(item: T, index: number): string | number;
  className?: string;
  label?: string;
  overscan?: number;
}) {
  const box = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({
    count: items.length,
    getScrollElement: () => box.current,
    estimateSize: () => rowHeight,
    overscan,
    getItemKey: getKey ? (i) => getKey(items[i], i) : undefined,
  });
  return (
    <div ref={box} className={cx('kit-vlist', className)} role="list" aria-label={label}>
      <div style={{ height: v.getTotalSize(), position: 'relative' }}>
        {v.getVirtualItems().map((row) => (
          <div
            key={row.key}
            role="listitem"
            data-index={row.index}
            ref={v.measureElement}
            style={{ position: 'absolute', top: 0, left: 0, width: '100%', transform: `translateY(${row.start}px)` }}
          >
            {render(items[row.index], row.index)}
          </div>
        ))}
      </div>
    </div>
  );
}
