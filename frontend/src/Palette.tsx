// "Search, jump or run": a filtered list of sessions, pages and actions.
import { useState } from 'react';

export interface PaletteItem {
  label: string;
  hint?: string;
  run(): void;
}

// Items whose label or hint holds every word of the query, in their own order.
export function filterItems(items: PaletteItem[], query: string): PaletteItem[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  return items.filter((it) => {
    const text = `${it.label} ${it.hint ?? ''}`.toLowerCase();
    return words.every((w) => text.includes(w));
  });
}

export function Palette({ items, close }: { items: PaletteItem[]; close(): void }) {
  const [query, setQuery] = useState('');
  const [index, setIndex] = useState(0);
  const shown = filterItems(items, query).slice(0, 50);
  const pick = (it?: PaletteItem) => {
    if (!it) return;
    close();
    it.run();
  };
  return (
    <div className="menu-backdrop" onClick={close}>
      <div className="palette" onClick={(e) => e.stopPropagation()}>
        <input
          autoFocus
          placeholder="Search, jump or run"
          value={query}
          onChange={(e) => {
            setQuery(e.target.value);
            setIndex(0);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Escape') close();
            else if (e.key === 'ArrowDown') setIndex((i) => Math.min(i + 1, shown.length - 1));
            else if (e.key === 'ArrowUp') setIndex((i) => Math.max(i - 1, 0));
            else if (e.key === 'Enter') pick(shown[index]);
            else return;
            e.preventDefault();
          }}
        />
        <ul>
          {shown.map((it, i) => (
            <li key={i} className={i === index ? 'active' : ''} onMouseEnter={() => setIndex(i)} onClick={() => pick(it)}>
              <span>{it.label}</span>
              {it.hint && <span className="muted">{it.hint}</span>}
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
