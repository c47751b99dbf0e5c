// The account's event stream (server-sent events). Which writes send which events is told in
// the README; each event goes to every open stream of the users it concerns.
import { notFound } from '../lib/errors.mjs';

const PING_MS = 15000;

export function register(app) {
  app.router.add('GET', '/v1/events', (ctx) => {
    const deviceId = ctx.query.get('device_id') || '';
    if (deviceId) {
      const d = app.state.devices.get(deviceId);
      if (!d || d.userId !== ctx.user.id) throw notFound('No such device.');
    }
    const s = ctx.stream();
    s.write(': connected\n\n');
    app.events.open(ctx.user.id, deviceId, s);
    const ping = setInterval(() => s.write(': ping\n\n'), PING_MS);
    s.onClose.push(() => clearInterval(ping));
  });
}
