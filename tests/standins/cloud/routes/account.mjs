// The account: /v1/me, the authenticator second factor, sessions and agent tokens.
import crypto from 'node:crypto';
import { ApiError, badRequest, notFound } from '../lib/errors.mjs';
import { newId, randomHex, iso } from '../lib/util.mjs';
import { projectAccess, ts } from '../lib/model.mjs';
import { base32, totpAccepts } from '../lib/crypto.mjs';

const wrongCode = () => new ApiError(400, 'INVALID_CODE', 'That code is not right. Enter the current code from your authenticator app.');

function recoveryCodes() {
  return Array.from({ length: 10 }, () => {
    const h = randomHex(5);
    return `${h.slice(0, 5)}-${h.slice(5)}`;
  });
}

export function meRecord(user) {
  return {
    id: user.id,
    email: user.email,
    display_name: user.displayName,
    avatar_color: user.avatarColor,
    has_encryption: !!user.encryption,
    keypair_changed_at: ts(user.keypairChangedAt),
    public_key: user.publicKey ?? '',
  };
}

export function tokenRecord(t) {
  return {
    id: t.id,
    user_id: t.userId,
    project_id: t.projectId,
    name: t.name,
    prefix: t.prefix,
    scopes: t.scopes,
    created_at: iso(t.createdAt),
    last_used_at: ts(t.lastUsedAt),
    expires_at: iso(t.expiresAt),
    revoked_at: ts(t.revokedAt),
  };
}

export function register(app) {
  const r = app.router;

  r.add('GET', '/v1/me', (ctx) => ctx.send(200, meRecord(ctx.user)));

  const totpService = () => {
    if (!app.state.config.totpAvailable) throw new ApiError(501, 'NOT_CONFIGURED', 'Authenticator codes are not offered by this service.');
  };
  const codeOf = (ctx, name) => {
    const c = ctx.json[name];
    if (typeof c !== 'string' || !c.trim()) throw badRequest(`${name} is required`, { field: name });
    return c.trim();
  };

  r.add('GET', '/v1/totp', (ctx) => {
    totpService();
    const t = ctx.user.totp;
    ctx.send(200, { enrolled: t.enrolled, pending: !!t.pendingSecret, confirmed_at: ts(t.confirmedAt), recovery_codes_remaining: t.recovery.length });
  });

  r.add('POST', '/v1/totp/enrol', (ctx) => {
    totpService();
    const t = ctx.user.totp;
    if (t.enrolled) throw new ApiError(409, 'ALREADY_ENROLLED', 'An authenticator app is already set up. Turn it off first.');
    t.pendingSecret = base32(crypto.randomBytes(20));
    const account = ctx.user.email;
    ctx.send(200, {
      secret: t.pendingSecret,
      otpauth_uri: `otpauth://totp/Vesk:${encodeURIComponent(account)}?secret=${t.pendingSecret}&issuer=Vesk&digits=6&period=30`,
      issuer: 'Vesk',
      account,
      digits: 6,
      period: 30,
    });
  });

  r.add('POST', '/v1/totp/confirm', (ctx) => {
    totpService();
    const t = ctx.user.totp;
    const code = codeOf(ctx, 'code');
    if (!t.pendingSecret) throw new ApiError(409, 'NOT_PENDING', 'Start setting up the authenticator app first.');
    if (!totpAccepts(t.pendingSecret, app.now(), code)) throw wrongCode();
    t.secret = t.pendingSecret;
    t.pendingSecret = null;
    t.enrolled = true;
    t.confirmedAt = app.now();
    t.recovery = recoveryCodes();
    ctx.send(200, { confirmed_at: iso(t.confirmedAt), recovery_codes: t.recovery });
  });

  r.add('POST', '/v1/totp/recovery-codes', (ctx) => {
    totpService();
    const t = ctx.user.totp;
    const code = codeOf(ctx, 'code');
    if (!t.enrolled) throw new ApiError(409, 'NOT_ENROLLED', 'No authenticator app is set up.');
    if (!totpAccepts(t.secret, app.now(), code)) throw wrongCode();
    t.recovery = recoveryCodes();
    ctx.send(200, { recovery_codes: t.recovery });
  });

  r.add('DELETE', '/v1/totp', (ctx) => {
    totpService();
    const t = ctx.user.totp;
    const code = codeOf(ctx, 'code_or_recovery');
    if (!t.enrolled) throw new ApiError(409, 'NOT_ENROLLED', 'No authenticator app is set up.');
    const rec = t.recovery.indexOf(code);
    if (!totpAccepts(t.secret, app.now(), code) && rec < 0) throw wrongCode();
    ctx.user.totp = { enrolled: false, pendingSecret: null, secret: null, confirmedAt: null, recovery: [] };
    ctx.sendEmpty();
  });

  r.add('GET', '/v1/sessions', (ctx) => {
    const list = [...app.state.sessions.values()]
      .filter((s) => s.userId === ctx.user.id && !s.revoked && app.now() <= s.expiresAt)
      .sort((a, b) => a.createdAt - b.createdAt)
      .map((s) => ({ id: s.id, client: s.client, label: s.label, created_at: iso(s.createdAt), last_used_at: iso(s.lastUsedAt), current: s === ctx.session }));
    ctx.send(200, { sessions: list });
  });

  r.add('DELETE', '/v1/sessions/:id', (ctx) => {
    const s = [...app.state.sessions.values()].find((x) => x.id === ctx.params.id && x.userId === ctx.user.id && !x.revoked);
    if (!s) throw notFound('No such session.');
    s.revoked = true;
    ctx.sendEmpty();
  });

  r.add('GET', '/v1/projects/:p/agent-tokens', (ctx) => {
    const { project } = projectAccess(ctx, ctx.params.p, { write: true });
    const list = [...app.state.agentTokens.values()].filter((t) => t.projectId === project.id && t.userId === ctx.user.id);
    ctx.send(200, { tokens: list.map(tokenRecord) });
  });

  r.add('POST', '/v1/projects/:p/agent-tokens', (ctx) => {
    const { project } = projectAccess(ctx, ctx.params.p, { write: true });
    const b = ctx.json;
    const name = typeof b.name === 'string' ? b.name.trim() : '';
    if (!name) throw badRequest('Name the agent.', { field: 'name' });
    const days = b.expires_in_days;
    const max = app.state.config.agentTokenMaxDays;
    if (!Number.isInteger(days) || days < 1 || days > max) {
      throw badRequest(`An agent token lasts from 1 to ${max} days.`, { field: 'expires_in_days', min: 1, max }, 'INVALID_EXPIRY');
    }
    const token = 'vat_' + randomHex(24);
    const t = {
      id: newId(),
      userId: ctx.user.id,
      projectId: project.id,
      name,
      token,
      prefix: token.slice(0, 12),
      scopes: ['boards'],
      createdAt: app.now(),
      lastUsedAt: null,
      expiresAt: app.now() + days * 86400e3,
      revokedAt: null,
    };
    app.state.agentTokens.set(t.id, t);
    ctx.send(201, { id: t.id, name: t.name, prefix: t.prefix, token, expires_at: iso(t.expiresAt) });
  });

  r.add('DELETE', '/v1/agent-tokens/:id', (ctx) => {
    const t = app.state.agentTokens.get(ctx.params.id);
    if (!t || t.userId !== ctx.user.id) throw notFound('No such agent token.');
    if (!t.revokedAt) t.revokedAt = app.now();
    ctx.sendEmpty();
  });
}
