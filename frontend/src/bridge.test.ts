import { afterEach, describe, expect, it, vi } from 'vitest';
import { FrameReader, call, dispatch, on } from './bridge';

afterEach(() => {
  delete window.webkit;
});

function mockHandler(reply: (m: { id: number; args: unknown[] }) => Promise<unknown>) {
  const postMessage = vi.fn(reply as (m: unknown) => Promise<unknown>);
  window.webkit = { messageHandlers: { vesk: { postMessage } } };
  return postMessage;
}

describe('bound calls', () => {
  it('sends the id and arguments and parses the JSON reply', async () => {
    const post = mockHandler(async () => '{"name":"Vesk","version":"1","dev":false}');
    await expect(call(0x1234, ['a', 2])).resolves.toEqual({ name: 'Vesk', version: '1', dev: false });
    expect(post).toHaveBeenCalledWith({ id: 0x1234, args: ['a', 2] });
  });

  it('answers undefined for an operation without a result', async () => {
    mockHandler(async () => 'null');
    await expect(call(1, [])).resolves.toBeNull();
    mockHandler(async () => undefined);
    await expect(call(1, [])).resolves.toBeUndefined();
  });

  it('rejects with the back end error text unchanged', async () => {
    for (const failure of ['no such session', new Error('no such session'), { message: 'no such session' }]) {
      mockHandler(() => Promise.reject(failure));
      await expect(call(1, [])).rejects.toThrow(/^no such session$/);
    }
  });

  it('fails clearly outside the desktop window', async () => {
    await expect(call(1, [])).rejects.toThrow('the Vesk back end is not available');
  });
});

describe('events', () => {
  it('delivers data to every listener until it unsubscribes', () => {
    const got: unknown[] = [];
    const off = on('vesk:state', (d) => got.push(d));
    window.__vesk!.dispatch('vesk:state', '[{"id":"p"}]');
    dispatch('db:changed', '');
    off();
    dispatch('vesk:state', '[]');
    expect(got).toEqual([[{ id: 'p' }]]);
  });

  it('passes no data as undefined', () => {
    const got: unknown[] = [];
    on('db:changed', (d) => got.push(d));
    dispatch('db:changed', '');
    expect(got).toEqual([undefined]);
  });
});

describe('stream frames', () => {
  it('splits length-prefixed messages across chunk boundaries', () => {
    const r = new FrameReader();
    const msg = (s: string) => {
      const b = new TextEncoder().encode(s);
      return new Uint8Array([0, 0, 0, b.length, ...b]);
    };
    const all = new Uint8Array([...msg('hi'), ...msg(''), ...msg('there')]);
    const out = [...r.push(all.slice(0, 3)), ...r.push(all.slice(3, 9)), ...r.push(all.slice(9))];
    expect(out.map((b) => new TextDecoder().decode(b))).toEqual(['hi', '', 'there']);
  });
});
