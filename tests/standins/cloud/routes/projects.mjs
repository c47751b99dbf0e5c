// Cloud projects, their items and document blobs.
// Items: every POST raises the project's version by one and stamps the items it carries; an item
// is upserted by its client_id; GET ?since=n returns the items stamped after n, deletions too.
import { badRequest, notFound } from '../lib/errors.mjs';
import { newId, isBase64, iso } from '../lib/util.mjs';
import { projectAccess, projectAudience, roleOf, ts } from '../lib/model.mjs';
import { userArg } from './admin.mjs';

const GLOBAL_NAME = '__VESK_GLOBAL__';

// The short key of card references, made from the readable name: its first three letters or
// digits in upper case ("" for the global project and for names held only sealed).
export function cardKeyFrom(name) {
  if (typeof name !== 'string' || name === GLOBAL_NAME) return '';
  return name.replace(/[^A-Za-z0-9]/g, '').slice(0, 3).toUpperCase();
}

export function newProject(app, ownerId, b) {
  const p = {
    id: newId(),
    ownerId,
    name: b.name ?? null,
    description: b.description ?? null,
    icon: b.icon ?? '',
    nameCt: b.name_ct ?? '',
    wrappedPk: b.wrapped_pk ?? '',
    version: 0,
    deleted: false,
    deletedAt: null,
    keyEpoch: 0,
    shareable: b.shareable ?? true,
    boardVersion: 0,
    createdAt: app.now(),
    updatedAt: app.now(),
    members: new Map(),
    items: new Map(),
    blobs: new Map(),
    cardKey: cardKeyFrom(b.name),
    cardSeq: 0,
    board: { boards: new Map(), columns: new Map(), tags: new Map(), cards: new Map(), comments: new Map(), activity: new Map() },
  };
  app.state.projects.set(p.id, p);
  return p;
}

export function projectWire(p, userId, detail = false) {
  const role = roleOf(p, userId) ?? '';
  const member = p.members.get(userId);
  const out = {
    id: p.id,
    name: p.name,
    description: p.description,
    icon: p.icon,
    name_ct: p.nameCt,
    wrapped_pk: role === 'owner' ? p.wrappedPk : '',
    version: p.version,
    deleted: p.deleted,
    role,
    owner_id: p.ownerId,
    key_epoch: p.keyEpoch,
    shareable: p.shareable,
    board_version: p.boardVersion,
    member_wrapped_pk: member?.memberWrappedPk ?? '',
  };
  if (detail) out.invited_by = member?.invitedBy ?? null;
  return out;
}

export function itemWire(it) {
  const out = {
    id: it.id,
    client_id: it.clientId,
    kind: it.kind,
    ciphertext: it.ciphertext,
    content: it.content,
    author_user_id: it.authorUserId,
    version: it.version,
    deleted: it.deleted,
  };
  if (it.deletedAt) out.deleted_at = iso(it.deletedAt);
  return out;
}

function bytesField(b, name, { required = false } = {}) {
  const v = b[name];
  if (v === undefined || v === null) {
    if (required) throw badRequest(`${name} is required`, { field: name });
    return undefined;
  }
  if (!isBase64(v)) throw badRequest(`${name} must be standard base64`, { field: name });
  if (required && v === '') throw badRequest(`${name} must not be empty`, { field: name });
  return v;
}

function textOrNull(b, name) {
  const v = b[name];
  if (v === undefined) return undefined;
  if (v !== null && typeof v !== 'string') throw badRequest(`${name} must be a string or null`, { field: name });
  return v;
}

// Stores one batch of items at the project's next version.
export function pushItems(app, p, authorId, items) {
  if (!Array.isArray(items)) throw badRequest('items must be a list', { field: 'items' });
  items.forEach((it, i) => {
    if (!it || typeof it !== 'object') throw badRequest(`items[${i}] must be an object`);
    if (typeof it.client_id !== 'string' || !it.client_id) throw badRequest(`items[${i}].client_id is required`, { index: i, field: 'client_id' });
    if (typeof it.kind !== 'string' || !it.kind) throw badRequest(`items[${i}].kind is required`, { index: i, field: 'kind' });
    if (it.ciphertext !== undefined && it.ciphertext !== null && !isBase64(it.ciphertext)) throw badRequest(`items[${i}].ciphertext must be standard base64`, { index: i, field: 'ciphertext' });
    if (it.content !== undefined && it.content !== null && typeof it.content !== 'string') throw badRequest(`items[${i}].content must be a string`, { index: i, field: 'content' });
    if (it.deleted !== undefined && typeof it.deleted !== 'boolean') throw badRequest(`items[${i}].deleted must be true or false`, { index: i, field: 'deleted' });
  });
  if (!items.length) return [];
  p.version++;
  p.updatedAt = app.now();
  const out = [];
  for (const it of items) {
    const prev = p.items.get(it.client_id);
    const rec = {
      id: prev?.id ?? newId(),
      clientId: it.client_id,
      kind: it.kind,
      ciphertext: it.ciphertext ?? '',
      content: typeof it.content === 'string' && app.state.config.storeReadableHalf ? it.content : null,
      authorUserId: authorId,
      version: p.version,
      deleted: !!it.deleted,
      deletedAt: it.deleted ? app.now() : null,
    };
    p.items.set(it.client_id, rec);
    out.push(itemWire(rec));
  }
  app.events.publish(projectAudience(p), 'project_updated', { project_id: p.id, version: p.version });
  return out;
}

