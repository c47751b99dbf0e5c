// The terminal relay: one WebSocket per device host (role=host) and any number of viewers
// (role=viewer), routed by message type. The relay sees routing fields and opaque sealed texts.
// Viewers are given an id (client_id) and a label; a newer host of the same device replaces the
// older one, which is closed with 4001.
import { WebSocketServer } from 'ws';
import { errorBody, notFound } from '../lib/errors.mjs';
import { newId } from '../lib/util.mjs';

const MAX_MESSAGE = 4 * 1024 * 1024;
const KEEP_MESSAGES = 2000;
const KEEP_TEXTS = 20000;

export function register(app) {
  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_MESSAGE });
  let relays = new Map(); // device id -> {host, sessions, viewers, messages}
  // Every text the relay received or sent, whole, for the admin scan.
  app.relaySeen = [];
  const seen = (text) => {
    app.relaySeen.push(text);
    if (app.relaySeen.length > KEEP_TEXTS) app.relaySeen.splice(0, app.relaySeen.length - KEEP_TEXTS);
  };
  app.resetHooks.push(() => {
    app.relaySeen = [];
    for (const d of relays.values()) {
      d.host?.ws.terminate();
      for (const v of d.viewers.values()) v.ws.terminate();
    }
    relays = new Map();
  });

  const relayOf = (deviceId) => {
    let d = relays.get(deviceId);
    if (!d) {
      d = { host: null, sessions: null, viewers: new Map(), messages: [] };
      relays.set(deviceId, d);
    }
    return d;
  };

  // One relay message: a JSON object with a type, else null (ignored).
  const message = (data) => {
    try {
      const text = data.toString('utf8');
      seen(text);
      const m = JSON.parse(text);
      return m && typeof m.type === 'string' ? m : null;
    } catch {
      return null;
    }
  };

  const note = (d, dir, msg) => {
    d.messages.push({ dir, type: msg.type, session_id: msg.session_id ?? '', client_id: msg.client_id ?? '', payload_bytes: typeof msg.payload === 'string' ? msg.payload.length : 0, sessions: Array.isArray(msg.sessions) ? msg.sessions.length : undefined });
    if (d.messages.length > KEEP_MESSAGES) d.messages.splice(0, d.messages.length - KEEP_MESSAGES);
  };

  // A socket with the fault rule of its upgrade: close after n messages sent, or at once, with a code.
  function wrap(ws, fault) {
    const after = fault?.close_after_events ?? null;
    const code = fault?.close_code ?? (after !== null ? 1011 : null);
    let sent = 0;
    const conn = {
      ws,
      send(msg) {
        if (ws.readyState !== ws.OPEN) return;
        const text = JSON.stringify(msg);
        seen(text);
        ws.send(text);
        sent++;
        if (after !== null && sent >= after) ws.close(code, fault.close_reason ?? 'closed by the stand-in');
      },
    };
    if (code !== null && after === null) setImmediate(() => ws.close(code, fault.close_reason ?? 'closed by the stand-in'));
    return conn;
  }

  function host(d, conn, user, deviceId) {
    if (d.host) d.host.ws.close(4001, 'replaced by a newer host connection');
    d.host = conn;
    d.sessions = null;
    app.events.devicePresence(user.id, deviceId, +1);
    for (const v of d.viewers.values()) v.send({ type: 'host', online: true });
    conn.ws.on('message', (data) => {
      const m = message(data);
      if (!m) return;
      note(d, 'from_host', m);
      if (m.type === 'sessions') {
        d.sessions = Array.isArray(m.sessions) ? m.sessions : [];
        for (const v of d.viewers.values()) v.send({ type: 'sessions', sessions: d.sessions });
      } else if (m.type === 'output') {
        if (m.client_id) d.viewers.get(m.client_id)?.send({ type: 'output', session_id: m.session_id, client_id: m.client_id, payload: m.payload });
        else for (const v of d.viewers.values()) if (v.attached.has(m.session_id)) v.send({ type: 'output', session_id: m.session_id, payload: m.payload });
      } else if (m.type === 'closed') {
        for (const v of d.viewers.values()) {
          v.attached.delete(m.session_id);
          v.send({ type: 'closed', session_id: m.session_id });
        }
      } else if (m.type === 'detach') {
        const v = d.viewers.get(m.client_id);
        if (v) {
          v.attached.delete(m.session_id);
          v.send({ type: 'detach', session_id: m.session_id, client_id: m.client_id });
        }
      }
    });
    conn.ws.on('close', (code) => {
      d.messages.push({ dir: 'host_closed', type: 'close', code });
      if (d.host !== conn) return;
      d.host = null;
      d.sessions = null;
      app.events.devicePresence(user.id, deviceId, -1);
      for (const v of d.viewers.values()) {
        v.attached.clear();
        v.send({ type: 'host', online: false });
      }
    });
  }

  function viewer(d, conn, label) {
    const id = newId();
    conn.id = id;
    conn.label = label;
    conn.attached = new Set();
    d.viewers.set(id, conn);
    conn.send({ type: 'hello', client_id: id, label });
    conn.send({ type: 'host', online: !!d.host });
    if (d.sessions) conn.send({ type: 'sessions', sessions: d.sessions });
    const toHost = (msg) => {
      note(d, 'to_host', msg);
      d.host?.send(msg);
    };
    conn.ws.on('message', (data) => {
      const m = message(data);
      if (!m || typeof m.session_id !== 'string') return;
      note(d, 'from_viewer', m);
      if (m.type === 'attach') {
        conn.attached.add(m.session_id);
        toHost({ type: 'attach', session_id: m.session_id, client_id: id, label });
      } else if (m.type === 'detach') {
        conn.attached.delete(m.session_id);
        toHost({ type: 'detach', session_id: m.session_id, client_id: id });
      } else if (m.type === 'input' && conn.attached.has(m.session_id) && typeof m.payload === 'string') {
        toHost({ type: 'input', session_id: m.session_id, client_id: id, payload: m.payload });
      }
    });
    conn.ws.on('close', () => {
      d.viewers.delete(id);
      toHost({ type: 'client_gone', client_id: id });
    });
  }

  app.router.add('GET', '/v1/terminal/relay', ({ req, sock, head, query, user, fault }) => {
    const refuse = (status, code, message) => {
      const body = JSON.stringify(errorBody(code, message));
      sock.end(`HTTP/1.1 ${status} Refused\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
    };
    const role = query.get('role');
    const deviceId = query.get('device_id') || '';
    if (role !== 'host' && role !== 'viewer') return refuse(400, 'BAD_REQUEST', 'role must be host or viewer');
    const dev = app.state.devices.get(deviceId);
    if (!dev || dev.userId !== user.id) return refuse(404, 'NOT_FOUND', 'No such device.');
    wss.handleUpgrade(req, sock, head, (ws) => {
      const d = relayOf(deviceId);
      const conn = wrap(ws, fault);
      if (role === 'host') host(d, conn, user, deviceId);
      else viewer(d, conn, query.get('label') || 'browser');
    });
  }, { ws: true });

  // A dishonest relay: a message of its own making to the device's host, for instance input under a
  // viewer id it invented.
  app.router.add('POST', '/_admin/relay/:device/to-host', (ctx) => {
    const d = relays.get(ctx.params.device);
    if (!d?.host) throw notFound('No host on the relay for that device.');
    note(d, 'to_host', ctx.json);
    d.host.send(ctx.json);
    ctx.send(200, { sent: true });
  }, { auth: 'none' });

  app.router.add('GET', '/_admin/relay', (ctx) => {
    const out = {};
    for (const [id, d] of relays) {
      out[id] = {
        host: !!d.host,
        sessions: d.sessions,
        viewers: [...d.viewers.values()].map((v) => ({ client_id: v.id, label: v.label, attached: [...v.attached] })),
        messages: d.messages,
      };
    }
    ctx.send(200, out);
  }, { auth: 'none' });
}
