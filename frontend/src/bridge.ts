// The page's side of the window shell: bound calls, events and named byte streams.
//
// Calls go to the script message handler "vesk" as {id, args}; the reply is the JSON text of the
// result, a failure carries the back end's error text, which callers show unchanged. Events
// arrive through window.__vesk.dispatch(name, dataJson) with the data as arguments. A stream is
// a streaming response of the app scheme (messages as a 4-byte big-endian length and bytes);
// the page's messages to it go through the same message handler, addressed by connection id.

type Handler = { postMessage(message: unknown): Promise<unknown> };

declare global {
  interface Window {
    webkit?: { messageHandlers?: { vesk?: Handler } };
    __vesk?: { dispatch(name: string, data: string): void };
  }
}

function handler(): Handler {
  const h = window.webkit?.messageHandlers?.vesk;
  if (!h) throw new Error('the Vesk back end is not available');
  return h;
}

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

export async function call<T>(id: number, args: unknown[]): Promise<T> {
  let reply: unknown;
  try {
    reply = await handler().postMessage({ id, args });
  } catch (e) {
    throw new Error(errorText(e));
  }
  if (typeof reply !== 'string' || reply === '') return undefined as T;
  return JSON.parse(reply) as T;
}

type Listener = (data: unknown) => void;
const listeners = new Map<string, Set<Listener>>();

// Subscribes to an event; the answer unsubscribes.
export function on(name: string, fn: Listener): () => void {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(fn);
  return () => {
    set!.delete(fn);
  };
}

export function dispatch(name: string, data: string): void {
  const value = data === '' ? undefined : JSON.parse(data);
  for (const fn of [...(listeners.get(name) ?? [])]) {
    try {
      fn(value);
    } catch (e) {
      console.error(`event ${name}:`, e);
    }
  }
}

window.__vesk = { dispatch };

export interface StreamConnection {
  send(message: string): void;
  close(): void;
  onmessage: ((data: Uint8Array) => void) | null;
  onclose: (() => void) | null;
}

// Splits a byte stream into its length-prefixed messages.
export class FrameReader {
  private buf = new Uint8Array(0);
  push(chunk: Uint8Array): Uint8Array[] {
    const joined = new Uint8Array(this.buf.length + chunk.length);
    joined.set(this.buf);
    joined.set(chunk, this.buf.length);
    const out: Uint8Array[] = [];
    let off = 0;
    while (joined.length - off >= 4) {
      const n = ((joined[off] << 24) | (joined[off + 1] << 16) | (joined[off + 2] << 8) | joined[off + 3]) >>> 0;
      if (joined.length - off - 4 < n) break;
      out.push(joined.slice(off + 4, off + 4 + n));
      off += 4 + n;
    }
    this.buf = joined.slice(off);
    return out;
  }
}

function connectionId(): string {
  const b = new Uint8Array(8);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

// Opens one connection of the named stream; messages sent before it opened wait for it.
export function openStream(name: string): StreamConnection {
  const id = connectionId();
  const abort = new AbortController();
  let open = false;
  let closed = false;
  const waiting: string[] = [];
  const conn: StreamConnection = {
    onmessage: null,
    onclose: null,
    send(message: string) {
      if (closed) return;
      if (!open) waiting.push(message);
      else void handler().postMessage({ stream: id, msg: message });
    },
    close() {
      if (closed) return;
      closed = true;
      abort.abort();
      void handler().postMessage({ stream: id, close: true }).catch(() => {});
      conn.onclose?.();
    },
  };
  (async () => {
    try {
      const resp = await fetch(`/__stream/${encodeURIComponent(name)}?c=${id}`, { signal: abort.signal, cache: 'no-store' });
      if (!resp.ok || !resp.body) throw new Error(await resp.text());
      open = true;
      for (const m of waiting.splice(0)) conn.send(m);
      const reader = resp.body.getReader();
      const frames = new FrameReader();
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        for (const f of frames.push(value)) conn.onmessage?.(f);
      }
    } catch {
      // closed below
    }
    if (!closed) {
      closed = true;
      void handler().postMessage({ stream: id, close: true }).catch(() => {});
      conn.onclose?.();
    }
  })();
  return conn;
}