export function deleteProject(app, p) {
  p.deleted = true;
  p.deletedAt = app.now();
  const audience = projectAudience(p);
  app.events.publish(audience, 'project_updated', { project_id: p.id, version: p.version });
  for (const uid of p.members.keys()) app.events.publish([uid, p.ownerId], 'membership_updated', { project_id: p.id, user_id: uid, action: 'project_deleted' });
}

export function register(app) {
  const r = app.router;

  r.add('GET', '/v1/projects', (ctx) => {
    const scope = ctx.query.get('scope');
    if (scope !== null && scope !== 'all') throw badRequest('scope must be all when given', { field: 'scope' });
    const list = [...app.state.projects.values()].filter((p) => p.ownerId === ctx.user.id || (scope === 'all' && p.members.has(ctx.user.id) && !p.deleted));
    list.sort((a, b) => a.createdAt - b.createdAt || (a.id < b.id ? -1 : 1));
    ctx.send(200, { projects: list.map((p) => projectWire(p, ctx.user.id)) });
  });

  r.add('POST', '/v1/projects', (ctx) => {
    const b = ctx.json;
    const name = textOrNull(b, 'name');
    const description = textOrNull(b, 'description');
    bytesField(b, 'name_ct');
    bytesField(b, 'wrapped_pk', { required: true });
    bytesField(b, 'icon');
    if (b.shareable !== undefined && typeof b.shareable !== 'boolean') throw badRequest('shareable must be true or false', { field: 'shareable' });
    const p = newProject(app, ctx.user.id, { ...b, name, description });
    ctx.send(201, projectWire(p, ctx.user.id));
  });

  r.add('GET', '/v1/projects/:p', (ctx) => {
    const { project } = projectAccess(ctx, ctx.params.p, { allowDeleted: true });
    ctx.send(200, projectWire(project, ctx.user.id, true));
  });

  // Metadata: only the members given change. Other devices hear of it through project_updated
  // with version 0, which asks them to sync whatever their cursor.
  r.add('PUT', '/v1/projects/:p', (ctx) => {
    const { project: p } = projectAccess(ctx, ctx.params.p, { owner: true });
    const b = ctx.json;
    const name = textOrNull(b, 'name');
    const description = textOrNull(b, 'description');
    const nameCt = bytesField(b, 'name_ct');
    const icon = bytesField(b, 'icon');
    if (b.shareable !== undefined && typeof b.shareable !== 'boolean') throw badRequest('shareable must be true or false', { field: 'shareable' });
    if (name !== undefined) {
      p.name = name;
      if (!p.cardKey) p.cardKey = cardKeyFrom(name);
    }
    if (description !== undefined) p.description = description;
    if (nameCt !== undefined) p.nameCt = nameCt;
    if (icon !== undefined) p.icon = icon;
    if (b.shareable !== undefined) p.shareable = b.shareable;
    p.updatedAt = app.now();
    app.events.publish(projectAudience(p), 'project_updated', { project_id: p.id, version: 0 });
    ctx.send(200, projectWire(p, ctx.user.id, true));
  });

  r.add('DELETE', '/v1/projects/:p', (ctx) => {
    const { project } = projectAccess(ctx, ctx.params.p, { owner: true });
    deleteProject(app, project);
    ctx.sendEmpty();
  });

  r.add('GET', '/v1/projects/:p/items', (ctx) => {
    const { project } = projectAccess(ctx, ctx.params.p);
    const sinceText = ctx.query.get('since');
    let since = 0;
    if (sinceText !== null) {
      if (!/^\d+$/.test(sinceText)) throw badRequest('since must be a whole number', { field: 'since' });
      since = Number(sinceText);
    }
    const items = [...project.items.values()].filter((it) => it.version > since).sort((a, b) => a.version - b.version);
    ctx.send(200, { items: items.map(itemWire) });
  });

  r.add('POST', '/v1/projects/:p/items', (ctx) => {
    const { project } = projectAccess(ctx, ctx.params.p, { write: true });
    const items = pushItems(app, project, ctx.user.id, ctx.json.items);
    ctx.send(200, { project_version: project.version, items });
  });

  r.add('PUT', '/v1/projects/:p/blobs/:b', (ctx) => {
    const { project } = projectAccess(ctx, ctx.params.p, { write: true });
    project.blobs.set(ctx.params.b, { bytes: ctx.raw, createdAt: app.now(), by: ctx.user.id });
    ctx.send(200, { id: ctx.params.b, size: ctx.raw.length });
  }, { raw: true });

  r.add('GET', '/v1/projects/:p/blobs/:b', (ctx) => {
    const { project } = projectAccess(ctx, ctx.params.p);
    const blob = project.blobs.get(ctx.params.b);
    if (!blob) throw notFound('No such blob.');
    ctx.sendBytes(200, blob.bytes);
  });

  r.add('DELETE', '/v1/projects/:p/blobs/:b', (ctx) => {
    const { project } = projectAccess(ctx, ctx.params.p, { write: true });
    if (!project.blobs.delete(ctx.params.b)) throw notFound('No such blob.');
    ctx.sendEmpty();
  });

  // The web's acts on projects.
  const add = (method, path, fn) => r.add(method, '/_admin' + path, fn, { auth: 'none' });
  add('POST', '/projects', (ctx) => {
    const b = ctx.json;
    const owner = userArg(app, b);
    const p = newProject(app, owner.id, { name: b.name ?? null, description: b.description ?? null, name_ct: b.name_ct ?? '', wrapped_pk: b.wrapped_pk ?? '', icon: b.icon ?? '', shareable: b.shareable ?? true });
    ctx.send(200, projectWire(p, owner.id, true));
  });
  add('POST', '/projects/:p/delete', (ctx) => {
    const p = app.state.projects.get(ctx.params.p);
    if (!p) throw notFound('No such project.');
    deleteProject(app, p);
    ctx.send(200, { deleted: p.id });
  });
  // Settings of a project that only the service decides: its card key and key epoch.
  add('POST', '/projects/:p', (ctx) => {
    const p = app.state.projects.get(ctx.params.p);
    if (!p) throw notFound('No such project.');
    const b = ctx.json;
    if (typeof b.card_key === 'string') p.cardKey = b.card_key;
    if (Number.isInteger(b.key_epoch)) p.keyEpoch = b.key_epoch;
    if (typeof b.shareable === 'boolean') p.shareable = b.shareable;
    ctx.send(200, { id: p.id, card_key: p.cardKey, key_epoch: p.keyEpoch, shareable: p.shareable });
  });
  // Items written as another device or the web would, with the author given; an item may set
  // its deleted_at (null leaves it out, as older writers did).
  add('POST', '/projects/:p/items', (ctx) => {
    const p = app.state.projects.get(ctx.params.p);
    if (!p) throw notFound('No such project.');
    const a = ctx.json.author;
    const author = a ? userArg(app, typeof a === 'string' ? { email: a } : a) : app.state.users.get(p.ownerId);
    const given = ctx.json.items;
    pushItems(app, p, author.id, given);
    for (const it of Array.isArray(given) ? given : []) {
      if (!('deleted_at' in it)) continue;
      const t = it.deleted_at === null ? null : Date.parse(it.deleted_at);
      if (Number.isNaN(t)) throw badRequest('deleted_at must be an RFC 3339 time or null');
      p.items.get(it.client_id).deletedAt = t;
    }
    ctx.send(200, { project_version: p.version, items: given.map((it) => itemWire(p.items.get(it.client_id))) });
  });

  // A dishonest server: re-posts a stored item's ciphertext under another client id (or its own)
  // with another kind and no readable copy.
  add('POST', '/projects/:p/items/relabel', (ctx) => {
    const p = app.state.projects.get(ctx.params.p);
    if (!p) throw notFound('No such project.');
    const b = ctx.json;
    const from = p.items.get(b.from);
    if (!from) throw notFound('No such item.');
    const prev = p.items.get(b.client_id || b.from);
    pushItems(app, p, prev?.authorUserId ?? from.authorUserId, [{ client_id: b.client_id || b.from, kind: b.kind || 'note', ciphertext: from.ciphertext }]);
    ctx.send(200, itemWire(p.items.get(b.client_id || b.from)));
  });

  app.projectWire = projectWire;
  app.ts = ts;
}
