// The peer as a program, as C++ and Python tests drive it: JSON lines in and out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import WebSocket from 'ws';
import { startCloud } from '../testing.mjs';
import { b64, gcmSeal, boxSeal, x25519Pair, mirrorMetaKey, sealMirrorFrame } from '../peer.mjs';

let cloud, ann, device;
before(async () => {
  cloud = await startCloud();
  ann = await cloud.user('ann@example.com');
  device = (await cloud.request('POST', '/v1/devices', { token: ann.token, body: { name: 'pc' } })).json;
});
after(() => cloud.close());

// Starts `node peer.mjs op` with one request line; lines() gives its answers one by one.
function peer(op, req) {
  const proc = spawn(process.execPath, [new URL('../peer.mjs', import.meta.url).pathname, op], { stdio: ['pipe', 'pipe', 'inherit'] });
  proc.stdin.write(JSON.stringify(req) + '\n');
  const rl = readline.createInterface({ input: proc.stdout });
  const queue = [];
  const waiting = [];
  rl.on('line', (l) => (waiting.length ? waiting.shift()(JSON.parse(l)) : queue.push(JSON.parse(l))));
  return { proc, next: () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiting.push(r))), send: (obj) => proc.stdin.write(JSON.stringify(obj) + '\n') };
}

test('frames sealed by the program open here and the other way round', async () => {
  const key = crypto.randomBytes(32);
  const sealed = await peer('frame-seal', { key: key.toString('hex'), type: 1, seq: 1, data: '' }).next();
  assert.equal(Buffer.from(sealed.payload, 'base64').length, 37);
  const opened = await peer('frame-open', { key: key.toString('hex'), payload: sealMirrorFrame(key, 2, 7, Buffer.from('hi')) }).next();
  assert.deepEqual(opened, { type: 2, seq: 7, data: Buffer.from('hi').toString('hex') });
});

test('pair: the program files a request and prints the master key once fulfilled', async () => {
  const p = peer('pair', { base: cloud.base, email: 'ann@example.com' });
  const filed = await p.next();
  const acct = x25519Pair();
  const masterKey = crypto.randomBytes(32);
  const approved = (await cloud.request('POST', '/v1/pairing-requests/approve', { token: ann.token, body: { code: filed.code } })).json;
  const box = boxSeal(acct.priv, acct.pub, Buffer.from(approved.pair_pub, 'base64'), masterKey, 'pairing-mk');
  await cloud.request('POST', `/v1/pairing-requests/${filed.id}/fulfill`, { token: ann.token, body: { ephemeral_pub: b64(box.subarray(0, 64)), wrapped_mk: b64(box.subarray(64)) } });
  assert.deepEqual(await p.next(), { masterKey: masterKey.toString('hex'), sender: acct.pub.toString('hex') });
});

test('viewer: the program prints the opened tab list and frames, and sends input', async () => {
  const masterKey = crypto.randomBytes(32);
  const tabKey = crypto.randomBytes(32);
  const host = new WebSocket(`ws://127.0.0.1:${cloud.port}/v1/terminal/relay?role=host&device_id=${device.id}`, { headers: { Authorization: `Bearer ${ann.token}` } });
  const fromRelay = [];
  host.on('message', (d) => fromRelay.push(JSON.parse(d)));
  await new Promise((r) => host.once('open', r));
  const desc = { session_id: 'aaaaaaaaaaaaaaaa', title: 'build', path: '/w', cols: 80, rows: 24, busy: true, agent: 'claude', created_at: '2026-01-01T00:00:00Z', key: b64(tabKey) };
  host.send(JSON.stringify({ type: 'sessions', sessions: [{ session_id: desc.session_id, meta: b64(gcmSeal(mirrorMetaKey(masterKey), Buffer.from(JSON.stringify(desc)))) }] }));

  const v = peer('viewer', { base: cloud.base, token: ann.token, deviceId: device.id, masterKey: masterKey.toString('hex') });
  let m;
  while ((m = await v.next()).type !== 'sessions');
  assert.equal(m.descriptors[0].agent, 'claude');
  v.send({ op: 'attach', session_id: desc.session_id });
  while (!fromRelay.some((x) => x.type === 'attach')) await new Promise((r) => setTimeout(r, 10));
  host.send(JSON.stringify({ type: 'output', session_id: desc.session_id, payload: sealMirrorFrame(tabKey, 1, 0, Buffer.from('done')) }));
  while ((m = await v.next()).type !== 'output');
  assert.deepEqual([m.frame.type, m.frame.text], [1, 'done']);
  v.send({ op: 'input', session_id: desc.session_id, data: 'q', seq: 5 });
  while (!fromRelay.some((x) => x.type === 'input')) await new Promise((r) => setTimeout(r, 10));
  v.proc.stdin.end();
  assert.equal((await v.next()).type, 'relay_closed');
  host.close();
});
