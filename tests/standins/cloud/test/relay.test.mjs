// The terminal relay between a host (built here from the frame format) and the peer's viewer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import WebSocket from 'ws';
import { startCloud } from '../testing.mjs';
import { Viewer, b64, gcmSeal, mirrorMetaKey, sealMirrorFrame, openMirrorFrame } from '../peer.mjs';

let cloud, ann, device;
const masterKey = crypto.randomBytes(32);

before(async () => {
  cloud = await startCloud();
  ann = await cloud.user('ann@example.com');
  device = (await cloud.request('POST', '/v1/devices', { token: ann.token, body: { name: 'box', platform: 'windows', kind: 'vesk-desktop', caps: {}, app_version: '1' } })).json;
});
after(() => cloud.close());

// A host as the desktop makes one: sealed descriptors under the meta key, frames under a tab key.
async function openHost() {
  const ws = new WebSocket(`ws://127.0.0.1:${cloud.port}/v1/terminal/relay?role=host&device_id=${device.id}`, { headers: { Authorization: `Bearer ${ann.token}` } });
  const got = [];
  const waiters = [];
  ws.on('message', (d) => {
    const m = JSON.parse(d);
    const w = waiters.find((x) => x.test(m));
    if (w) {
      waiters.splice(waiters.indexOf(w), 1);
      w.resolve(m);
    } else got.push(m);
  });
  await new Promise((r, j) => { ws.once('open', r); ws.once('error', j); });
  const next = (test) => {
    const i = got.findIndex(test);
    if (i >= 0) return Promise.resolve(got.splice(i, 1)[0]);
    return new Promise((resolve) => waiters.push({ test, resolve }));
  };
  const closed = new Promise((r) => ws.on('close', (code) => r(code)));
  return { ws, next, closed, send: (m) => ws.send(JSON.stringify(m)) };
}

test('a round trip: announce, attach, snapshot, live output, input, viewer gone', async () => {
  const host = await openHost();
  const tabKey = crypto.randomBytes(32);
  const descriptor = { session_id: '0123456789abcdef', device_id: device.id, title: 'shell', path: '/w', cols: 80, rows: 24, busy: false, agent: '', created_at: '2026-01-01T00:00:00Z', key: b64(tabKey) };
  host.send({ type: 'sessions', sessions: [{ session_id: descriptor.session_id, meta: b64(gcmSeal(mirrorMetaKey(masterKey), Buffer.from(JSON.stringify(descriptor)))) }] });

  const viewer = new Viewer(cloud.base, ann.token, device.id, masterKey, { label: 'Firefox' });
  await viewer.open();
  const list = await viewer.next((m) => m.type === 'sessions');
  assert.equal(list.descriptors[0].title, 'shell');

  viewer.attach(descriptor.session_id);
  const attach = await host.next((m) => m.type === 'attach');
  assert.deepEqual([attach.session_id, attach.label], [descriptor.session_id, 'Firefox']);
  assert.ok(attach.client_id);

  host.send({ type: 'output', session_id: descriptor.session_id, client_id: attach.client_id, payload: sealMirrorFrame(tabKey, 0, 0, Buffer.from('$ ')) });
  host.send({ type: 'output', session_id: descriptor.session_id, payload: sealMirrorFrame(tabKey, 1, 0, Buffer.from('ls\r\n')) });
  const snap = await viewer.next((m) => m.type === 'output' && m.frame.type === 0);
  const live = await viewer.next((m) => m.type === 'output' && m.frame.type === 1);
  assert.equal(snap.frame.data.toString(), '$ ');
  assert.equal(live.frame.data.toString(), 'ls\r\n');

  viewer.input(descriptor.session_id, 'pwd\r');
  const input = await host.next((m) => m.type === 'input');
  const f = openMirrorFrame(tabKey, input.payload);
  assert.deepEqual([f.type, f.data.toString(), input.client_id], [2, 'pwd\r', attach.client_id]);

  viewer.close();
  const gone = await host.next((m) => m.type === 'client_gone');
  assert.equal(gone.client_id, attach.client_id);
  host.ws.close(1000);
});

test('the host counts as online; a newer host replaces the older one', async () => {
  const first = await openHost();
  const devs = (await cloud.request('GET', '/v1/devices', { token: ann.token })).json.devices;
  assert.equal(devs.find((d) => d.id === device.id).online, true);
  const second = await openHost();
  assert.equal(await first.closed, 4001);
  second.ws.close(1000);
});

test('a relay closed after n messages with a code, and a refused one', async () => {
  await cloud.admin('POST', '/faults', { path: '/v1/terminal/relay', close_after_events: 2, close_code: 4010, times: 1 });
  const viewer = new Viewer(cloud.base, ann.token, device.id, masterKey);
  await viewer.open();
  assert.equal((await viewer.closed).code, 4010);
  assert.equal(viewer.received.length, 2);

  await cloud.admin('POST', '/faults', { path: '/v1/terminal/relay', status: 503, body: 'empty', times: 1 });
  await assert.rejects(new Viewer(cloud.base, ann.token, device.id, masterKey).open(), /relay: 503/);
  await assert.rejects(new Viewer(cloud.base, 'vst_nope', device.id, masterKey).open(), /relay: 401/);
});

test('scan sees every text the relay carried; a host that ends is noted with its code', async () => {
  const host = await openHost();
  const viewer = new Viewer(cloud.base, ann.token, device.id, masterKey, { label: 'relay-only-label' });
  await viewer.open();
  host.send({ type: 'output', session_id: 'feedfacefeedface', payload: b64(Buffer.from('carried in the clear')) });
  await viewer.next((m) => m.type === 'hello');
  const found = await cloud.admin('POST', '/scan', { needle: 'relay-only-label' });
  assert.ok(found.hits.some((h) => h.where.startsWith('relay[')), JSON.stringify(found.hits));
  const inBase64 = await cloud.admin('POST', '/scan', { needle: 'carried in the clear' });
  assert.ok(inBase64.hits.some((h) => h.where.startsWith('relay[') && h.as === 'base64'), JSON.stringify(inBase64.hits));
  host.ws.close(1000);
  assert.equal(await host.closed, 1000);
  viewer.close();
  for (;;) {
    const relay = await cloud.admin('GET', '/relay');
    if (relay[device.id].messages.some((m) => m.dir === 'host_closed' && m.code === 1000)) break;
    await new Promise((r) => setTimeout(r, 20));
  }
});
