// Keyboard shortcuts of the main window. On this system the command key of the table is Ctrl, and
// a shortcut never fires while the Super (meta) key is held. Inside a terminal, Ctrl with a letter
// or a bracket belongs to the shell (Ctrl+D, Ctrl+W, Ctrl+[ is Escape …), so there the plain
// shortcuts take Shift as well (Ctrl+Shift+K), or Alt and Shift where Ctrl+Shift already means
// the shortcut with Shift (Ctrl+Alt+Shift+D, since Ctrl+Shift+D splits below everywhere).
// Ctrl+Shift+C copies a terminal's selection, so there the output is Ctrl+Alt+Shift+C.
import { ops } from './api';
import { notify } from './notices';
import { getNumber, setNumber } from './prefs';

export type ShortcutId =
  | 'palette'
  | 'new-session'
  | 'split-right'
  | 'split-below'
  | 'prev-pane'
  | 'next-pane'
  | 'zoom'
  | 'close-pane'
  | 'show-session'
  | 'prev-session'
  | 'next-session'
  | 'new-worktree'
  | 'find'
  | 'prompt-up'
  | 'prompt-down'
  | 'copy-output'
  | 'history'
  | 'newline'
  | 'font-up'
  | 'font-down'
  | 'quick-chat'
  | 'settings'
  | 'return-to-main';

interface Chord {
  key: string; // a lower-case letter, a digit, or a name below
  cmd?: boolean; // the command key (Ctrl here)
  shift?: boolean;
  control?: boolean; // the Control key itself, where the table names it (⌃R)
}

export interface Shortcut {
  id: ShortcutId;
  keys: string; // as the table writes it
  label: string;
  chords: Chord[];
  // Keys the terminal view handles itself while it has the focus.
  inTerminalView?: boolean;
}

const digits = '123456789'.split('');

export const shortcuts: Shortcut[] = [
  { id: 'palette', keys: '⌘K', label: 'Search, jump or run', chords: [{ key: 'k', cmd: true }] },
  { id: 'new-session', keys: '⌘T', label: "New session in the current session's folder", chords: [{ key: 't', cmd: true }] },
  { id: 'split-right', keys: '⌘D', label: 'New session in a split to the right', chords: [{ key: 'd', cmd: true }] },
  { id: 'split-below', keys: '⇧⌘D', label: 'New session in a split below', chords: [{ key: 'd', cmd: true, shift: true }] },
  { id: 'prev-pane', keys: '⌘[', label: 'Move between panes', chords: [{ key: '[', cmd: true }] },
  { id: 'next-pane', keys: '⌘]', label: 'Move between panes', chords: [{ key: ']', cmd: true }] },
  { id: 'zoom', keys: '⇧⌘↵', label: 'Zoom the focused pane, and back', chords: [{ key: 'enter', cmd: true, shift: true }] },
  { id: 'close-pane', keys: '⌘W', label: 'Close the focused pane', chords: [{ key: 'w', cmd: true }] },
  {
    id: 'show-session',
    keys: '⌘1 … ⌘9',
    label: 'Show a session by its place in the sidebar (⌘9 is the last)',
    chords: digits.map((d) => ({ key: d, cmd: true })),
  },
  { id: 'prev-session', keys: '⇧⌘[', label: 'Previous or next session', chords: [{ key: '[', cmd: true, shift: true }] },
  { id: 'next-session', keys: '⇧⌘]', label: 'Previous or next session', chords: [{ key: ']', cmd: true, shift: true }] },
  { id: 'new-worktree', keys: '⇧⌘T', label: 'New worktree from the current session, opened at once', chords: [{ key: 't', cmd: true, shift: true }] },
  { id: 'find', keys: '⌘F', label: 'Find in the terminal', chords: [{ key: 'f', cmd: true }], inTerminalView: true },
  { id: 'prompt-up', keys: '⌘↑', label: 'Jump between prompts', chords: [{ key: 'arrowup', cmd: true }], inTerminalView: true },
  { id: 'prompt-down', keys: '⌘↓', label: 'Jump between prompts', chords: [{ key: 'arrowdown', cmd: true }], inTerminalView: true },
  { id: 'copy-output', keys: '⇧⌘C', label: "Copy the last command's output", chords: [{ key: 'c', cmd: true, shift: true }], inTerminalView: true },
  { id: 'history', keys: '⌃R', label: 'Command history: ↵ types it, ⌘↵ runs it', chords: [{ key: 'r', control: true }], inTerminalView: true },
  { id: 'newline', keys: '⇧↵', label: 'A newline instead of running', chords: [{ key: 'enter', shift: true }], inTerminalView: true },
  { id: 'font-up', keys: '⌘+', label: "Terminal font size (the editor's on a page)", chords: [{ key: '+', cmd: true }] },
  { id: 'font-down', keys: '⌘−', label: "Terminal font size (the editor's on a page)", chords: [{ key: '-', cmd: true }] },
  { id: 'quick-chat', keys: '⌘↵', label: 'Quick chat', chords: [{ key: 'enter', cmd: true }], inTerminalView: true },
  { id: 'settings', keys: '⌘,', label: 'Settings', chords: [{ key: ',', cmd: true }] },
  { id: 'return-to-main', keys: '⇧⌘M', label: 'Back to the main window', chords: [{ key: 'm', cmd: true, shift: true }] },
];

