// The analytics and feedback service: usage events and a per-machine feedback quota.
// Its failures are {"error": text}, unlike the cloud API's error object.
import { iso } from '../lib/util.mjs';

const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const MAX_FEEDBACK = 5000;

const fail = (ctx, status, text) => ctx.send(status, { error: text });

// The quota window: one day, renewed at the next midnight UTC.
function quota(app, machineId) {
  const st = app.state;
  let q = st.feedback.get(machineId);
  const now = app.now();
  if (!q || now >= q.resetsAt) {
    const d = new Date(now);
    q = { used: 0, resetsAt: Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate() + 1), messages: q?.messages ?? [] };
    st.feedback.set(machineId, q);
  }
  const cap = st.config.feedbackCap;
  return { q, usage: { used: q.used, remaining: Math.max(0, cap - q.used), cap, resets_at: iso(q.resetsAt) } };
}

function body(ctx) {
  const b = ctx.body;
  return b && typeof b === 'object' && !Array.isArray(b) ? b : null;
}

export function register(app) {
  const r = app.router;
  const wrap = (fn) => (ctx) => {
    if (ctx.body === undefined) return fail(ctx, 400, 'the request needs a JSON body');
    if (!body(ctx)) return fail(ctx, 400, 'the request body must be a JSON object');
    return fn(ctx, body(ctx));
  };

  r.add('POST', '/api/v1/analytics/track', wrap((ctx, b) => {
    const key = ctx.req.headers['x-api-key'];
    const want = app.state.config.analyticsKey;
    if (!key || (want ? key !== want : !UUID.test(key))) return fail(ctx, 401, 'invalid api key');
    if (typeof b.event_name !== 'string' || !b.event_name) return fail(ctx, 400, 'event_name is required');
    if (b.properties !== undefined && (typeof b.properties !== 'object' || b.properties === null || Array.isArray(b.properties))) {
      return fail(ctx, 400, 'properties must be an object');
    }
    app.state.analytics.push({ at: iso(app.now()), event_name: b.event_name, properties: b.properties ?? {}, anonymous_id: b.anonymous_id ?? '', api_key: key });
    ctx.send(200, { ok: true });
  }), { auth: 'none' });

  r.add('POST', '/api/v1/feedback/usage', wrap((ctx, b) => {
    if (typeof b.machine_id !== 'string' || !b.machine_id) return fail(ctx, 400, 'machine_id is required');
    ctx.send(200, quota(app, b.machine_id).usage);
  }), { auth: 'none' });

  r.add('POST', '/api/v1/feedback', wrap((ctx, b) => {
    if (typeof b.machine_id !== 'string' || !b.machine_id) return fail(ctx, 400, 'machine_id is required');
    const message = typeof b.message === 'string' ? b.message.trim() : '';
    if (!message) return fail(ctx, 400, 'message is empty');
    if ([...message].length > MAX_FEEDBACK) return fail(ctx, 400, `message is longer than ${MAX_FEEDBACK} characters`);
    const { q, usage } = quota(app, b.machine_id);
    if (usage.remaining <= 0) return fail(ctx, 429, `You have sent ${usage.cap} messages today. You can send more after ${usage.resets_at}.`);
    q.used++;
    q.messages.push({ at: iso(app.now()), message, app_version: b.app_version ?? '', product: b.product ?? '' });
    ctx.send(200, quota(app, b.machine_id).usage);
  }), { auth: 'none' });
}
