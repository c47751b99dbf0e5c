// Accounts, sessions and project access, shared by the route groups.
import { notFound, roleRequired, invalidSession } from './errors.mjs';
import { newId, randomHex, iso, lower } from './util.mjs';

const COLORS = ['#e5484d', '#f76b15', '#ffc53d', '#46a758', '#12a594', '#0090ff', '#6e56cf', '#d6409f'];

export function userByEmail(app, email) {
  const id = app.state.usersByEmail.get(lower(email));
  return id ? app.state.users.get(id) : undefined;
}

export function createUser(app, email, displayName = '') {
  const st = app.state;
  const clean = String(email).trim();
  const existing = userByEmail(app, clean);
  if (existing) return existing;
  const u = {
    id: newId(),
    email: clean,
    displayName: displayName || clean.split('@')[0],
    avatarColor: COLORS[st.users.size % COLORS.length],
    createdAt: app.now(),
    publicKey: null,
    keypairChangedAt: null,
    encryption: null,
    totp: { enrolled: false, pendingSecret: null, secret: null, confirmedAt: null, recovery: [] },
    hosting: null,
  };
  st.users.set(u.id, u);
  st.usersByEmail.set(lower(clean), u.id);
  return u;
}

export function newSession(app, user, client = 'desktop', label = '') {
  const s = {
    id: newId(),
    token: 'vst_' + randomHex(24),
    userId: user.id,
    client,
    label,
    createdAt: app.now(),
    lastUsedAt: app.now(),
    expiresAt: app.now() + app.state.config.sessionDays * 86400e3,
    revoked: false,
  };
  app.state.sessions.set(s.token, s);
  return s;
}

export function userWire(user) {
  return { email: user.email, id: user.id, display_name: user.displayName };
}

// A user's role on a project: "owner", the member's role, or undefined.
export function roleOf(p, userId) {
  if (p.ownerId === userId) return 'owner';
  return p.members.get(userId)?.role;
}

// The project a request may work on. Agent tokens reach only their own project; people who are
// neither owner nor member get NOT_FOUND; writes need an editor or the owner, owner-only acts the
// owner.
export function projectAccess(ctx, projectId, { write = false, owner = false, allowDeleted = false } = {}) {
  if (ctx.agentToken && ctx.agentToken.projectId !== projectId) throw invalidSession();
  const p = ctx.state.projects.get(projectId);
  if (!p || (p.deleted && !allowDeleted)) throw notFound('No such project.');
  const role = roleOf(p, ctx.user.id);
  if (!role) throw notFound('No such project.');
  if (owner && role !== 'owner') throw roleRequired('Only the project owner can do that.');
  if (write && role === 'viewer') throw roleRequired();
  return { project: p, role };
}

// Everyone who sees a project: its owner and members.
export const projectAudience = (p) => [p.ownerId, ...p.members.keys()];

export const ts = (ms) => (ms === null || ms === undefined ? null : iso(ms));
