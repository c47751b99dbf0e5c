// The request log: raw path, masked tokens, exact body text; counts per route and per connection.
import { maskToken } from './util.mjs';

const MAX_ENTRIES = 20000;
const MAX_BODY = 4 * 1024 * 1024;

const isText = (type) => !type || /json|text|x-www-form-urlencoded|event-stream/i.test(type);

function maskHeaders(h) {
  const out = {};
  for (const [k, v] of Object.entries(h)) {
    if (k === 'authorization') out[k] = String(v).replace(/^(Bearer\s+)(.*)$/i, (_, b, t) => b + maskToken(t));
    else if (k === 'x-api-key') out[k] = maskToken(String(v));
    else out[k] = v;
  }
  return out;
}

export class RequestLog {
  constructor() {
    this.clear();
  }

  clear() {
    this.entries = [];
    this.seq = 0;
    this.routes = new Map();
    this.conns = new Map();
  }

  begin(req, rawPath, query) {
    const e = {
      seq: ++this.seq,
      at: new Date().toISOString(),
      conn: req.socket.connId ?? 0,
      method: req.method,
      raw_path: rawPath,
      query,
      headers: maskHeaders(req.headers),
      route: null,
      status: null,
    };
    this.conns.set(e.conn, (this.conns.get(e.conn) || 0) + 1);
    this.entries.push(e);
    if (this.entries.length > MAX_ENTRIES) this.entries.splice(0, this.entries.length - MAX_ENTRIES);
    return e;
  }

  count(e) {
    this.routes.set(e.route, (this.routes.get(e.route) || 0) + 1);
  }

  body(e, bytes, type) {
    e.body_bytes = bytes.length;
    if (!bytes.length) return;
    if (isText(type)) e.body = bytes.toString('utf8');
    else e.body_base64 = bytes.subarray(0, MAX_BODY).toString('base64');
  }

  reply(e, bytes, type) {
    if (!bytes.length) return;
    if (isText(type)) e.reply = bytes.subarray(0, MAX_BODY).toString('utf8');
    else e.reply_bytes = bytes.length;
  }

  counts() {
    return { routes: Object.fromEntries(this.routes), connections: Object.fromEntries(this.conns), requests: this.seq };
  }
}
