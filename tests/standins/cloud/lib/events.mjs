// The event stream hub: one entry per open GET /v1/events, events fanned out by user id.
// Events can be held and later released in order or reversed.

export class EventHub {
  constructor(app) {
    this.app = app;
    this.reset();
  }

  reset() {
    for (const c of this.conns ?? []) c.stream.end();
    this.conns = new Set();
    this.held = null;
    this.presence = new Map(); // device id -> open connections (event streams and relay hosts)
    this.sent = [];
  }

  open(userId, deviceId, stream) {
    const c = { userId, deviceId, stream };
    this.conns.add(c);
    stream.onClose.push(() => {
      this.conns.delete(c);
      if (deviceId) this.devicePresence(userId, deviceId, -1);
    });
    if (deviceId) this.devicePresence(userId, deviceId, +1);
    return c;
  }

  // Counts a device's open connections and tells its user when it comes or goes.
  devicePresence(userId, deviceId, delta) {
    const before = this.presence.get(deviceId) || 0;
    const after = Math.max(0, before + delta);
    this.presence.set(deviceId, after);
    const dev = this.app.state.devices.get(deviceId);
    if (dev && dev.userId === userId) {
      dev.lastSeenAt = this.app.now();
      if ((before === 0) !== (after === 0)) this.publish([userId], 'device_presence', { device_id: deviceId, online: after > 0 });
    }
  }

  online(deviceId) {
    return (this.presence.get(deviceId) || 0) > 0;
  }

  publish(userIds, type, data = {}) {
    const ev = { userIds: [...new Set(userIds)], type, data: { type, ...data } };
    if (this.held) {
      this.held.push(ev);
      return;
    }
    this.deliver(ev);
  }

  deliver(ev) {
    this.sent.push({ at: new Date().toISOString(), users: ev.userIds, ...ev.data });
    if (this.sent.length > 5000) this.sent.splice(0, this.sent.length - 5000);
    for (const c of [...this.conns]) {
      if (ev.userIds.includes(c.userId)) c.stream.event(ev.type, ev.data);
    }
  }

  hold() {
    if (!this.held) this.held = [];
  }

  // Sends what was held: "sent" keeps the order, "reverse" turns it round.
  release(order = 'sent') {
    const evs = this.held ?? [];
    this.held = null;
    if (order === 'reverse') evs.reverse();
    for (const ev of evs) this.deliver(ev);
    return evs.length;
  }
}
