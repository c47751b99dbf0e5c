// Browser pairing: the browser files a request with its one-time key and shows a code; a device
// approves the code and fulfils the request with the master key sealed to that key.
import { badRequest, notFound, ApiError } from '../lib/errors.mjs';
import { newId, isBase64, iso } from '../lib/util.mjs';
import { userArg } from './admin.mjs';
import crypto from 'node:crypto';

const CODE_CHARS = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
const normal = (code) => String(code).replace(/[\s-]/g, '').toUpperCase();

function pendingWire(p) {
  return { id: p.id, client: p.client, label: p.label, created_at: iso(p.createdAt), expires_at: iso(p.expiresAt), pair_pub: p.pairPub };
}

export function register(app) {
  const r = app.router;
  const live = (p) => p.status === 'pending' && app.now() <= p.expiresAt;

  r.add('GET', '/v1/pairing-requests/pending', (ctx) => {
    const dev = ctx.query.get('device_id');
    const list = [...app.state.pairings.values()].filter((p) => p.userId === ctx.user.id && live(p) && (!p.deviceId || !dev || p.deviceId === dev));
    ctx.send(200, { pairings: list.map(pendingWire) });
  });

  r.add('POST', '/v1/pairing-requests/approve', (ctx) => {
    const code = ctx.json.code;
    if (typeof code !== 'string' || !code.trim()) throw badRequest('code is required', { field: 'code' });
    const p = [...app.state.pairings.values()].find((x) => x.userId === ctx.user.id && x.code === normal(code));
    if (!p) throw notFound('No pairing request has that code. Check the code shown in the browser.');
    if (!live(p)) throw new ApiError(410, 'EXPIRED', 'That pairing request has expired. Start pairing again in the browser.');
    p.approvedAt = app.now();
    ctx.send(200, { id: p.id, pair_pub: p.pairPub });
  });

  r.add('POST', '/v1/pairing-requests/:id/fulfill', (ctx) => {
    const p = app.state.pairings.get(ctx.params.id);
    if (!p || p.userId !== ctx.user.id) throw notFound('No such pairing request.');
    if (!live(p)) throw new ApiError(410, 'EXPIRED', 'That pairing request is no longer open.');
    if (!p.approvedAt) throw new ApiError(409, 'NOT_APPROVED', 'Approve the code first.');
    const b = ctx.json;
    for (const f of ['wrapped_mk', 'ephemeral_pub']) {
      if (typeof b[f] !== 'string' || !b[f] || !isBase64(b[f])) throw badRequest(`${f} must be standard base64`, { field: f });
    }
    if (Buffer.from(b.ephemeral_pub, 'base64').length !== 64) throw badRequest('ephemeral_pub must be 64 bytes', { field: 'ephemeral_pub' });
    p.wrappedMk = b.wrapped_mk;
    p.ephemeralPub = b.ephemeral_pub;
    p.status = 'fulfilled';
    p.fulfilledAt = app.now();
    p.fulfilledBy = ctx.session?.id ?? null;
    ctx.send(200, { id: p.id, status: p.status });
  });

  // The browser's side: file a request (it is announced to the account's event streams) and
  // read its outcome.
  const add = (method, path, fn) => r.add(method, '/_admin' + path, fn, { auth: 'none' });
  add('POST', '/pairings', (ctx) => {
    const b = ctx.json;
    const user = userArg(app, b);
    if (typeof b.pair_pub !== 'string' || !isBase64(b.pair_pub) || Buffer.from(b.pair_pub, 'base64').length !== 32) throw badRequest('pair_pub must be 32 bytes of base64');
    const code = b.code ? normal(b.code) : Array.from(crypto.randomBytes(8), (x) => CODE_CHARS[x % CODE_CHARS.length]).join('');
    const p = {
      id: newId(),
      userId: user.id,
      deviceId: b.device_id ?? '',
      client: b.client ?? 'Firefox on Linux',
      label: b.label ?? 'browser',
      code,
      pairPub: b.pair_pub,
      status: 'pending',
      createdAt: app.now(),
      expiresAt: app.now() + (b.expires_in_s ?? 600) * 1000,
      approvedAt: null,
      wrappedMk: '',
      ephemeralPub: '',
    };
    app.state.pairings.set(p.id, p);
    app.events.publish([user.id], 'pairing_request', { id: p.id, device_id: p.deviceId });
    ctx.send(200, { ...pendingWire(p), code: p.code.slice(0, 4) + ' ' + p.code.slice(4) });
  });
  add('GET', '/pairings/:id', (ctx) => {
    const p = app.state.pairings.get(ctx.params.id);
    if (!p) throw notFound('No such pairing request.');
    ctx.send(200, { ...pendingWire(p), status: p.status, code: p.code, wrapped_mk: p.wrappedMk, ephemeral_pub: p.ephemeralPub });
  });
  // A server that swaps the browser's key after the request was listed (tests of the approval).
  add('POST', '/pairings/:id/pair-pub', (ctx) => {
    const p = app.state.pairings.get(ctx.params.id);
    if (!p) throw notFound('No such pairing request.');
    const k = ctx.json.pair_pub;
    if (typeof k !== 'string' || !isBase64(k) || Buffer.from(k, 'base64').length !== 32) throw badRequest('pair_pub must be 32 bytes of base64');
    p.pairPub = k;
    ctx.send(200, pendingWire(p));
  });
}
