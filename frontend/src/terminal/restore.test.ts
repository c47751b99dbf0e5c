import { afterEach, describe, expect, it, vi } from 'vitest';
import { createRestored, restoredBanner, restoredLines, trimRestored } from './restore';
import type { RestoreEntry } from './types';

const b64 = (s: string) => btoa(s);

describe('restored output', () => {
  it('renders the saved bytes at their size and keeps the text lines', async () => {
    const lines = await restoredLines({ data: b64('one\r\n\x1b[31mtwo\x1b[0m\r\nthree\r\n\r\n\r\n'), cols: 80, rows: 24 });
    expect(lines).toEqual(['one', 'two', 'three']);
  });

  it('wraps at the saved width, at least 20 columns', async () => {
    const lines = await restoredLines({ data: b64('x'.repeat(25)), cols: 10, rows: 24 });
    expect(lines).toEqual(['x'.repeat(20), 'x'.repeat(5)]);
  });

  it('gives nothing for no output or text that is not base64', async () => {
    expect(await restoredLines({ data: '', cols: 80, rows: 24 })).toEqual([]);
    expect(await restoredLines({ data: '%%%', cols: 80, rows: 24 })).toEqual([]);
  });

  it('keeps the last 2000 lines without trailing blanks', () => {
    const lines = Array.from({ length: 2500 }, (_, i) => `l${i}`);
    const got = trimRestored([...lines, '', '  ']);
    expect(got.length).toBe(2000);
    expect([got[0], got[1999]]).toEqual(['l500', 'l2499']);
  });

  it('offers the resume command when there is one', () => {
    expect(restoredBanner('claude --resume abc')).toContain('── restored · press Enter to resume the Claude session ──');
    expect(restoredBanner('claude --resume abc')).toContain('   or run: ');
    expect(restoredBanner('')).toContain('── restored from previous session ──');
  });
});

describe('recreating a restored tab', () => {
  afterEach(() => {
    delete window.webkit;
  });

  const entry = (dir: string, cardToken: string): RestoreEntry =>
    ({ dir, cardToken, data: '', cols: 80, rows: 24, resume: 'claude --resume x', color: '', group: '', title: '' }) as RestoreEntry;

  it.each([
    // folder, token, what fails (folder|token), the attempts as [folder, token], resume kept
    ['/p', 'tok', [], [['/p', 'tok']], true],
    ['/p', 'tok', ['tok'], [['/p', 'tok'], ['/p', '']], true],
    ['/p', 'tok', ['tok', '/p'], [['/p', 'tok'], ['/p', ''], ['', '']], false],
    ['/p', '', ['/p'], [['/p', ''], ['', '']], false],
  ])('in %j with token %j when %j fail', async (dir, token, failing, attempts, kept) => {
    const seen: string[][] = [];
    const postMessage = vi.fn(async (m: unknown) => {
      const [folder, , , , tok] = (m as { args: [string, number, number, string, string] }).args;
      seen.push([folder, tok]);
      if ((failing as string[]).includes(tok) || (failing as string[]).includes(folder)) throw new Error('not a directory: ' + folder);
      return JSON.stringify({ id: 'new', path: folder || '/home/u' });
    });
    window.webkit = { messageHandlers: { vesk: { postMessage } } };
    let resume = true;
    const s = await createRestored(entry(dir, token), 80, 24, 'main', () => (resume = false));
    expect(s.id).toBe('new');
    expect(seen).toEqual(attempts);
    expect(resume).toBe(kept);
  });

  it('gives up on a tab of the home folder that cannot start', async () => {
    window.webkit = { messageHandlers: { vesk: { postMessage: vi.fn(() => Promise.reject('refused')) } } };
    await expect(createRestored(entry('', ''), 80, 24, 'main', () => {})).rejects.toThrow('refused');
  });
});
