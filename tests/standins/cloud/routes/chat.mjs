// The served chat: a stream of server-sent events per turn, and the weekly allowance.
// Without a script a turn echoes the last message in three pieces; scripted turns give their
// own status, events, pauses and endings.
import { ApiError, badRequest } from '../lib/errors.mjs';
import { iso, sleep } from '../lib/util.mjs';
import { userArg } from './admin.mjs';

// The allowance renews on Monday at 00:00 UTC.
function renewsAt(ms) {
  const d = new Date(ms);
  const days = (8 - d.getUTCDay()) % 7 || 7;
  return Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate() + days);
}

export function register(app) {
  const r = app.router;
  const used = (uid) => app.state.chat.usage.get(uid) ?? 0;
  const usageOf = (uid) => ({ percent_used: used(uid), renews_at: iso(renewsAt(app.now())) });

  r.add('GET', '/v1/ai/usage', (ctx) => {
    const cfg = app.state.config.chat;
    ctx.send(200, { configured: cfg.configured, ...usageOf(ctx.user.id), models: cfg.models });
  });

  r.add('POST', '/v1/ai/chat', async (ctx) => {
    const cfg = app.state.config.chat;
    const st = app.state.chat;
    const uid = ctx.user.id;
    const script = st.script.length ? st.script.shift() : null;
    st.turns.push({ at: iso(app.now()), user: uid, body: ctx.body ?? null, scripted: !!script });
    if (script?.status) {
      const body = script.body === undefined ? { error: { code: script.code ?? 'FAILED', message: script.message ?? '' } } : script.body;
      if (body === '') return ctx.sendEmpty(script.status);
      return typeof body === 'string' ? ctx.sendBytes(script.status, Buffer.from(body), 'text/plain') : ctx.send(script.status, body);
    }
    if (!cfg.configured) throw new ApiError(503, 'NOT_CONFIGURED', 'AI chat is not available right now.');
    const b = ctx.json;
    if (!Array.isArray(b.messages) || !b.messages.length) throw badRequest('messages must be a list with the new message last', { field: 'messages' });
    for (const [i, m] of b.messages.entries()) {
      if (!m || (m.role !== 'user' && m.role !== 'assistant') || typeof m.content !== 'string') throw badRequest(`messages[${i}] needs a role (user or assistant) and a content`, { field: 'messages' });
    }
    if (!cfg.models.some((m) => m.id === b.model)) throw badRequest(`${b.model} is not a model of the served chat`, { field: 'model' }, 'UNKNOWN_MODEL');
    if (used(uid) >= 100) throw new ApiError(429, 'ALLOWANCE_EXCEEDED', "You have used this week's included AI.");
    const running = st.running.get(uid) ?? 0;
    if (running >= cfg.maxConcurrent) throw new ApiError(429, 'TOO_MANY_REQUESTS', 'Too many chats at once.');
    st.running.set(uid, running + 1);
    const s = ctx.stream();
    s.onClose.push(() => st.running.set(uid, Math.max(0, (st.running.get(uid) ?? 1) - 1)));
    const done = () => {
      st.usage.set(uid, Math.min(100, used(uid) + cfg.percentPerTurn));
      return { stop_reason: 'end_turn', ...usageOf(uid) };
    };
    if (script?.events) {
      for (const ev of script.events) {
        if (s.closed) return;
        if (ev.delay_ms) await sleep(ev.delay_ms);
        if (ev.raw !== undefined) s.write(ev.raw);
        else s.event(ev.event, ev.event === 'done' && !ev.data ? done() : ev.data ?? {});
      }
      if (script.end === 'hang') return;
      return s.end(script.end === 'drop');
    }
    const last = b.messages[b.messages.length - 1].content;
    const reply = `Echo: ${last}`;
    const third = Math.ceil(reply.length / 3);
    for (let i = 0; i < reply.length && !s.closed; i += third) {
      s.event('delta', { text: reply.slice(i, i + third) });
      await sleep(10);
    }
    if (!s.closed) {
      s.event('done', done());
      s.end();
    }
  });

  const add = (method, path, fn) => r.add(method, '/_admin' + path, fn, { auth: 'none' });
  // Scripted turns, used one per chat request in order: {status, code, message, body} for a
  // failure reply, or {events: [{event, data, delay_ms} | {raw}], end: "close"|"drop"|"hang"}.
  add('POST', '/chat/script', (ctx) => {
    const turns = ctx.json.turns;
    if (!Array.isArray(turns)) throw badRequest('turns must be a list');
    app.state.chat.script.push(...turns);
    ctx.send(200, { queued: app.state.chat.script.length });
  });
  add('POST', '/chat/usage', (ctx) => {
    const u = userArg(app, ctx.json);
    if (typeof ctx.json.percent_used !== 'number') throw badRequest('percent_used must be a number');
    app.state.chat.usage.set(u.id, ctx.json.percent_used);
    ctx.send(200, usageOf(u.id));
  });
  add('GET', '/chat', (ctx) => ctx.send(200, { turns: app.state.chat.turns, script: app.state.chat.script }));
}
