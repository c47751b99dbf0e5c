// Sign-in: a link mailed to the address, then an authenticator code when the account has one.
import { badRequest, ApiError } from '../lib/errors.mjs';
import { randomHex, iso } from '../lib/util.mjs';
import { createUser, newSession, userWire } from '../lib/model.mjs';
import { totpAccepts } from '../lib/crypto.mjs';

const TICKET_SECONDS = 300;
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

function signedIn(app, user, client, label) {
  const s = newSession(app, user, client, label);
  return {
    session_token: s.token,
    user: userWire(user),
    totp_required: false,
    totp_token: '',
    expires_in: Math.round((s.expiresAt - app.now()) / 1000),
  };
}

export function register(app) {
  const r = app.router;

  r.add('POST', '/v1/auth/magic-link/request', (ctx) => {
    const email = ctx.json.email;
    if (typeof email !== 'string' || !EMAIL.test(email.trim())) throw badRequest('Enter a valid e-mail address.', { field: 'email' }, 'INVALID_EMAIL');
    const token = 'ml_' + randomHex(20);
    const st = app.state;
    st.magic.set(token, { email: email.trim(), expiresAt: app.now() + st.config.magicLinkMinutes * 60e3, used: false });
    const link = `vesk://auth/verify?token=${token}`;
    st.mail.push({
      to: email.trim(),
      kind: 'sign-in',
      subject: 'Your Vesk sign-in link',
      body: `Open this link to sign in to Vesk:\n\n${link}\n\nIt works once, for ${st.config.magicLinkMinutes} minutes.`,
      link,
      token,
      sent_at: iso(app.now()),
    });
    ctx.send(200, { sent: true });
  }, { auth: 'none' });

  r.add('POST', '/v1/auth/magic-link/verify', (ctx) => {
    const b = ctx.json;
    const token = typeof b.token === 'string' ? b.token.trim() : '';
    const m = app.state.magic.get(token);
    if (!m || m.used || app.now() > m.expiresAt) {
      throw new ApiError(400, 'INVALID_TOKEN', 'This sign-in link has expired or was already used. Request a new one.');
    }
    m.used = true;
    const user = createUser(app, m.email);
    const client = typeof b.client === 'string' ? b.client : '';
    const label = typeof b.label === 'string' ? b.label : '';
    if (user.totp.enrolled) {
      const ticket = 'tt_' + randomHex(20);
      app.state.totpTickets.set(ticket, { userId: user.id, expiresAt: app.now() + TICKET_SECONDS * 1000, client, label });
      return ctx.send(200, { session_token: '', user: userWire(user), totp_required: true, totp_token: ticket, expires_in: TICKET_SECONDS });
    }
    ctx.send(200, signedIn(app, user, client, label));
  }, { auth: 'none' });

  r.add('POST', '/v1/auth/totp', (ctx) => {
    const b = ctx.json;
    const t = app.state.totpTickets.get(typeof b.totp_token === 'string' ? b.totp_token : '');
    if (!t || app.now() > t.expiresAt) throw new ApiError(400, 'INVALID_TOKEN', 'This sign-in has expired. Open a new sign-in link.');
    const user = app.state.users.get(t.userId);
    const code = typeof b.code === 'string' ? b.code.trim() : '';
    const rec = user.totp.recovery.indexOf(code);
    if (!totpAccepts(user.totp.secret, app.now(), code) && rec < 0) {
      throw new ApiError(400, 'INVALID_CODE', 'That code is not right. Enter the current code from your authenticator app.');
    }
    if (rec >= 0) user.totp.recovery.splice(rec, 1);
    app.state.totpTickets.delete(b.totp_token);
    ctx.send(200, signedIn(app, user, t.client, t.label));
  }, { auth: 'none' });
}

