// The encryption record, public keys, members and invites with their key hand-over.
// Invites: needs_key is true while the invitee has no public key yet (no account, or no
// encryption set up); ready is true once the owner handed the project key over. The owner's
// machines therefore hand keys over to invites whose needs_key and ready are both false.
import { badRequest, notFound, conflict } from '../lib/errors.mjs';
import { newId, isBase64, iso } from '../lib/util.mjs';
import { createUser, projectAccess, userByEmail, ts } from '../lib/model.mjs';
import { userArg } from './admin.mjs';

const ROLES = ['editor', 'viewer'];
const INVITE_DAYS = 14;

function b64Len(v) {
  return Buffer.from(v, 'base64').length;
}

export function memberRow(app, p, userId, role, m) {
  const u = app.state.users.get(userId);
  return {
    user_id: userId,
    email: u?.email ?? '',
    display_name: u?.displayName ?? '',
    avatar_color: u?.avatarColor ?? '',
    role,
    public_key: u?.publicKey ?? '',
    keypair_changed_at: ts(u?.keypairChangedAt),
    invited_by: m?.invitedBy ?? null,
    created_at: iso(m?.createdAt ?? p.createdAt),
  };
}

function inviteStatus(app, inv) {
  if (inv.status === 'pending' && app.now() > inv.expiresAt) return 'expired';
  return inv.status;
}

function inviteWire(app, inv) {
  const u = userByEmail(app, inv.email);
  return {
    id: inv.id,
    email: inv.email,
    role: inv.role,
    status: inviteStatus(app, inv),
    needs_key: !u?.publicKey,
    ready: !!inv.wrappedPk,
    invitee_public_key: u?.publicKey ?? '',
    keypair_changed_at: ts(u?.keypairChangedAt),
    created_at: iso(inv.createdAt),
    expires_at: iso(inv.expiresAt),
  };
}

// The invitee's membership takes the key handed over for the invite.
function join(app, p, inv, user) {
  const prev = p.members.get(user.id);
  p.members.set(user.id, {
    role: inv.role,
    memberWrappedPk: inv.wrappedPk || prev?.memberWrappedPk || '',
    invitedBy: inv.invitedBy,
    createdAt: prev?.createdAt ?? app.now(),
  });
}

function setEncryption(app, user, rec) {
  const changed = user.publicKey && user.publicKey !== rec.public_key;
  user.encryption = rec;
  if (changed) user.keypairChangedAt = app.now();
  user.publicKey = rec.public_key;
}

