// The command history of a terminal (Ctrl+R): the commands run in any tab, newest first, searched
// as the user types. Enter types the chosen command into the tab, Ctrl+Enter runs it, Escape
// goes back to the terminal.
import { useEffect, useState } from 'react';
import { Command } from 'cmdk';
import { SearchCommandHistory } from '../generated/bindings';
import { Dialog, Kbd } from '../kit';
import { shortPath, type HistoryEntry } from './termlogic';

const LIMIT = 50;
const TITLE = 'Command history';

export function CommandHistory({ onPick, onClose }: { onPick(cmd: string, run: boolean): void; onClose(): void }) {
  const [query, setQuery] = useState('');
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const [selected, setSelected] = useState('0');

  useEffect(() => {
    let live = true;
    const t = setTimeout(() => {
      SearchCommandHistory(query, LIMIT)
        .then((r) => {
          if (!live) return;
          setEntries(((r as HistoryEntry[] | null) ?? []).filter((e) => e && typeof e.cmd === 'string'));
          setSelected('0');
        })
        .catch(() => live && setEntries([]));
    }, 80);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [query]);

  const shown = entries ?? [];
  return (
    <Dialog open onClose={onClose} title={<span className="kit-visually-hidden">{TITLE}</span>} width="medium" className="kit-palette term-history">
      <Command
        label={TITLE}
        shouldFilter={false}
        loop
        value={selected}
        onValueChange={setSelected}
        onKeyDown={(e) => {
          // Ctrl+Enter runs the command; a plain Enter is the list's own (it types it).
          if (e.key !== 'Enter' || !e.ctrlKey) return;
          e.preventDefault();
          const it = shown[Number(selected)];
          if (it) onPick(it.cmd, true);
        }}
      >
        <Command.Input
          className="kit-input w-full kit-palette-input"
          placeholder="Search the command history"
          aria-label="Search the command history"
          value={query}
          onValueChange={setQuery}
        />
        <Command.List className="kit-palette-list" label="Commands">
          {entries !== null && (
            <Command.Empty className="kit-palette-empty">
              {query ? 'No command matches.' : 'No commands yet: the finished commands of a shell that marks them show here.'}
            </Command.Empty>
          )}
          {shown.map((e, i) => (
            <Command.Item key={e.cmd} value={String(i)} className="kit-palette-item" onSelect={() => onPick(e.cmd, false)}>
              <span className="kit-palette-label cmd">{e.cmd}</span>
              <span className="kit-palette-hint">
                {/* the hint is cut from the left (right to left); the path itself reads left to right */}
                <bdi>{(e.exitCode !== 0 ? `exit ${e.exitCode} · ` : '') + shortPath(e.cwd)}</bdi>
              </span>
            </Command.Item>
          ))}
        </Command.List>
      </Command>
      <p className="kit-palette-empty">
        <Kbd>Enter</Kbd> types it · <Kbd>Ctrl+Enter</Kbd> runs it · <Kbd>Esc</Kbd> closes
      </p>
    </Dialog>
  );
}
