import { describe, expect, it } from 'vitest';
import { restoredBanner, restoredLines, trimRestored } from './restore';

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
