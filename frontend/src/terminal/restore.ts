// A restored tab's saved output, rendered off screen at its saved size and turned into text lines.
import { Terminal } from '@xterm/xterm';
import { fromBase64 } from './termlogic';
import type { RestoreEntry } from './types';

export const MAX_RESTORED_LINES = 2000;

// The text lines of the saved output: no trailing blank lines, at most the last 2000.
export async function restoredLines(r: Pick<RestoreEntry, 'data' | 'cols' | 'rows'>): Promise<string[]> {
  const bytes = fromBase64(r.data ?? '');
  if (bytes.length === 0) return [];
  const cols = r.cols ? Math.max(20, r.cols) : 120;
  const rows = r.rows ? Math.max(5, r.rows) : 30;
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
