// The stand-in's HTTP core: routing by decoded path segments, bearer sessions, the request log,
// injected faults, JSON and raw bodies, streams and WebSocket upgrades.
import http from 'node:http';
import { ApiError, errorBody, invalidSession, badRequest } from './errors.mjs';
import { newState } from './state.mjs';
import { iso, sleep } from './util.mjs';
import { Faults } from './faults.mjs';
import { RequestLog } from './log.mjs';
import { EventHub } from './events.mjs';

const JSON_LIMIT = 16 * 1024 * 1024;
const RAW_LIMIT = 256 * 1024 * 1024;

// Splits a raw request path into decoded segments; dot segments stay as they were sent.
export function splitPath(rawPath) {
  const parts = rawPath.split('/').slice(1);
  return parts.map((p) => {
    try {
      return decodeURIComponent(p);
    } catch {
      return null;
    }
  });
}

class Router {
  constructor() {
    this.routes = [];
  }

  // pattern: "/v1/projects/:p/items"; opts.auth: "session" (default), "board" (agent tokens
  // of the project too), "none"; opts.raw: the body is kept as bytes.
  add(method, pattern, handler, opts = {}) {
    const segs = pattern.split('/').slice(1);
    this.routes.push({ method, pattern, segs, handler, auth: opts.auth ?? 'session', raw: !!opts.raw, ws: !!opts.ws });
  }

  match(method, segments) {
    let pathMatched = false;
    for (const r of this.routes) {
      if (r.segs.length !== segments.length) continue;
      const params = {};
      let ok = true;
      for (let i = 0; i < r.segs.length; i++) {
        const s = r.segs[i];
        if (s.startsWith(':')) {
          if (segments[i] === null || segments[i] === '') { ok = false; break; }
          params[s.slice(1)] = segments[i];
        } else if (s !== segments[i]) { ok = false; break; }
      }
      if (!ok) continue;
      pathMatched = true;
      if (r.method === method) return { route: r, params };
    }
    return pathMatched ? { methodNotAllowed: true } : null;
  }
}

export class App {
  constructor({ s3 = '' } = {}) {
    this.s3 = s3;
    this.router = new Router();
    this.state = newState();
    this.faults = new Faults();
    this.log = new RequestLog();
    this.events = new EventHub(this);
    this.hangs = new Set();
    this.streams = new Set(); // open streaming responses, ended on reset
    this.connSeq = 0;
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.server.keepAliveTimeout = 30000;
    this.server.on('connection', (sock) => {
      sock.connId = ++this.connSeq;
    });
    this.server.on('upgrade', (req, sock, head) => this.upgrade(req, sock, head));
    this.upgraders = [];
    this.resetHooks = [];
  }

  now() {
    return Date.now() + this.state.offsetMs;
  }
  nowIso() {
    return iso(this.now());
  }

  reset() {
    const keepBase = this.state.config.apiBase;
    this.state = newState();
    this.state.config.apiBase = keepBase;
    this.faults.clear();
    this.log.clear();
    this.events.reset();
    for (const h of this.resetHooks) h();
    for (const s of this.streams) s.destroy();
    this.streams.clear();
    for (const s of this.hangs) s.destroy();
    this.hangs.clear();
  }

