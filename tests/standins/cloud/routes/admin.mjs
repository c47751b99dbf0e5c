// The test-side API under /_admin: reset, clock, users and sessions without sign-in, mail, codes,
// faults, the request log, the store dump and scan. The web's acts and the scripts of hosting and
// chat register their own admin routes beside their route groups.
import { badRequest, notFound } from '../lib/errors.mjs';
import { iso, isBase64 } from '../lib/util.mjs';
import { createUser, newSession, userByEmail } from '../lib/model.mjs';
import { totpCode } from '../lib/crypto.mjs';

// The store as JSON: maps become objects, byte buffers {"base64": …}.
export function dumpValue(v, seen = new WeakSet()) {
  if (v === null || v === undefined) return v ?? null;
  if (Buffer.isBuffer(v)) return { base64: v.toString('base64') };
  if (v instanceof Map) return Object.fromEntries([...v].map(([k, x]) => [k, dumpValue(x, seen)]));
  if (v instanceof Set) return [...v].map((x) => dumpValue(x, seen));
  if (Array.isArray(v)) return v.map((x) => dumpValue(x, seen));
  if (typeof v === 'function') return undefined;
  if (typeof v === 'object') {
    if (seen.has(v)) return '[seen]';
    seen.add(v);
    const out = {};
    for (const [k, x] of Object.entries(v)) {
      if (k.startsWith('_')) continue; // live objects (sockets, timers) are kept under _names
      const d = dumpValue(x, seen);
      if (d !== undefined) out[k] = d;
    }
    return out;
  }
  return v;
}

// Where a needle occurs: in a text as it is, or inside a base64 text once decoded.
function scanValue(v, needle, path, hits) {
  if (typeof v === 'string') {
    if (v.includes(needle.text)) hits.push({ where: path, as: 'text' });
    else if (v.length >= 8 && isBase64(v)) {
      const bytes = Buffer.from(v, 'base64');
      if (bytes.includes(needle.bytes)) hits.push({ where: path, as: 'base64' });
    }
  } else if (Array.isArray(v)) v.forEach((x, i) => scanValue(x, needle, `${path}[${i}]`, hits));
  else if (v && typeof v === 'object') for (const [k, x] of Object.entries(v)) scanValue(x, needle, path ? `${path}.${k}` : k, hits);
}

// Texts that carry a JSON document are searched both whole and member by member.
function scanText(text, needle, path, hits) {
  const before = hits.length;
  scanValue(text, needle, path, hits);
  if (hits.length > before) return;
  try {
    scanValue(JSON.parse(text), needle, path, hits);
  } catch {
    /* not JSON */
  }
}

export function scan(app, needleText) {
  const needle = { text: needleText, bytes: Buffer.from(needleText, 'utf8') };
  const hits = [];
  scanValue(dumpValue(app.state), needle, 'store', hits);
  for (const e of app.log.entries) {
    if (e.raw_path.startsWith('/_admin')) continue;
    if (e.body !== undefined) scanText(e.body, needle, `log[${e.seq}].body`, hits);
    if (e.body_base64 !== undefined && Buffer.from(e.body_base64, 'base64').includes(needle.bytes)) hits.push({ where: `log[${e.seq}].body`, as: 'bytes' });
    if (e.reply !== undefined) scanText(e.reply, needle, `log[${e.seq}].reply`, hits);
  }
  for (const ev of app.events.sent) scanValue(ev, needle, 'events', hits);
  (app.relaySeen ?? []).forEach((t, i) => scanText(t, needle, `relay[${i}]`, hits));
  return hits;
}

export function userArg(app, b) {
  const u = b.user_id ? app.state.users.get(b.user_id) : b.email ? userByEmail(app, b.email) : undefined;
  if (!u) throw notFound('No such user: give email or user_id of an existing user.');
  return u;
}

