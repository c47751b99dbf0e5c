// The command history of a terminal (Ctrl+R): the commands run in any tab, newest first, searched
// as the user types. Enter types the chosen command into the tab, Ctrl+Enter runs it, Escape
// goes back to the terminal.
import { useEffect, useRef, useState } from 'react';
import { SearchCommandHistory } from '../generated/bindings';
import { historyKey, shortPath, type HistoryEntry } from './termlogic';

const LIMIT = 50;

export function CommandHistory({ onPick, onClose }: { onPick(cmd: string, run: boolean): void; onClose(): void }) {
  const [query, setQuery] = useState('');
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const [at, setAt] = useState(0);
  const list = useRef<HTMLUListElement>(null);

  useEffect(() => {
    let live = true;
    const t = setTimeout(() => {
      SearchCommandHistory(query, LIMIT)
        .then((r) => {
          if (!live) return;
          setEntries(((r as HistoryEntry[] | null) ?? []).filter((e) => e && typeof e.cmd === 'string'));
          setAt(0);
        })
        .catch(() => live && setEntries([]));
    }, 80);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [query]);

  useEffect(() => {
    list.current?.querySelector('[aria-selected="true"]')?.scrollIntoView({ block: 'nearest' });
  }, [at]);

  const shown = entries ?? [];
  return (
    <div className="term-history" role="dialog" aria-label="Command history">
      <input
        autoFocus
        value={query}
        placeholder="Search the command history"
        aria-label="Search the command history"
        role="combobox"
        aria-expanded
        aria-controls="term-history-list"
        aria-activedescendant={shown.length ? `term-history-${at}` : undefined}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={(e) => {
          const k = historyKey(e, at, shown.length);
          if (!k) return;
          e.preventDefault();
          e.stopPropagation();
          if (k.move !== undefined) setAt(k.move);
          else if (k.close) onClose();
          else if (shown[at]) onPick(shown[at].cmd, !!k.run);
        }}
      />
      <ul id="term-history-list" role="listbox" ref={list} aria-label="Commands">
        {shown.map((e, i) => (
          <li
            key={e.cmd}
            id={`term-history-${i}`}
            role="option"
            aria-selected={i === at}
            onMouseDown={(ev) => ev.preventDefault()}
            onClick={() => onPick(e.cmd, false)}
            title={e.cmd}
          >
            <span className="cmd">{e.cmd}</span>
            {e.exitCode !== 0 && <span className="where failed">exit {e.exitCode}</span>}
            <span className="where">{shortPath(e.cwd)}</span>
          </li>
        ))}
      </ul>
      {entries !== null && shown.length === 0 && (
        <div className="none">{query ? 'No command matches.' : 'No commands yet: finished commands of a shell that marks them show here.'}</div>
      )}
      <div className="hint">Enter types it · Ctrl+Enter runs it · Esc closes</div>
    </div>
  );
}
