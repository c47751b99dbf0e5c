// The command palette: a search field over a list of things to jump to or run (cmdk inside the
// kit's dialog, so it traps the focus, closes on Escape and hands the focus back).
import { useState } from 'react';
import { Command } from 'cmdk';
import { Dialog } from './overlays';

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

const MAX_SHOWN = 50;

export function CommandPalette({ open, items, onClose, placeholder, onCloseFocus }: {
  open: boolean;
  items: PaletteItem[];
  onClose(): void;
  placeholder: string;
  // Where the focus goes afterwards (the default is back to where it was).
  onCloseFocus?(e: Event): void;
}) {
  const [query, setQuery] = useState('');
  const shown = filterItems(items, query).slice(0, MAX_SHOWN);
  const key = (i: number) => String(i);
  const [selected, setSelected] = useState(key(0));
  const pick = (it: PaletteItem) => {
    onClose();
    setQuery('');
    it.run();
  };
  return (
    <Dialog
      open={open}
      onClose={() => {
        setQuery('');
        onClose();
      }}
      title={<span className="kit-visually-hidden">{placeholder}</span>}
      width="medium"
      className="kit-palette"
      onCloseFocus={onCloseFocus}
    >
      <Command label={placeholder} shouldFilter={false} loop value={selected} onValueChange={setSelected}>
        <Command.Input
          className="kit-input w-full kit-palette-input"
          placeholder={placeholder}
          aria-label={placeholder}
          value={query}
          onValueChange={(q) => {
            setQuery(q);
            setSelected(key(0));
          }}
        />
        <Command.List className="kit-palette-list" label={placeholder}>
          <Command.Empty className="kit-palette-empty">Nothing matches.</Command.Empty>
          {shown.map((it, i) => (
            <Command.Item key={key(i) + it.label} value={key(i)} className="kit-palette-item" onSelect={() => pick(it)}>
              <span className="kit-palette-label">{it.label}</span>
              {/* cut at its start (the end of a path is what tells paths apart), its characters in their own order */}
              {it.hint && (
                <span className="kit-palette-hint" title={it.hint}>
                  <bdi dir="ltr">{it.hint}</bdi>
                </span>
              )}
            </Command.Item>
          ))}
        </Command.List>
      </Command>
    </Dialog>
  );
}