export function register(app) {
  const r = app.router;
  const add = (method, path, fn) => r.add(method, '/_admin' + path, fn, { auth: 'none' });

  add('POST', '/reset', (ctx) => {
    app.reset();
    ctx.send(200, { reset: true });
  });

  add('GET', '/clock', (ctx) => ctx.send(200, { now: iso(app.now()), offset_ms: app.state.offsetMs }));
  add('POST', '/clock', (ctx) => {
    const b = ctx.json;
    if (typeof b.now === 'string') {
      const t = Date.parse(b.now);
      if (Number.isNaN(t)) throw badRequest('now must be an RFC 3339 time');
      app.state.offsetMs = t - Date.now();
    }
    if (b.advance_s !== undefined) {
      if (typeof b.advance_s !== 'number') throw badRequest('advance_s must be a number');
      app.state.offsetMs += b.advance_s * 1000;
    }
    ctx.send(200, { now: iso(app.now()), offset_ms: app.state.offsetMs });
  });

  add('GET', '/config', (ctx) => ctx.send(200, app.state.config));
  add('POST', '/config', (ctx) => {
    const cfg = app.state.config;
    for (const [k, v] of Object.entries(ctx.json)) {
      if (!(k in cfg) || k === 'apiBase') throw badRequest(`unknown setting ${k}`);
      cfg[k] = v && typeof v === 'object' && !Array.isArray(v) && cfg[k] && typeof cfg[k] === 'object' ? { ...cfg[k], ...v } : v;
    }
    ctx.send(200, cfg);
  });

  // A user (made when missing), with a session unless asked not to.
  add('POST', '/users', (ctx) => {
    const b = ctx.json;
    if (typeof b.email !== 'string' || !b.email.includes('@')) throw badRequest('email is required');
    const user = createUser(app, b.email, b.display_name);
    const out = { user_id: user.id, email: user.email, display_name: user.displayName };
    if (b.session !== false) {
      const s = newSession(app, user, b.client ?? 'desktop', b.label ?? 'test');
      out.token = s.token;
      out.session_id = s.id;
    }
    ctx.send(200, out);
  });
  add('GET', '/users', (ctx) => ctx.send(200, { users: dumpValue([...app.state.users.values()]) }));

  add('POST', '/sessions', (ctx) => {
    const b = ctx.json;
    const user = userArg(app, b);
    const s = newSession(app, user, b.client ?? 'web', b.label ?? 'test');
    if (typeof b.expires_in_s === 'number') s.expiresAt = app.now() + b.expires_in_s * 1000;
    ctx.send(200, { token: s.token, session_id: s.id });
  });
  // Revokes a session as another device would: by its id or its token.
  add('DELETE', '/sessions/:id', (ctx) => {
    const s = [...app.state.sessions.values()].find((x) => x.id === ctx.params.id || x.token === ctx.params.id);
    if (!s) throw notFound('No such session.');
    s.revoked = true;
    ctx.send(200, { revoked: s.id });
  });

  add('GET', '/mail', (ctx) => {
    const to = ctx.query.get('to');
    const mail = app.state.mail.filter((m) => !to || m.to.toLowerCase() === to.toLowerCase());
    ctx.send(200, { mail });
  });

  // The authenticator code of a user now: of the confirmed secret, else of the pending one.
  add('GET', '/totp', (ctx) => {
    const user = userArg(app, { email: ctx.query.get('email'), user_id: ctx.query.get('user_id') });
    const secret = user.totp.secret || user.totp.pendingSecret;
    if (!secret) throw notFound('This user has no authenticator secret.');
    ctx.send(200, { code: totpCode(secret, app.now()), secret, recovery_codes: user.totp.recovery });
  });

  add('GET', '/faults', (ctx) => ctx.send(200, { faults: app.faults.list(), held: app.faults.waiting.length }));
  add('POST', '/faults/release', (ctx) => ctx.send(200, { released: app.faults.release() }));
  add('POST', '/faults', (ctx) => {
    const rule = app.faults.add(ctx.json);
    const { re, ...out } = rule;
    ctx.send(200, out);
  });
  add('DELETE', '/faults', (ctx) => {
    app.faults.clear();
    ctx.send(200, { cleared: true });
  });
  add('DELETE', '/faults/:id', (ctx) => {
    if (!app.faults.remove(ctx.params.id)) throw notFound('No such fault.');
    ctx.send(200, { removed: ctx.params.id });
  });

  // The request log, without the admin's own requests unless asked for.
  add('GET', '/log', (ctx) => {
    const path = ctx.query.get('path');
    const all = ctx.query.get('admin') === '1';
    let entries = app.log.entries.filter((e) => all || !e.raw_path.startsWith('/_admin'));
    if (path) entries = entries.filter((e) => e.raw_path === path || e.route === path || e.raw_path.startsWith(path));
    const since = Number(ctx.query.get('since') || 0);
    if (since) entries = entries.filter((e) => e.seq > since);
    ctx.send(200, { entries });
  });
  add('DELETE', '/log', (ctx) => {
    app.log.clear();
    ctx.send(200, { cleared: true });
  });
  add('GET', '/counts', (ctx) => ctx.send(200, app.log.counts()));

  add('GET', '/store', (ctx) => ctx.send(200, dumpValue(app.state)));
  add('POST', '/scan', (ctx) => {
    const needle = ctx.json.needle;
    if (typeof needle !== 'string' || !needle) throw badRequest('needle is required');
    const hits = scan(app, needle);
    ctx.send(200, { found: hits.length > 0, hits });
  });

  add('GET', '/events', (ctx) => ctx.send(200, { streams: app.events.conns.size, held: app.events.held?.length ?? null, sent: app.events.sent }));
  add('POST', '/events/hold', (ctx) => {
    app.events.hold();
    ctx.send(200, { holding: true });
  });
  add('POST', '/events/release', (ctx) => {
    const order = ctx.json.order ?? 'sent';
    if (!['sent', 'reverse'].includes(order)) throw badRequest('order must be sent or reverse');
    ctx.send(200, { released: app.events.release(order) });
  });
  // Sends one event of any type to a user's streams.
  add('POST', '/events', (ctx) => {
    const b = ctx.json;
    const user = userArg(app, b);
    if (typeof b.type !== 'string' || !b.type) throw badRequest('type is required');
    app.events.publish([user.id], b.type, b.data ?? {});
    ctx.send(200, { sent: true });
  });

  add('GET', '/analytics', (ctx) => ctx.send(200, { events: app.state.analytics, feedback: dumpValue(app.state.feedback) }));
}
