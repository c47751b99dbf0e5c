// Tabs of the previous run: their saved output rendered off screen at its saved size and turned
// into text lines, and the tabs recreated from the restore state.
import {
  CreateTerminalSession,
  ListTerminalSessions,
  ReadRestoreState,
  RestoreCardBinding,
  SeedRestoredHistory,
  SetSessionColor,
  SetSessionGroup,
  SetSessionTitle,
  WriteTerminal,
} from '../generated/bindings';
import { fromBase64, toBase64 } from './termlogic';
import type { RestoreEntry, TermSession } from './types';

export const MAX_RESTORED_LINES = 2000;

// The text lines of the saved output: no trailing blank lines, at most the last 2000.
export async function restoredLines(r: Pick<RestoreEntry, 'data' | 'cols' | 'rows'>): Promise<string[]> {
  const bytes = fromBase64(r.data ?? '');
  if (bytes.length === 0) return [];
  const cols = r.cols ? Math.max(20, r.cols) : 120;
  const rows = r.rows ? Math.max(5, r.rows) : 30;
  // Loaded here, not with the page: the first frame does not need the emulator.
  const { Terminal } = await import('@xterm/xterm');
  const t = new Terminal({ cols, rows, scrollback: 5000, allowProposedApi: true });
  try {
    await new Promise<void>((done) => t.write(bytes, done));
    const b = t.buffer.normal;
    const lines: string[] = [];
    for (let i = 0; i < b.length; i++) lines.push(b.getLine(i)?.translateToString(true) ?? '');
    return trimRestored(lines);
  } finally {
    t.dispose();
  }
}

export function trimRestored(lines: string[]): string[] {
  let n = lines.length;
  while (n > 0 && lines[n - 1].trim() === '') n--;
  return lines.slice(Math.max(0, n - MAX_RESTORED_LINES), n);
}

const GREY = '\x1b[90m';
const GREEN = '\x1b[32m';
const RESET = '\x1b[0m';

export function restoredBanner(resume: string): string {
  if (resume) {
    return `${GREY}── restored · press Enter to resume the Claude session ──\r\n   or run: ${RESET}${GREEN}${resume}${RESET}\r\n`;
  }
  return `${GREY}── restored from previous session ──${RESET}\r\n`;
}

// Text a restored tab's view writes before its new output: the old lines and the banner.
const preludes = new Map<string, string>();

export function takePrelude(id: string): string {
  const p = preludes.get(id) ?? '';
  preludes.delete(id);
  return p;
}

export const RESUME_DELAY_MS = 1500;

// Recreates the tabs of the previous run, one by one; the answer is the new tabs in order.
export async function restoreTabs(window = 'main'): Promise<TermSession[]> {
  const entries = ((await ReadRestoreState().catch(() => [])) ?? []) as RestoreEntry[];
  const out: TermSession[] = [];
  for (const r of entries) {
    const lines = await restoredLines(r).catch(() => []);
    let resume = r.resume ?? '';
    const cols = r.cols >= 2 ? r.cols : 120;
    const rows = r.rows >= 2 ? r.rows : 30;
    let s: TermSession;
    try {
      s = await createRestored(r, cols, rows, window, () => (resume = ''));
    } catch {
      continue;
    }
    preludes.set(s.id, lines.map((l) => l + '\r\n').join('') + restoredBanner(resume));
    if (r.card?.cardId && !s.card) await RestoreCardBinding(s.id, r.card).catch(() => {});
    if (r.data) await SeedRestoredHistory(s.id, r.data).catch(() => {});
    if (r.color) await SetSessionColor(s.id, r.color).catch(() => {});
    if (r.title) await SetSessionTitle(s.id, r.title).catch(() => {});
    if (r.group) await SetSessionGroup(s.id, r.group).catch(() => {});
    if (resume) {
      const id = s.id;
      setTimeout(async () => {
        const all = ((await ListTerminalSessions().catch(() => [])) ?? []) as TermSession[];
        if (all.some((t) => t.id === id && !t.exited)) await WriteTerminal(id, toBase64(resume)).catch(() => {});
      }, RESUME_DELAY_MS);
    }
    out.push(s);
  }
  return out;
}

// Creates a restored tab; without luck it tries again without the card token, then in the home
// folder with neither token nor resume command.
export async function createRestored(
  r: RestoreEntry,
  cols: number,
  rows: number,
  window: string,
  droppedResume: () => void,
): Promise<TermSession> {
  const token = r.cardToken ?? '';
  try {
    return (await CreateTerminalSession(r.dir, cols, rows, window, token)) as TermSession;
  } catch (e) {
    let last = e;
    if (token) {
      try {
        return (await CreateTerminalSession(r.dir, cols, rows, window, '')) as TermSession;
      } catch (e2) {
        last = e2;
      }
    }
    if (!r.dir) throw last;
    droppedResume();
    return (await CreateTerminalSession('', cols, rows, window, '')) as TermSession;
  }
}