export interface KeyLike {
  key: string;
  code?: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

// The key as the table names it, whatever Shift made of it on this layout.
export function keyName(e: KeyLike): string {
  const code = e.code ?? '';
  if (/^Key[A-Z]$/.test(code)) return code.slice(3).toLowerCase();
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  switch (code) {
    case 'BracketLeft':
      return '[';
    case 'BracketRight':
      return ']';
    case 'Equal':
    case 'NumpadAdd':
      return '+';
    case 'Minus':
    case 'NumpadSubtract':
      return '-';
    case 'Comma':
      return ',';
    case 'Enter':
    case 'NumpadEnter':
      return 'enter';
  }
  const k = e.key.toLowerCase();
  if (k === '=') return '+';
  if (k === '{') return '[';
  if (k === '}') return ']';
  return k;
}

// Keys whose Ctrl chord is a control character of the shell.
const terminalOwned = (key: string) => /^[a-z]$/.test(key) || key === '[' || key === ']';

// Keys whose plain shortcut and Shift shortcut are both in the table.
const withShift = new Set(shortcuts.flatMap((s) => s.chords.filter((c) => c.cmd && c.shift).map((c) => c.key)));

function matches(c: Chord, e: KeyLike, key: string, inTerminal: boolean): boolean {
  if (c.key !== key) return false;
  if (c.control) return e.ctrlKey && !e.shiftKey && !e.altKey;
  if (!c.cmd) return !e.ctrlKey && !e.altKey && e.shiftKey === !!c.shift;
  if (!e.ctrlKey) return false;
  if (inTerminal && terminalOwned(key)) {
    if (key === 'c') return e.shiftKey && e.altKey === !!c.shift; // Ctrl+Shift+C copies the selection
    if (c.shift) return e.shiftKey && !e.altKey; // the same chord as on a page
    // ⌘X → Ctrl+Shift+X, or Ctrl+Alt+Shift+X where Ctrl+Shift+X is taken
    return e.shiftKey && e.altKey === withShift.has(key);
  }
  if (key === '+' || key === '-') return !e.altKey; // Shift may be needed to type "+"
  return !e.altKey && e.shiftKey === !!c.shift;
}

// How a shortcut's keys read inside a terminal, where that differs from a page; else ''.
export function terminalKeys(s: Shortcut): string {
  const c = s.chords[0];
  if (!c.cmd || s.id === 'show-session' || !terminalOwned(c.key)) return '';
  const name = c.key.length === 1 ? c.key.toUpperCase() : c.key;
  if (c.key === 'c') return c.shift ? `Ctrl+Alt+Shift+${name}` : '';
  if (c.shift) return '';
  return withShift.has(c.key) ? `Ctrl+Alt+Shift+${name}` : `Ctrl+Shift+${name}`;
}

export interface Match {
  id: ShortcutId;
  index?: number; // ⌘1 … ⌘9: 1 to 9
}

// The shortcut a key press means, or null. inTerminal: the focus is in a terminal.
export function matchShortcut(e: KeyLike, inTerminal: boolean): Match | null {
  if (e.metaKey) return null;
  const key = keyName(e);
  for (const s of shortcuts) {
    for (const c of s.chords) {
      if (!matches(c, e, key, inTerminal)) continue;
      return s.id === 'show-session' ? { id: s.id, index: Number(key) } : { id: s.id };
    }
  }
  return null;
}

// The key names on this system, for menus and the shortcut list.
export function linuxKeys(keys: string): string {
  return keys.replaceAll('⇧⌘', 'Ctrl+Shift+').replaceAll('⌘', 'Ctrl+').replaceAll('⌃', 'Ctrl+').replaceAll('⇧', 'Shift+');
}

// ⌘+ and ⌘−: the terminal's font in a focused terminal, the editor's on a page; answers the size.
export function stepFont(inTerminal: boolean, delta: number): number {
  const name = inTerminal ? 'termFont' : 'editorFont';
  return setNumber(name, getNumber(name) + delta);
}

// ⌘1 … ⌘9: the place in the sidebar's session order; ⌘9 is the last.
export function sessionAt<T>(sessions: T[], index: number): T | undefined {
  if (sessions.length === 0) return undefined;
  return index >= 9 ? sessions[sessions.length - 1] : sessions[index - 1];
}

// ⌘↵: the chat window, opened or brought forward.
export function openQuickChat(): void {
  void ops.OpenChatWindow?.().catch((e: unknown) => notify(e instanceof Error ? e.message : String(e)));
}
