import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { StreamConnection } from '../bridge';
import { STALL_MS, TermStream } from './termstream';
import { frame } from './testframes';

class FakeConn implements StreamConnection {
  sent: unknown[] = [];
  closed = false;
  onmessage: ((data: Uint8Array) => void) | null = null;
  onclose: (() => void) | null = null;
  send(m: string) {
    this.sent.push(JSON.parse(m));
  }
  close() {
    this.closed = true;
  }
  drop() {
    this.onclose?.();
  }
}

function setup() {
  const conns: FakeConn[] = [];
  const logs: string[] = [];
  const s = new TermStream(
    () => {
      const c = new FakeConn();
      conns.push(c);
      return c;
    },
    (id, m) => logs.push(`${id}: ${m}`),
  );
  const out: string[] = [];
  const events: string[] = [];
  const sink = {
    write: (b: Uint8Array, replay: boolean) => out.push((replay ? 'replay: ' : '') + new TextDecoder().decode(b)),
    opened: () => events.push('opened'),
    failed: (t: string) => events.push(`failed: ${t}`),
  };
  return { s, conns, logs, out, events, sink };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('the term stream on the page', () => {
  it('attaches, writes only bytes beyond its offset and opens on the snapshot', () => {
    const { s, conns, out, events, sink } = setup();
    s.attach('t1', sink);
    expect(conns.length).toBe(1);
    expect(conns[0].sent).toEqual([{ op: 'attach', id: 't1' }]);
    const c = conns[0];
    c.onmessage!(frame(0, 't1', 5, 'hello'));
    c.onmessage!(frame(1, 't1', 5, 'hello'));
    c.onmessage!(frame(1, 't1', 6, 'lo!'));
    c.onmessage!(frame(1, 'other', 9, 'ignored'));
    expect(out).toEqual(['replay: hello', '!']);
    expect(events).toEqual(['opened']);
    expect(s.offset('t1')).toBe(6);
  });

  it('fails and forgets a tab on an error frame', () => {
    const { s, conns, out, events, sink } = setup();
    s.attach('gone', sink);
    conns[0].onmessage!(frame(2, 'gone', 0, 'no such session'));
    conns[0].onmessage!(frame(1, 'gone', 3, 'abc'));
    expect(events).toEqual(['failed: no such session']);
    expect(out).toEqual([]);
  });

  it('reconnects with back-off and attaches again from its offsets', () => {
    const { s, conns, sink } = setup();
    s.attach('t1', sink);
    conns[0].onmessage!(frame(0, 't1', 42, 'x'));
    conns[0].drop();
    vi.advanceTimersByTime(249);
    expect(conns.length).toBe(1);
    vi.advanceTimersByTime(1);
    expect(conns.length).toBe(2);
    expect(conns[1].sent).toEqual([{ op: 'attach', id: 't1', from: 42 }]);
    conns[1].drop();
    vi.advanceTimersByTime(499);
    expect(conns.length).toBe(2);
    vi.advanceTimersByTime(1);
    expect(conns.length).toBe(3);
  });

  it('does not reconnect once no tab is attached, and sends detach and ping', () => {
    const { s, conns, sink } = setup();
    s.attach('t1', sink);
    s.ping();
    s.detach('t1');
    s.detach('t1');
    expect(conns[0].sent).toEqual([{ op: 'attach', id: 't1' }, { op: 'ping' }, { op: 'detach', id: 't1' }]);
    conns[0].drop();
    vi.advanceTimersByTime(10000);
    expect(conns.length).toBe(1);
  });

  it('asks again when typed input gets no output, then reopens the stream', () => {
    const { s, conns, logs, sink } = setup();
    s.attach('t1', sink);
    conns[0].onmessage!(frame(0, 't1', 10, '0123456789'));
    s.typed('t1');
    vi.advanceTimersByTime(STALL_MS);
    expect(conns[0].sent.at(-1)).toEqual({ op: 'attach', id: 't1', from: 10 });
    conns[0].onmessage!(frame(0, 't1', 10, ''));
    vi.advanceTimersByTime(STALL_MS);
    expect(logs).toEqual(['t1: output stopped arriving and asking again got no answer; reopening the stream']);
    expect(conns[0].closed).toBe(true);
    expect(conns.length).toBe(2);
    expect(conns[1].sent).toEqual([{ op: 'attach', id: 't1', from: 10 }]);
  });

  it('logs what asking again brought', () => {
    const { s, conns, logs, out, sink } = setup();
    s.attach('t1', sink);
    conns[0].onmessage!(frame(0, 't1', 4, 'abcd'));
    s.typed('t1');
    vi.advanceTimersByTime(STALL_MS);
    conns[0].onmessage!(frame(0, 't1', 7, 'abcdefg'));
    expect(logs).toEqual(['t1: output had stopped arriving; asking again brought 3 bytes']);
    // Only the first snapshot is history; what asking again brings is new to the page.
    expect(out).toEqual(['replay: abcd', 'efg']);
    vi.advanceTimersByTime(STALL_MS * 3);
    expect(conns.length).toBe(1);
  });

  it('keeps quiet when output follows the input', () => {
    const { s, conns, logs, sink } = setup();
    s.attach('t1', sink);
    conns[0].onmessage!(frame(0, 't1', 1, 'a'));
    s.typed('t1');
    vi.advanceTimersByTime(STALL_MS - 1);
    conns[0].onmessage!(frame(1, 't1', 2, 'b'));
    vi.advanceTimersByTime(STALL_MS * 2);
    expect(logs).toEqual([]);
    expect(conns[0].sent.length).toBe(1);
  });
});
