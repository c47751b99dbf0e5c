// Devices of an account and the commands the web queues for one of them.
// Fetching queued commands marks them delivered; they stay queued until acknowledged.
import { badRequest, notFound, conflict } from '../lib/errors.mjs';
import { newId, iso } from '../lib/util.mjs';
import { ts } from '../lib/model.mjs';
import { userArg } from './admin.mjs';

export function deviceWire(app, d) {
  return {
    id: d.id,
    name: d.name,
    platform: d.platform,
    kind: d.kind,
    caps: d.caps,
    app_version: d.appVersion,
    online: app.events.online(d.id),
    last_seen_at: iso(d.lastSeenAt),
    created_at: iso(d.createdAt),
  };
}

function commandWire(app, c) {
  return {
    id: c.id,
    user_id: c.userId,
    device_id: c.deviceId,
    project_id: c.projectId,
    type: c.type,
    payload: c.payload,
    status: c.status,
    result: c.result,
    created_by: c.createdBy,
    created_at: iso(c.createdAt),
    expires_at: iso(c.expiresAt),
    delivered_at: ts(c.deliveredAt),
    finished_at: ts(c.finishedAt),
    online: app.events.online(c.deviceId),
  };
}

function ownDevice(ctx, id) {
  const d = ctx.state.devices.get(id);
  if (!d || d.userId !== ctx.user.id) throw notFound('No such device.');
  return d;
}

const optText = (b, f) => {
  if (b[f] !== undefined && typeof b[f] !== 'string') throw badRequest(`${f} must be a string`, { field: f });
};

export function register(app) {
  const r = app.router;

  r.add('POST', '/v1/devices', (ctx) => {
    const b = ctx.json;
    if (typeof b.name !== 'string' || !b.name.trim()) throw badRequest('the device needs a name', { field: 'name' });
    for (const f of ['platform', 'kind', 'app_version']) optText(b, f);
    const d = {
      id: newId(),
      userId: ctx.user.id,
      name: b.name.trim(),
      platform: b.platform ?? '',
      kind: b.kind ?? '',
      caps: b.caps ?? null,
      appVersion: b.app_version ?? '',
      createdAt: app.now(),
      lastSeenAt: app.now(),
    };
    app.state.devices.set(d.id, d);
    ctx.send(201, deviceWire(app, d));
  });

  r.add('GET', '/v1/devices', (ctx) => {
    const list = [...app.state.devices.values()].filter((d) => d.userId === ctx.user.id).sort((a, b) => a.createdAt - b.createdAt);
    ctx.send(200, { devices: list.map((d) => deviceWire(app, d)) });
  });

  r.add('GET', '/v1/devices/:id', (ctx) => ctx.send(200, deviceWire(app, ownDevice(ctx, ctx.params.id))));

  r.add('PATCH', '/v1/devices/:id', (ctx) => {
    const d = ownDevice(ctx, ctx.params.id);
    const b = ctx.json;
    for (const f of ['name', 'app_version']) optText(b, f);
    if (b.name !== undefined) {
      if (!b.name.trim()) throw badRequest('the device needs a name', { field: 'name' });
      d.name = b.name.trim();
    }
    if (b.caps !== undefined) d.caps = b.caps;
    if (b.app_version !== undefined) d.appVersion = b.app_version;
    d.lastSeenAt = app.now();
    ctx.send(200, deviceWire(app, d));
  });

  r.add('DELETE', '/v1/devices/:id', (ctx) => {
    const d = ownDevice(ctx, ctx.params.id);
    app.state.devices.delete(d.id);
    ctx.sendEmpty();
  });

  r.add('GET', '/v1/devices/:id/commands', (ctx) => {
    const d = ownDevice(ctx, ctx.params.id);
    const status = ctx.query.get('status');
    const list = [...app.state.commands.values()]
      .filter((c) => c.deviceId === d.id && (!status || c.status === status))
      .sort((a, b) => a.createdAt - b.createdAt);
    for (const c of list) if (!c.deliveredAt) c.deliveredAt = app.now();
    ctx.send(200, { commands: list.map((c) => commandWire(app, c)) });
  });

  r.add('POST', '/v1/device-commands/:id/ack', (ctx) => {
    const c = app.state.commands.get(ctx.params.id);
    if (!c || c.userId !== ctx.user.id) throw notFound('No such device command.');
    const b = ctx.json;
    if (b.status !== 'done' && b.status !== 'failed') throw badRequest('status must be done or failed', { field: 'status' });
    if (b.result !== undefined && (b.result === null || typeof b.result !== 'object' || Array.isArray(b.result))) throw badRequest('result must be an object', { field: 'result' });
    if (c.finishedAt) throw conflict('ALREADY_FINISHED', 'This command was acknowledged already.');
    c.status = b.status;
    c.result = b.result ?? null;
    c.finishedAt = app.now();
    app.events.publish([c.userId], 'device_command_update', { id: c.id, device_id: c.deviceId, status: c.status });
    ctx.send(200, commandWire(app, c));
  });

  // The web queues a command for a device.
  const add = (method, path, fn) => r.add(method, '/_admin' + path, fn, { auth: 'none' });
  add('POST', '/device-commands', (ctx) => {
    const b = ctx.json;
    const d = app.state.devices.get(b.device_id);
    if (!d) throw notFound('No such device.');
    const user = b.email || b.user_id ? userArg(app, b) : app.state.users.get(d.userId);
    if (typeof b.type !== 'string' || !b.type) throw badRequest('type is required');
    const payload = b.payload !== undefined ? b.payload : b.card_id !== undefined ? { card_id: b.card_id } : null;
    const expiresAt = b.expires_at ? Date.parse(b.expires_at) : app.now() + (b.expires_in_s ?? 600) * 1000;
    const c = {
      id: newId(),
      userId: user.id,
      deviceId: d.id,
      projectId: b.project_id ?? null,
      type: b.type,
      payload,
      status: 'queued',
      result: null,
      createdBy: user.id,
      createdAt: app.now(),
      expiresAt,
      deliveredAt: null,
      finishedAt: null,
    };
    app.state.commands.set(c.id, c);
    app.events.publish([user.id], 'device_command', { id: c.id, device_id: d.id, command_type: c.type });
    ctx.send(200, commandWire(app, c));
  });
  add('GET', '/device-commands', (ctx) => ctx.send(200, { commands: [...app.state.commands.values()].map((c) => commandWire(app, c)) }));
}