export function register(app) {
  const r = app.router;

  r.add('GET', '/v1/encryption', (ctx) => {
    if (!ctx.user.encryption) throw notFound('This account has no cloud encryption set up yet.', 'NOT_SET');
    ctx.send(200, ctx.user.encryption);
  });

  r.add('PUT', '/v1/encryption', (ctx) => {
    const b = ctx.json;
    for (const f of ['wrapped_master_key', 'kdf_salt', 'verifier', 'public_key', 'wrapped_private_key']) {
      if (typeof b[f] !== 'string' || !b[f] || !isBase64(b[f])) throw badRequest(`${f} must be standard base64`, { field: f });
    }
    if (b64Len(b.public_key) !== 32) throw badRequest('public_key must be 32 bytes', { field: 'public_key' });
    // A record may come without kdf_params (older clients): readers then use pbkdf2-sha256, 600000.
    if (b.kdf_params !== undefined && (!b.kdf_params || typeof b.kdf_params !== 'object' || Array.isArray(b.kdf_params))) throw badRequest('kdf_params must be an object', { field: 'kdf_params' });
    if (ctx.user.encryption && app.state.config.encryptionRefuseSecond) {
      throw conflict('ALREADY_SET', 'This account already has cloud encryption set up.');
    }
    const rec = {
      wrapped_master_key: b.wrapped_master_key,
      kdf_salt: b.kdf_salt,
      kdf_params: b.kdf_params,
      verifier: b.verifier,
      public_key: b.public_key,
      wrapped_private_key: b.wrapped_private_key,
    };
    setEncryption(app, ctx.user, rec);
    ctx.send(200, rec);
  });

  r.add('GET', '/v1/users/public-key', (ctx) => {
    const email = ctx.query.get('email');
    if (!email) throw badRequest('email is required', { field: 'email' });
    const lie = app.state.publicKeyLies?.get(email.trim().toLowerCase());
    if (lie) return ctx.send(200, { user_id: lie.user_id, public_key: lie.public_key, keypair_changed_at: null });
    const u = userByEmail(app, email);
    if (!u?.publicKey) throw notFound('No account with a public key has that address.');
    ctx.send(200, { user_id: u.id, public_key: u.publicKey, keypair_changed_at: ts(u.keypairChangedAt) });
  });

  r.add('GET', '/v1/projects/:p/members', (ctx) => {
    const { project: p } = projectAccess(ctx, ctx.params.p);
    const rows = [memberRow(app, p, p.ownerId, 'owner', null)];
    const members = [...p.members].sort((a, b) => a[1].createdAt - b[1].createdAt);
    for (const [uid, m] of members) rows.push(memberRow(app, p, uid, m.role, m));
    ctx.send(200, { members: rows });
  });

  r.add('GET', '/v1/projects/:p/invites', (ctx) => {
    const { project: p } = projectAccess(ctx, ctx.params.p, { owner: true });
    const list = [...app.state.invites.values()].filter((i) => i.projectId === p.id).sort((a, b) => a.createdAt - b.createdAt);
    ctx.send(200, { invites: list.map((i) => inviteWire(app, i)) });
  });

  r.add('POST', '/v1/invites/:id/key', (ctx) => {
    const inv = app.state.invites.get(ctx.params.id);
    if (!inv) throw notFound('No such invite.');
    const { project: p } = projectAccess(ctx, inv.projectId, { owner: true });
    const b = ctx.json;
    if (typeof b.wrapped_pk !== 'string' || !isBase64(b.wrapped_pk) || b64Len(b.wrapped_pk) < 92) throw badRequest('wrapped_pk must be a sealed box in base64', { field: 'wrapped_pk' });
    if (!Number.isInteger(b.key_epoch) || b.key_epoch < 1) throw badRequest('key_epoch must be a whole number of 1 or more', { field: 'key_epoch' });
    const status = inviteStatus(app, inv);
    if (status !== 'pending' && status !== 'accepted') throw conflict('INVITE_CLOSED', `This invite is ${status}.`);
    const invitee = userByEmail(app, inv.email);
    if (!invitee?.publicKey || invitee.publicKey !== b.invitee_public_key) {
      throw conflict('KEY_MISMATCH', "The invitee's key is not the one this key was sealed to.");
    }
    inv.wrappedPk = b.wrapped_pk;
    inv.keyEpoch = b.key_epoch;
    inv.keyedAt = app.now();
    if (p.members.has(invitee.id)) {
      const m = p.members.get(invitee.id);
      m.memberWrappedPk = b.wrapped_pk;
      m.invitedBy = ctx.user.id;
      app.events.publish([invitee.id], 'membership_updated', { project_id: p.id, user_id: invitee.id, action: 'key' });
    }
    app.events.publish([p.ownerId, invitee.id], 'invite_updated', { project_id: p.id, invite_id: inv.id });
    ctx.send(200, inviteWire(app, inv));
  });

  // The web's acts: invites, accepts, removals and key changes.
  const add = (method, path, fn) => r.add(method, '/_admin' + path, fn, { auth: 'none' });

  add('POST', '/invites', (ctx) => {
    const b = ctx.json;
    const p = app.state.projects.get(b.project_id);
    if (!p) throw notFound('No such project.');
    if (typeof b.email !== 'string' || !b.email.includes('@')) throw badRequest('email is required');
    const role = b.role ?? 'editor';
    if (!ROLES.includes(role)) throw badRequest(`role must be ${ROLES.join(' or ')}`);
    const inv = {
      id: newId(),
      projectId: p.id,
      email: b.email.trim(),
      role,
      status: 'pending',
      invitedBy: p.ownerId,
      wrappedPk: '',
      keyEpoch: 0,
      createdAt: app.now(),
      expiresAt: app.now() + (b.expires_in_s ?? INVITE_DAYS * 86400) * 1000,
    };
    app.state.invites.set(inv.id, inv);
    const link = `${app.state.config.apiBase}/invites/${inv.id}`;
    app.state.mail.push({ to: inv.email, kind: 'invite', subject: 'You are invited to a Vesk project', body: `Open ${link} to join.`, link, token: inv.id, sent_at: iso(app.now()) });
    const invitee = userByEmail(app, inv.email);
    app.events.publish(invitee ? [p.ownerId, invitee.id] : [p.ownerId], 'invite_updated', { project_id: p.id, invite_id: inv.id });
    ctx.send(200, inviteWire(app, inv));
  });

  add('POST', '/invites/:id/accept', (ctx) => {
    const inv = app.state.invites.get(ctx.params.id);
    if (!inv) throw notFound('No such invite.');
    const status = inviteStatus(app, inv);
    if (status !== 'pending') throw conflict('INVITE_CLOSED', `This invite is ${status}.`);
    const p = app.state.projects.get(inv.projectId);
    const user = createUser(app, inv.email);
    inv.status = 'accepted';
    join(app, p, inv, user);
    app.events.publish([p.ownerId, user.id], 'membership_updated', { project_id: p.id, user_id: user.id, action: 'joined' });
    app.events.publish([p.ownerId], 'invite_updated', { project_id: p.id, invite_id: inv.id });
    ctx.send(200, inviteWire(app, inv));
  });

  // A dishonest server: the public-key lookup of an address answers with another account and
  // key; a null user_id stops the lie.
  add('POST', '/lies/public-key', (ctx) => {
    const b = ctx.json;
    if (typeof b.email !== 'string' || !b.email) throw badRequest('email is required');
    app.state.publicKeyLies ??= new Map();
    const addr = b.email.trim().toLowerCase();
    if (!b.user_id) app.state.publicKeyLies.delete(addr);
    else app.state.publicKeyLies.set(addr, { user_id: String(b.user_id), public_key: String(b.public_key ?? '') });
    ctx.send(200, { lies: [...app.state.publicKeyLies.keys()] });
  });

  // A dishonest server: a membership names another inviter (a user id, or null) and carries a
  // box of the server's choosing.
  add('POST', '/lies/membership', (ctx) => {
    const b = ctx.json;
    const p = app.state.projects.get(b.project_id);
    if (!p) throw notFound('No such project.');
    const u = userArg(app, b);
    const m = p.members.get(u.id);
    if (!m) throw notFound('That user is not a member.');
    if ('invited_by' in b) m.invitedBy = b.invited_by;
    if (typeof b.member_wrapped_pk === 'string') m.memberWrappedPk = b.member_wrapped_pk;
    ctx.send(200, memberRow(app, p, u.id, m.role, m));
  });

  add('POST', '/invites/:id/revoke', (ctx) => {
    const inv = app.state.invites.get(ctx.params.id);
    if (!inv) throw notFound('No such invite.');
    inv.status = 'revoked';
    app.events.publish([app.state.projects.get(inv.projectId).ownerId], 'invite_updated', { project_id: inv.projectId, invite_id: inv.id });
    ctx.send(200, inviteWire(app, inv));
  });

  add('POST', '/members/remove', (ctx) => {
    const b = ctx.json;
    const p = app.state.projects.get(b.project_id);
    if (!p) throw notFound('No such project.');
    const u = userArg(app, b);
    if (!p.members.delete(u.id)) throw notFound('That user is not a member.');
    app.events.publish([p.ownerId, u.id], 'membership_updated', { project_id: p.id, user_id: u.id, action: 'removed' });
    ctx.send(200, { removed: u.id });
  });

  add('POST', '/members/role', (ctx) => {
    const b = ctx.json;
    const p = app.state.projects.get(b.project_id);
    if (!p) throw notFound('No such project.');
    const u = userArg(app, b);
    const m = p.members.get(u.id);
    if (!m) throw notFound('That user is not a member.');
    if (!ROLES.includes(b.role) && b.role !== 'admin') throw badRequest('role must be editor or viewer (or admin, which clients do not adopt)');
    m.role = b.role;
    app.events.publish([p.ownerId, u.id], 'membership_updated', { project_id: p.id, user_id: u.id, action: 'role' });
    ctx.send(200, memberRow(app, p, u.id, m.role, m));
  });

  // A user's key pair changed on another machine: a new public key, changed now (or at
  // changed_at). Without encryption set up yet, only the public key is recorded.
  add('POST', '/users/keypair', (ctx) => {
    const b = ctx.json;
    const u = userArg(app, b);
    if (typeof b.public_key !== 'string' || !isBase64(b.public_key) || b64Len(b.public_key) !== 32) throw badRequest('public_key must be 32 bytes of base64');
    const at = b.changed_at ? Date.parse(b.changed_at) : app.now();
    if (Number.isNaN(at)) throw badRequest('changed_at must be an RFC 3339 time');
    u.publicKey = b.public_key;
    u.keypairChangedAt = at;
    if (u.encryption) u.encryption = { ...u.encryption, public_key: b.public_key };
    ctx.send(200, { user_id: u.id, public_key: u.publicKey, keypair_changed_at: ts(u.keypairChangedAt) });
  });
}