  async listen(port, host = '127.0.0.1') {
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, host, resolve);
    });
    const p = this.server.address().port;
    this.state.config.apiBase = `http://127.0.0.1:${p}`;
    return p;
  }

  close() {
    for (const s of this.streams) s.destroy();
    for (const s of this.hangs) s.destroy();
    this.events.reset();
    for (const h of this.resetHooks) h();
    this.server.closeAllConnections?.();
    return new Promise((r) => this.server.close(() => r()));
  }

  // The bearer token of a request, or "".
  static bearer(req) {
    const h = req.headers.authorization || '';
    const m = /^Bearer\s+(.+)$/i.exec(h);
    return m ? m[1].trim() : '';
  }

  // Who a bearer token belongs to: {user, session} or {user, agentToken}, else null.
  authenticate(token) {
    if (!token) return null;
    const st = this.state;
    const s = st.sessions.get(token);
    if (s) {
      if (s.revoked || this.now() > s.expiresAt) return null;
      const user = st.users.get(s.userId);
      if (!user) return null;
      s.lastUsedAt = this.now();
      return { user, session: s };
    }
    for (const t of st.agentTokens.values()) {
      if (t.token !== token) continue;
      if (t.revokedAt || this.now() > t.expiresAt) return null;
      const user = st.users.get(t.userId);
      if (!user) return null;
      t.lastUsedAt = this.now();
      return { user, agentToken: t };
    }
    return null;
  }

  async readBody(req, limit) {
    const chunks = [];
    let size = 0;
    for await (const c of req) {
      size += c.length;
      if (size > limit) throw new ApiError(413, 'PAYLOAD_TOO_LARGE', `The request body is over ${limit} bytes.`);
      chunks.push(c);
    }
    return Buffer.concat(chunks);
  }

  async handle(req, res) {
    const started = Date.now();
    const q = req.url.indexOf('?');
    const rawPath = q < 0 ? req.url : req.url.slice(0, q);
    const query = new URLSearchParams(q < 0 ? '' : req.url.slice(q + 1));
    const segments = splitPath(rawPath);
    const entry = this.log.begin(req, rawPath, q < 0 ? '' : req.url.slice(q + 1));
    const ctx = new Ctx(this, req, res, entry, rawPath, segments, query);
    try {
      const m = this.router.match(req.method, segments);
      if (m?.route) {
        ctx.params = m.params;
        entry.route = `${m.route.method} ${m.route.pattern}`;
        this.log.count(entry);
      }
      const fault = this.faults.take(req.method, rawPath);
      if (fault) {
        ctx.fault = fault;
        entry.fault = fault.id;
        if (fault.delay_ms) await sleep(fault.delay_ms);
        if (fault.hold) await this.faults.hold();
        if (fault.hang) {
          this.hangs.add(req.socket);
          req.socket.once('close', () => this.hangs.delete(req.socket));
          entry.status = 'hang';
          return;
        }
        if (fault.drop === 'before') {
          entry.status = 'dropped';
          req.socket.destroy();
          return;
        }
        if (fault.status) {
          // Read the body anyway, so the log shows what was sent.
          const body = await this.readBody(req, RAW_LIMIT);
          this.log.body(entry, body, req.headers['content-type']);
          return ctx.faultReply(fault);
        }
      }
      if (!m) throw new ApiError(404, 'NOT_FOUND', `No route for ${req.method} ${rawPath}.`);
      if (m.methodNotAllowed) throw new ApiError(405, 'METHOD_NOT_ALLOWED', `${req.method} is not allowed on ${rawPath}.`);
      if (m.route.ws) throw new ApiError(426, 'UPGRADE_REQUIRED', `${rawPath} is a WebSocket.`);
      const body = await this.readBody(req, m.route.raw ? RAW_LIMIT : JSON_LIMIT);
      this.log.body(entry, body, req.headers['content-type']);
      if (m.route.raw) ctx.raw = body;
      else if (body.length) {
        try {
          ctx.body = JSON.parse(body.toString('utf8'));
        } catch {
          throw badRequest('The request body is not valid JSON.', null, 'BAD_JSON');
        }
      }
      if (m.route.auth !== 'none') ctx.authorize(m.route.auth);
      await m.route.handler(ctx);
      if (!ctx.done && !ctx.streaming) ctx.send(200, {});
    } catch (e) {
      if (ctx.done || ctx.streaming) {
        if (!(e instanceof ApiError)) console.error('cloud stand-in:', e);
        if (!res.writableEnded) res.destroy();
        return;
      }
      const textErrors = rawPath.startsWith('/api/');
      const shape = (code, message, details) => (textErrors ? { error: message } : errorBody(code, message, details));
      if (e instanceof ApiError) ctx.send(e.status, shape(e.code, e.message, e.details));
      else {
        console.error('cloud stand-in:', e);
        ctx.send(500, shape('INTERNAL', String(e?.message || e)));
      }
    } finally {
      entry.ms = Date.now() - started;
    }
  }

  // WebSocket upgrades: faults and the bearer are checked before the handshake.
  async upgrade(req, sock, head) {
    const q = req.url.indexOf('?');
    const rawPath = q < 0 ? req.url : req.url.slice(0, q);
    const query = new URLSearchParams(q < 0 ? '' : req.url.slice(q + 1));
    const segments = splitPath(rawPath);
    const entry = this.log.begin(req, rawPath, q < 0 ? '' : req.url.slice(q + 1));
    const refuse = (status, body, type = 'application/json') => {
      const bytes = Buffer.from(body);
      sock.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status] || ''}\r\nContent-Type: ${type}\r\nContent-Length: ${bytes.length}\r\nConnection: close\r\n\r\n` + body);
      entry.status = status;
    };
    const fault = this.faults.take('GET', rawPath);
    if (fault) {
      entry.fault = fault.id;
      if (fault.delay_ms) await sleep(fault.delay_ms);
      if (fault.hang) { this.hangs.add(sock); return; }
      if (fault.drop) { sock.destroy(); entry.status = 'dropped'; return; }
      if (fault.status) {
        const { type, bytes } = faultBody(fault, rawPath);
        return refuse(fault.status, bytes.toString('utf8'), type);
      }
    }
    const m = this.router.match('GET', segments);
    if (!m || m.methodNotAllowed || !m.route.ws) {
      return refuse(404, JSON.stringify(errorBody('NOT_FOUND', `No WebSocket route ${rawPath}.`)));
    }
    entry.route = `WS ${m.route.pattern}`;
    this.log.count(entry);
    const who = this.authenticate(App.bearer(req) || query.get('token') || '');
    if (!who || who.agentToken) {
      const e = invalidSession();
      return refuse(401, JSON.stringify(errorBody(e.code, e.message)));
    }
    entry.status = 101;
    entry.user = who.user.id;
    m.route.handler({ app: this, req, sock, head, query, params: m.params, user: who.user, session: who.session, fault });
  }
}

// The body of an injected failure; the analytics service's errors are {"error": text}.
export function faultBody(f, rawPath = '') {
  const text = rawPath.startsWith('/api/');
  const obj = (message) => (text ? { error: message } : errorBody(f.code || 'FAULT', message, f.details ?? null));
  switch (f.body || 'json') {
    case 'empty':
      return { type: 'application/json', bytes: Buffer.alloc(0) };
    case 'html':
      return { type: 'text/html', bytes: Buffer.from(`<html><head><title>${f.status}</title></head><body><h1>${f.status} Error</h1><p>upstream failure</p></body></html>`) };
    case 'empty_message':
      return { type: 'application/json', bytes: Buffer.from(JSON.stringify(obj(''))) };
    default:
      return { type: 'application/json', bytes: Buffer.from(JSON.stringify(obj(f.message || `Injected failure ${f.status}.`))) };
  }
}

// One request as the handlers see it.
export class Ctx {
  constructor(app, req, res, entry, rawPath, segments, query) {
    this.app = app;
    this.state = app.state;
    this.req = req;
    this.res = res;
    this.entry = entry;
    this.rawPath = rawPath;
    this.segments = segments;
    this.query = query;
    this.params = {};
    this.body = undefined;
    this.raw = null;
    this.user = null;
    this.session = null;
    this.agentToken = null;
    this.done = false;
    this.streaming = false;
    this.fault = null;
  }

  authorize(kind) {
    const token = App.bearer(this.req);
    const who = this.app.authenticate(token);
    if (!who) throw invalidSession();
    if (who.agentToken && kind !== 'board') throw invalidSession();
    this.user = who.user;
    this.session = who.session ?? null;
    this.agentToken = who.agentToken ?? null;
    this.entry.user = who.user.id;
  }

  // The JSON body as an object ({} when none was sent).
  get json() {
    if (this.body === undefined || this.body === null) return {};
    if (typeof this.body !== 'object' || Array.isArray(this.body)) throw badRequest('The request body must be a JSON object.');
    return this.body;
  }

  finish(status, headers, bytes) {
    this.done = true;
    this.entry.status = status;
    this.app.log.reply(this.entry, bytes, headers['Content-Type']);
    const h = { ...headers, 'Content-Length': bytes.length };
    if (this.fault?.drop === 'mid') {
      this.entry.status = `${status} dropped mid-body`;
      this.res.writeHead(status, h);
      this.res.write(bytes.subarray(0, Math.max(1, Math.floor(bytes.length / 2))));
      setImmediate(() => this.req.socket.destroy());
      return;
    }
    this.res.writeHead(status, h);
    this.res.end(bytes);
  }

  send(status, obj) {
    this.finish(status, { 'Content-Type': 'application/json' }, Buffer.from(JSON.stringify(obj)));
  }
  sendBytes(status, bytes, type = 'application/octet-stream') {
    this.finish(status, { 'Content-Type': type }, bytes);
  }
  sendEmpty(status = 204) {
    this.finish(status, {}, Buffer.alloc(0));
  }

  faultReply(f) {
    const { type, bytes } = faultBody(f, this.rawPath);
    this.finish(f.status, { 'Content-Type': type }, bytes);
  }

  // Starts a streamed reply (server-sent events). The fault rule of the request, when it says
  // so, closes the stream after n events.
  stream(status = 200, type = 'text/event-stream') {
    this.streaming = true;
    this.entry.status = status;
    this.res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
    this.res.flushHeaders();
    const app = this.app;
    const sock = this.req.socket;
    app.streams.add(sock);
    const closeAfter = this.fault?.close_after_events ?? null;
    let sent = 0;
    const s = {
      closed: false,
      onClose: [],
      write: (text) => {
        if (s.closed) return false;
        this.res.write(text);
        return true;
      },
      event: (name, data) => {
        if (s.closed) return false;
        this.res.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
        sent++;
        if (closeAfter !== null && sent >= closeAfter) s.end(!!this.fault.abrupt);
        return true;
      },
      end: (abrupt = false) => {
        if (s.closed) return;
        s.closed = true;
        app.streams.delete(sock);
        if (abrupt) sock.destroy();
        else this.res.end();
        for (const f of s.onClose) f();
      },
    };
    this.req.socket.once('close', () => {
      if (!s.closed) {
        s.closed = true;
        app.streams.delete(sock);
        for (const f of s.onClose) f();
      }
    });
    return s;
  }
}
