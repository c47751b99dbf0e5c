// The terminal view's rules that need no emulator: stream frames, pastes, durations, command
// blocks from the shell's marks, links and keys.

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
  if (b.length < 2) return null;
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
  if (ms < 60000) return `${(ms / 1000).toFixed(1)}s`;
  const m = Math.floor(ms / 60000);
  return `${m}m ${Math.round((ms - m * 60000) / 1000)}s`;
}

export const LONG_RUN_MS = 12000;

export function finishedTitle(ms: number, exitCode: number): string {
  return `Finished after ${durationLabel(ms)}` + (exitCode !== 0 ? ` (exit ${exitCode})` : '');
}

export interface Block {
  command: string;
  exitCode: number;
  durationMs: number;
  folder: string;
  branch: string;
  added: number;
  deleted: number;
  prompt: number;
  start: number;
  end: number;
}

export interface RunStart {
  command: string;
  startedAt: number;
  startLine: number;
  promptLine: number;
  folder: string;
  branch: string;
  added: number;
  deleted: number;
}

// What the shell's marks tell the view about one tab.
export class ShellMarks {
  prompts: number[] = [];
  blocks: Block[] = [];
  pending = '';
  running: RunStart | null = null;
  lastRun: { command: string; exitCode: number; durationMs: number } | null = null;
  folder: string;
  branch = '';
  isRepo = false;
  added = 0;
  deleted = 0;

  constructor(folder: string) {
    this.folder = folder;
  }

  // OSC 7: file://host/path.
  cwd(uri: string): boolean {
    if (!uri.startsWith('file://')) return false;
    const rest = uri.slice(7);
    const slash = rest.indexOf('/');
    if (slash < 0) return false;
    try {
      this.folder = decodeURIComponent(rest.slice(slash));
    } catch {
      return false;
    }
    return true;
  }

  // OSC 633 "E;<command line>".
  commandLine(text: string) {
    this.pending = text;
  }

  prompt(line: number) {
    this.prompts.push(line);
    if (this.prompts.length > 400) this.prompts.shift();
  }

  start(line: number, now: number) {
    this.running = {
      command: this.pending,
      startedAt: now,
      startLine: line,
      promptLine: this.prompts.length ? this.prompts[this.prompts.length - 1] : -1,
      folder: this.folder,
      branch: this.isRepo ? this.branch : '',
      added: this.added,
      deleted: this.deleted,
    };
    this.pending = '';
  }

  // OSC 133 "D;<code>": the finished run, or null when none was running.
  finish(arg: string, line: number, now: number) {
    const run = this.running;
    if (!run) return null;
    this.running = null;
    const code = Number.parseInt(arg, 10);
    const exitCode = Number.isFinite(code) ? code : 0;
    const durationMs = now - run.startedAt;
    this.lastRun = { command: run.command, exitCode, durationMs };
    if (run.promptLine >= 0 && run.startLine >= 0) {
      this.blocks.push({
        command: run.command,
        exitCode,
        durationMs,
        folder: run.folder,
        branch: run.branch,
        added: run.added,
        deleted: run.deleted,
        prompt: run.promptLine,
        start: run.startLine,
        end: line,
      });
      if (this.blocks.length > 200) this.blocks.shift();
    }
    return this.lastRun;
  }
}

export function blockHeader(b: Block): string {
  return (
    b.folder +
    (b.branch ? ` git:(${b.branch})` : '') +
    ` ${b.exitCode} • +${b.added} -${b.deleted} (${durationLabel(b.durationMs)})`
  );
}

// Board card references such as ABC-12.
export const CARD_REF = /(?<![A-Za-z0-9])[A-Z][A-Z0-9]{1,9}-[0-9]{1,9}(?![A-Za-z0-9]|\.[0-9])/g;
export const DOCUMENT_LINK = /vesk:\/\/document\/[A-Za-z0-9]+/g;

// Clicked links open only on the web.
export function openableLink(uri: string): boolean {
  try {
    const u = new URL(uri);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

// Keys the view handles itself; Ctrl stands for the Mac's command key, with Shift where the
// terminal owns Ctrl+letter. The answer is what to send, '' to do nothing more, null to let the
// emulator have the key.
export function keyAction(e: { key: string; ctrlKey: boolean; shiftKey: boolean; altKey: boolean; metaKey: boolean; type: string }):
  | { send: string }
  | { open: 'history' | 'chat' }
  | null {
  if (e.type !== 'keydown') return null;
  if (e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey && (e.key === 'r' || e.key === 'R')) return { open: 'history' };
  if (e.ctrlKey && e.key === 'Enter') return { open: 'chat' };
  if (e.shiftKey && !e.ctrlKey && !e.altKey && e.key === 'Enter') return { send: '\x1b\r' };
  if (e.ctrlKey && !e.altKey && e.key === 'ArrowLeft') return { send: '\x01' };
  if (e.ctrlKey && !e.altKey && e.key === 'ArrowRight') return { send: '\x05' };
  if (e.ctrlKey && !e.altKey && e.key === 'Backspace') return { send: '\x15' };
  return null;
}

export function toBase64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}
