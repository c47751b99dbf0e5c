// The terminal view's rules that need no emulator: stream frames, pastes, durations, command
// blocks from the shell's marks, links, keys and the git-state requests.

import { getNumber, textPrefs } from '../prefs';

export const FRAME_SNAPSHOT = 0;
export const FRAME_LIVE = 1;
export const FRAME_ERROR = 2;

export interface TermFrame {
  kind: number;
  id: string;
  end: number; // offset just after the payload's last byte
  payload: Uint8Array;
}

export function decodeFrame(b: Uint8Array): TermFrame | null {
  if (b.length < 2 || b[1] === 0) return null;
  const len = b[1];
  if (b.length < 10 + len) return null;
  const id = new TextDecoder().decode(b.subarray(2, 2 + len));
  let end = 0;
  for (let i = 0; i < 8; i++) end = end * 256 + b[2 + len + i];
  return { kind: b[0], id, end, payload: b.subarray(10 + len) };
}

// The bytes of a frame beyond what the tab already shows (`have` is its end offset, -1 for none).
export function newBytes(f: TermFrame, have: number): Uint8Array {
  if (f.end <= have) return new Uint8Array(0);
  const start = f.end - f.payload.length;
  return have > start ? f.payload.subarray(have - start) : f.payload;
}

export function reconnectDelay(attempts: number): number {
  return Math.min(5000, 250 * 2 ** attempts);
}

// Pastes: the question to ask before sending, or null to send at once.
export function pasteQuestion(data: string, askSetting: string | null): { title: string; preview: string[] } | null {
  const text = data.replaceAll('\x1b[200~', '').replaceAll('\x1b[201~', '');
  if (askSetting === '0' || text.length <= 1 || !/[\r\n]/.test(text)) return null;
  const parts = text.split(/\r\n|\r|\n/);
  const preview = parts.slice(0, 10);
  if (parts.length > 10) preview.push('…');
  return { title: `Paste ${parts.length} lines?`, preview };
}

