// The page's side of the "term" stream: one connection for all tabs, each tab's end offset, the
// attach messages, reconnection with back-off, and asking again when typed input gets no output.
import type { StreamConnection } from '../bridge';
import { FRAME_ERROR, FRAME_SNAPSHOT, decodeFrame, newBytes, reconnectDelay } from './termlogic';

export interface TabSink {
  // replay: the bytes are the tab's history as it stood when this page attached (the first
  // snapshot), not output that arrived while the page watched.
  write(bytes: Uint8Array, replay: boolean): void;
  opened(): void; // the first snapshot arrived
  failed(text: string): void; // an error frame; the tab is forgotten
}

interface Tab {
  sink: TabSink;
  offset: number;
  opened: boolean;
  stall: ReturnType<typeof setTimeout> | null;
  asked: number | null; // the offset asked again from, while waiting for output
}

export const STALL_MS = 1500;

export class TermStream {
  private conn: StreamConnection | null = null;
  private tabs = new Map<string, Tab>();
  private attempts = 0;
  private retry: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private open: () => StreamConnection,
    private log: (id: string, message: string) => void,
  ) {}

  attach(id: string, sink: TabSink): void {
    this.tabs.set(id, { sink, offset: -1, opened: false, stall: null, asked: null });
    this.connect();
    this.sendAttach(id);
  }

  detach(id: string): void {
    const t = this.tabs.get(id);
    if (!t) return;
    if (t.stall) clearTimeout(t.stall);
    this.tabs.delete(id);
    this.conn?.send(JSON.stringify({ op: 'detach', id }));
  }

  offset(id: string): number {
    return this.tabs.get(id)?.offset ?? -1;
  }

  // The page became visible again.
  ping(): void {
    this.conn?.send(JSON.stringify({ op: 'ping' }));
  }

  // Typed input went to the tab: output should follow within STALL_MS.
  typed(id: string): void {
    const t = this.tabs.get(id);
    if (!t || t.stall) return;
    t.stall = setTimeout(() => this.stalled(id), STALL_MS);
  }

  private stalled(id: string): void {
    const t = this.tabs.get(id);
    if (!t) return;
    t.stall = null;
    if (t.asked === null) {
      t.asked = t.offset;
      this.sendAttach(id);
      t.stall = setTimeout(() => this.stalled(id), STALL_MS);
      return;
    }
    t.asked = null;
    this.log(id, 'output stopped arriving and asking again got no answer; reopening the stream');
    this.reopen();
  }

  private sendAttach(id: string): void {
    const t = this.tabs.get(id);
    if (!t || !this.conn) return;
    const msg: { op: string; id: string; from?: number } = { op: 'attach', id };
    if (t.offset > 0) msg.from = t.offset;
    this.conn.send(JSON.stringify(msg));
  }

  private connect(): void {
    if (this.conn || this.retry) return;
    const conn = this.open();
    this.conn = conn;
    conn.onmessage = (data) => {
      this.attempts = 0;
      this.frame(data);
    };
    conn.onclose = () => {
      if (this.conn !== conn) return;
      this.conn = null;
      if (this.tabs.size === 0) return;
      this.retry = setTimeout(() => {
        this.retry = null;
        this.attempts++;
        this.connect();
        for (const id of this.tabs.keys()) this.sendAttach(id);
      }, reconnectDelay(this.attempts));
    };
  }

  private reopen(): void {
    const old = this.conn;
    this.conn = null;
    old?.close();
    this.connect();
    for (const id of this.tabs.keys()) this.sendAttach(id);
  }

  private frame(data: Uint8Array): void {
    const f = decodeFrame(data);
    if (!f) return;
    const t = this.tabs.get(f.id);
    if (!t) return;
    if (f.kind === FRAME_ERROR) {
      if (t.stall) clearTimeout(t.stall);
      this.tabs.delete(f.id);
      t.sink.failed(new TextDecoder().decode(f.payload));
      return;
    }
    const bytes = newBytes(f, t.offset);
    if (f.kind === FRAME_SNAPSHOT && t.asked !== null && f.end > t.asked) {
      this.log(f.id, `output had stopped arriving; asking again brought ${f.end - Math.max(t.asked, 0)} bytes`);
    }
    if (f.end > t.offset) t.offset = f.end;
    if (bytes.length > 0) {
      if (t.stall) clearTimeout(t.stall);
      t.stall = null;
      t.asked = null;
      t.sink.write(bytes, f.kind === FRAME_SNAPSHOT && !t.opened);
    }
    if (f.kind === FRAME_SNAPSHOT && !t.opened) {
      t.opened = true;
      t.sink.opened();
    }
  }
}
