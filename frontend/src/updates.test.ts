import { beforeEach, describe, expect, it, vi } from 'vitest';

const { status, CheckForUpdate } = vi.hoisted(() => {
  const status = { available: true, current: '0.5.16', latest: { version: '0.6.0', date: '', dmg_url: '', size_bytes: 1, notes: '' } };
  return { status, CheckForUpdate: vi.fn(async () => status) };
});
vi.mock('./generated/bindings', () => ({ CheckForUpdate }));

import { checkForUpdate, filledSegments, onWindowFocus, resetUpdates, statusBarText, updateState } from './updates';

describe('update state', () => {
  beforeEach(() => {
    resetUpdates();
    CheckForUpdate.mockClear();
  });

  it('checks again on focus only a minute after its own last check', async () => {
    await checkForUpdate(1_000);
    expect(updateState().status).toEqual(status);
    onWindowFocus(1_000 + 60_000);
    onWindowFocus(1_000 + 30_000);
    expect(CheckForUpdate).toHaveBeenCalledTimes(1);
    onWindowFocus(1_000 + 60_001);
    expect(CheckForUpdate).toHaveBeenCalledTimes(2);
  });

  it('words the progress for the status bar and fills the 20 segments', () => {
    const cases: [Parameters<typeof statusBarText>[0], string | null][] = [
      [null, null],
      [{ stage: 'downloading', pct: 1 }, 'Downloading 1%'],
      [{ stage: 'installing' }, 'Installing…'],
      [{ stage: 'staged', version: '0.6.0' }, null],
    ];
    for (const [p, want] of cases) expect(statusBarText(p)).toBe(want);
    expect([0, 4, 5, 52, 99, 100, 140].map(filledSegments)).toEqual([0, 0, 1, 10, 19, 20, 20]);
  });
});