export function durationLabel(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)}ms`;
  if (ms < 59950) return `${(ms / 1000).toFixed(1)}s`;
  // Whole seconds first, so 119.6 s reads "2m 0s" rather than "1m 60s".
  const secs = Math.round(ms / 1000);
  return `${Math.floor(secs / 60)}m ${secs % 60}s`;
}

export const LONG_RUN_MS = 12000;

export function finishedTitle(ms: number, exitCode: number): string {
  return `Finished after ${durationLabel(ms)}` + (exitCode !== 0 ? ` (exit ${exitCode})` : '');
}

// What a finished run asks of the page: the attention mark and a desktop notification.
export function finishNotice(
  durationMs: number,
  exitCode: number,
  command: string,
  tabTitle: string,
  shown: boolean,
  pageHidden: boolean,
): { attention: boolean; notify: { title: string; body: string } | null } {
  if (durationMs < LONG_RUN_MS || (shown && !pageHidden)) return { attention: false, notify: null };
  return {
    attention: true,
    notify: pageHidden ? { title: finishedTitle(durationMs, exitCode), body: command || tabTitle } : null,
  };
}

// A place in the scroll-back that moves with it (the emulator's marker); line is -1 once trimmed.
export interface Mark {
  readonly line: number;
  readonly isDisposed?: boolean;
  dispose(): void;
}

export interface Block<M extends Mark = Mark> {
  command: string;
  exitCode: number;
  durationMs: number;
  folder: string;
  branch: string;
  added: number;
  deleted: number;
  prompt: M | null;
  start: M;
  end: M;
}

interface RunStart<M extends Mark> {
  command: string;
  startedAt: number;
  start: M;
  prompt: M | null;
  folder: string;
  branch: string;
  added: number;
  deleted: number;
}

export const MAX_PROMPTS = 400;
export const MAX_BLOCKS = 200;

// Git state of a folder as the view last read it.
export interface GitState {
  isRepo: boolean;
  branch: string;
  dirty: number;
  added: number;
  deleted: number;
  ahead: number;
  behind: number;
}

export const NO_GIT: GitState = { isRepo: false, branch: '', dirty: 0, added: 0, deleted: 0, ahead: 0, behind: 0 };

// What the shell's marks tell the view about one tab.
export class ShellMarks<M extends Mark = Mark> {
  prompts: M[] = [];
  blocks: Block<M>[] = [];
  pending = '';
  running: RunStart<M> | null = null;
  lastRun: { command: string; exitCode: number; durationMs: number } | null = null;
  folder: string;
  git: GitState = NO_GIT;

  constructor(folder: string) {
    this.folder = folder;
  }

  // OSC 7: file://host/path. True when the folder changed.
  cwd(uri: string): boolean {
    if (!uri.startsWith('file://')) return false;
    const rest = uri.slice(7);
    const slash = rest.indexOf('/');
    if (slash < 0) return false;
    let folder: string;
    try {
      folder = decodeURIComponent(rest.slice(slash));
    } catch {
      return false;
    }
    if (folder === this.folder) return false;
    this.folder = folder;
    return true;
  }

  // OSC 633 "E;<command line>".
  commandLine(text: string) {
    this.pending = text;
  }

  // OSC 133 "A".
  prompt(mark: M) {
    this.prompts.push(mark);
    if (this.prompts.length > MAX_PROMPTS) this.prompts.shift()!.dispose();
  }

  get currentPrompt(): M | null {
    return this.prompts.length ? this.prompts[this.prompts.length - 1] : null;
  }

  // OSC 133 "C".
  start(mark: M, now: number) {
    this.running?.start.dispose();
    this.running = {
      command: this.pending,
      startedAt: now,
      start: mark,
      prompt: this.currentPrompt,
      folder: this.folder,
      branch: this.git.isRepo ? this.git.branch : '',
      added: this.git.added,
      deleted: this.git.deleted,
    };
    this.pending = '';
  }

  // OSC 133 "D;<code>": the finished run, or null when none was running. `end` is made only
  // when a run is finishing.
  finish(arg: string, end: () => M, now: number) {
    const run = this.running;
    if (!run) return null;
    this.running = null;
    const code = /^-?\d+$/.test(arg.trim()) ? Number.parseInt(arg, 10) : 0;
    const durationMs = now - run.startedAt;
    this.lastRun = { command: run.command, exitCode: code, durationMs };
    const endMark = end();
    if (!run.start.isDisposed && run.start.line >= 0 && !endMark.isDisposed && endMark.line >= 0) {
      this.blocks.push({ ...run, exitCode: code, durationMs, end: endMark });
      if (this.blocks.length > MAX_BLOCKS) {
        const gone = this.blocks.shift()!;
        gone.start.dispose();
        gone.end.dispose();
      }
    } else {
      run.start.dispose();
      endMark.dispose();
    }
    return this.lastRun;
  }
}

// OSC 133 payloads: "A", "C", "D" or "D;<code>"; anything else is not ours.
export function parse133(data: string): { op: 'A' | 'C' | 'D'; arg: string } | null {
  const op = data.charAt(0);
  if (op !== 'A' && op !== 'C' && op !== 'D') return null;
  if (data.length > 1 && data.charAt(1) !== ';') return null;
  const arg = data.slice(2).split(';')[0];
  return { op, arg };
}

export function blockHeader(b: Pick<Block, 'folder' | 'branch' | 'exitCode' | 'added' | 'deleted' | 'durationMs'>): string {
  return (
    shortPath(b.folder) +
    (b.branch ? ` git:(${b.branch})` : '') +
    ` ${b.exitCode} • +${b.added} -${b.deleted} (${durationLabel(b.durationMs)})`
  );
}

// A block's output: its lines with trailing empty lines removed.
export function blockOutput(lines: string[]): string {
  let n = lines.length;
  while (n > 0 && lines[n - 1].trim() === '') n--;
  return lines.slice(0, n).join('\n');
}

// The folder's last element, the tab's title.
export function folderTitle(folder: string): string {
  const parts = folder.split('/').filter(Boolean);
  return parts.length ? parts[parts.length - 1] : '/';
}

// A path under a user's home folder shown with "~" in its place.
export function shortPath(folder: string): string {
  const m = /^\/(?:Users|home)\/[^/]+(?=\/|$)/.exec(folder);
  return m ? '~' + folder.slice(m[0].length) : folder;
}

// The changes chip: changed files, lines added and deleted, commits ahead and behind.
export function changesLabel(g: GitState): string {
  let s = `${g.dirty} +${g.added} -${g.deleted}`;
  if (g.ahead) s += ` ↑${g.ahead}`;
  if (g.behind) s += ` ↓${g.behind}`;
  return s;
}

// The changes chip in words, for its tooltip.
export function changesTitle(g: GitState): string {
  const n = (count: number, one: string, many: string) => `${count} ${count === 1 ? one : many}`;
  const parts = [
    g.dirty || g.added || g.deleted
      ? `${n(g.dirty, 'changed file', 'changed files')} not committed: ${n(g.added, 'line', 'lines')} added, ${g.deleted} removed`
      : 'No uncommitted changes',
  ];
  if (g.ahead) parts.push(`${n(g.ahead, 'commit', 'commits')} to push`);
  if (g.behind) parts.push(`${n(g.behind, 'commit', 'commits')} to pull`);
  return parts.join('; ') + '.';
}

// Board card references such as ABC-12.
export const CARD_REF = /(?<![A-Za-z0-9])[A-Z][A-Z0-9]{1,9}-[0-9]{1,9}(?![A-Za-z0-9]|\.[0-9])/g;
export const DOCUMENT_LINK = /vesk:\/\/document\/[A-Za-z0-9]+/g;

// The document links of one terminal line, by their first and last column (from 1).
export function documentLinks(line: string): { start: number; end: number; link: string }[] {
  return [...line.matchAll(DOCUMENT_LINK)].map((m) => ({ start: (m.index ?? 0) + 1, end: (m.index ?? 0) + m[0].length, link: m[0] }));
}

// The label of a document link under the pointer: what it opens, or that this vault lacks it.
export function documentLinkLabel(info: { found: boolean; title: string; source: string; name: string; mime: string } | null): string {
  if (!info) return 'Looking up this document…';
  if (!info.found) return 'Not a document in this vault';
  const kind = info.source === 'page' ? 'Published page' : info.source === 'doc' ? 'Claude Doc' : info.source === 'file' ? 'File' : 'Document';
  const title = info.title.trim() || info.name || 'Untitled';
  const file = info.name && info.name !== title ? ` · ${info.name}` : '';
  return `${kind}: ${title}${file} (click to open)`;
}

// Clicked links open only on the web.
export function openableLink(uri: string): boolean {
  try {
    const u = new URL(uri);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

export interface KeyInfo {
  key: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  type: string;
}

export type KeyAct =
  | { send: string }
  | { open: 'history' | 'chat' }
  | { copy: 'keep' | 'clear' } // the selection to the clipboard, the selection kept or cleared
  | { paste: true }
  | { swallow: true }; // nothing happens, and the shell does not get the key either

// Keys the view handles itself; Ctrl stands for the Mac's command key. The answer is what to
// send, open or copy, or null to let the emulator have the key. Ctrl+C and Ctrl+V stay the
// shell's (interrupt, literal next) unless text is selected: Ctrl+C then copies it.
export function keyAction(e: KeyInfo, hasSelection = false): KeyAct | null {
  if (e.type !== 'keydown' || e.altKey || e.metaKey) return null;
  const k = e.key.toLowerCase();
  if (e.ctrlKey && e.shiftKey && k === 'c') return hasSelection ? { copy: 'keep' } : { swallow: true };
  if (e.ctrlKey && e.shiftKey && k === 'v') return { paste: true };
  if (e.ctrlKey && !e.shiftKey && k === 'c' && hasSelection) return { copy: 'clear' };
  if (e.ctrlKey && k === 'r') return { open: 'history' };
  if (e.ctrlKey && !e.shiftKey && e.key === 'Enter') return { open: 'chat' };
  if (e.shiftKey && !e.ctrlKey && e.key === 'Enter') return { send: '\x1b\r' };
  if (e.ctrlKey && !e.shiftKey) {
    if (e.key === 'ArrowLeft') return { send: '\x01' };
    if (e.key === 'ArrowRight') return { send: '\x05' };
    if (e.key === 'Backspace') return { send: '\x15' };
  }
  return null;
}

// What the emulator hands over as text goes as UTF-8; its binary reports byte by byte.
export function toBase64(text: string, binary = false): string {
  const bytes = binary ? Uint8Array.from(text, (c) => c.charCodeAt(0) & 0xff) : new TextEncoder().encode(text);
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

export function fromBase64(text: string): Uint8Array {
  try {
    return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  } catch {
    return new Uint8Array(0);
  }
}

// Git state requests of one tab: never two at a time, never while the page is hidden; a request
// asked for during one runs once more after it.
export class GitPoller {
  private busy = false;
  private again = false;
  constructor(
    private read: () => Promise<void>,
    private hidden: () => boolean,
  ) {}

  ask(): void {
    if (this.hidden()) return;
    if (this.busy) {
      this.again = true;
      return;
    }
    this.busy = true;
    void this.read()
      .catch(() => {})
      .finally(() => {
        this.busy = false;
        if (this.again) {
          this.again = false;
          this.ask();
        }
      });
  }
}

// Writes to one tab go strictly one after the other.
export class WriteChain {
  private tail: Promise<void> = Promise.resolve();
  constructor(private send: (b64: string) => Promise<void>, private failed: (e: Error) => void) {}
  push(b64: string): Promise<void> {
    this.tail = this.tail.then(() => this.send(b64)).catch((e: Error) => this.failed(e));
    return this.tail;
  }
}

// Terminal text settings from the page's local storage.
export interface TermSettings {
  fontFamily: string;
  fontSize: number;
  fontWeight: number;
  fontWeightBold: number;
  lineHeight: number;
  minimumContrastRatio: number;
}

export function termSettings(get: (key: string) => string | null): TermSettings {
  const family = get(textPrefs.termFontFamily.key);
  const weight = getNumber('termFontWeight', get);
  return {
    fontFamily: ['"Vesk Blocks"', ...(family ? [JSON.stringify(family)] : []), 'Hack', '"MesloLGS NF"', '"Plex Mono"', '"SF Mono"', 'Menlo', 'monospace'].join(', '),
    fontSize: getNumber('termFont', get),
    fontWeight: weight,
    fontWeightBold: Math.min(900, weight + 300),
    lineHeight: getNumber('termLineHeight', get),
    minimumContrastRatio: getNumber('termMinContrast', get),
  };
}

// The tint of a failed command's block: the terminal's background mixed with red, so it stays
// readable on light and dark themes.
export function failTint(background: string | undefined): string {
  const bg = background && /^#[0-9a-fA-F]{6}/.test(background) ? background.slice(1, 7) : '000000';
  const red = [0xe5, 0x48, 0x4d];
  return '#' + red.map((r, k) => Math.round(parseInt(bg.slice(2 * k, 2 * k + 2), 16) * 0.82 + r * 0.18).toString(16).padStart(2, '0')).join('');
}

// A background colour with an alpha part ("#rrggbbaa") makes the terminal transparent.
export function hasAlpha(color: string | undefined): boolean {
  return !!color && /^#[0-9a-fA-F]{8}$/.test(color);
}

export function withoutAlpha(color: string): string {
  return hasAlpha(color) ? color.slice(0, 7) : color;
}

// The mouse wheel with Alt held: "arrows" (the default) sends the program arrow keys, one per
// line of wheel movement (WHEEL_LINE_PX pixels); any other setting leaves the wheel to the
// emulator, which scrolls faster with Alt. `carry` keeps the part of a line not sent yet.
export const WHEEL_LINE_PX = 40;

export function altWheel(
  setting: string | null,
  e: { deltaY: number; deltaMode: number },
  appCursor: boolean,
  carry: { lines: number },
): string | null {
  if ((setting ?? 'arrows') !== 'arrows') return null;
  carry.lines += e.deltaMode === 0 ? e.deltaY / WHEEL_LINE_PX : e.deltaY * (e.deltaMode === 1 ? 1 : 10);
  const n = Math.trunc(carry.lines);
  carry.lines -= n;
  const arrow = (n < 0 ? 'A' : 'B');
  return (appCursor ? `\x1bO${arrow}` : `\x1b[${arrow}`).repeat(Math.abs(n));
}

// One entry of the command history.
export interface HistoryEntry {
  cmd: string;
  cwd: string;
  exitCode: number;
  durationMs: number;
  ranAt: number;
}


// Where the prompt chips go: the line above the prompt, else the prompt's own line, in the cells
// right of its text; null when neither has room or the prompt is off screen. promptRow is the
// prompt's row in the view (null when the shell sends no prompt marks: the top line is tried).
export interface ChipSlot {
  row: number;
  freeCols: number;
}

export const CHIP_MIN_COLS = 14;

export function chipSlot(promptRow: number | null, rows: number, cols: number, textEnd: (row: number) => number): ChipSlot | null {
  let candidates: number[];
  if (promptRow === null) candidates = [0];
  else if (promptRow < 0 || promptRow >= rows) return null;
  else candidates = promptRow > 0 ? [promptRow - 1, promptRow] : [promptRow];
  for (const row of candidates) {
    const free = cols - textEnd(row) - 2;
    if (free >= CHIP_MIN_COLS) return { row, freeCols: free };
  }
  return null;
}
