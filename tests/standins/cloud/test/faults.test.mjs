// Each kind of injected fault once, against real HTTP requests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startCloud } from '../testing.mjs';

let cloud, ann;
before(async () => {
  cloud = await startCloud();
  ann = await cloud.user('ann@example.com');
});
after(() => cloud.close());

const fault = (spec) => cloud.admin('POST', '/faults', spec);

// A raw GET that reports how it ended: a reply, an error of the socket, or a time-out.
function rawGet(path, { timeout = 2000, token = ann.token } = {}) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port: cloud.port, path, headers: { Authorization: `Bearer ${token}` }, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
      res.on('error', (e) => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString(), error: e.code || e.message }));
      res.on('aborted', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString(), error: 'aborted' }));
    });
    req.setTimeout(timeout, () => {
      req.destroy();
      resolve({ timedOut: true });
    });
    req.on('error', (e) => resolve({ error: e.code || e.message }));
  });
}

test('a status with each kind of body, for the next request only', async () => {
  const cases = [
    ['json', (r) => assert.deepEqual(r.json, { error: { code: 'BUSY', message: 'try later', details: { retry: 1 } } })],
    ['empty', (r) => assert.equal(r.text, '')],
    ['html', (r) => assert.match(r.text, /^<html>/)],
    ['empty_message', (r) => assert.equal(r.json.error.message, '')],
  ];
  for (const [body, check] of cases) {
    await fault({ method: 'GET', path: '/v1/me', status: 503, body, code: 'BUSY', message: 'try later', details: { retry: 1 }, times: 1 });
    const r = await cloud.request('GET', '/v1/me', { token: ann.token });
    assert.equal(r.status, 503, body);
    check(r);
    assert.equal((await cloud.request('GET', '/v1/me', { token: ann.token })).status, 200, 'used up after one');
  }
});

test('a pattern holds for every request until removed', async () => {
  const f = await fault({ path: '/v1/projects/*/items', status: 500, body: 'html' });
  assert.equal((await cloud.request('GET', '/v1/projects/a/items', { token: ann.token })).status, 500);
  assert.equal((await cloud.request('GET', '/v1/projects/b/items', { token: ann.token })).status, 500);
  assert.equal((await cloud.request('GET', '/v1/projects/b/blobs/x', { token: ann.token })).status, 404);
  await cloud.admin('DELETE', `/faults/${f.id}`);
  assert.equal((await cloud.request('GET', '/v1/projects/a/items', { token: ann.token })).status, 404);
});

test('skip lets the first matching requests through', async () => {
  await fault({ path: '/v1/me', status: 503, skip: 2, times: 1 });
  assert.equal((await rawGet('/v1/me')).status, 200);
  assert.equal((await rawGet('/v1/me')).status, 200);
  assert.equal((await rawGet('/v1/me')).status, 503);
  assert.equal((await rawGet('/v1/me')).status, 200);
});

test('delay, hang and dropped connections', async () => {
  await fault({ path: '/v1/me', delay_ms: 300, times: 1 });
  const t0 = Date.now();
  assert.equal((await rawGet('/v1/me')).status, 200);
  assert.ok(Date.now() - t0 >= 300);

  await fault({ path: '/v1/me', hang: true, times: 1 });
  assert.equal((await rawGet('/v1/me', { timeout: 400 })).timedOut, true);

  await fault({ path: '/v1/me', drop: 'before', times: 1 });
  const before = await rawGet('/v1/me');
  assert.equal(before.status, undefined);
  assert.ok(before.error);

  await fault({ path: '/v1/me', drop: 'mid', times: 1 });
  const mid = await rawGet('/v1/me');
  assert.equal(mid.status, 200);
  assert.ok(mid.error, 'the body ends early');
  assert.ok(mid.body.length > 0 && !mid.body.endsWith('}'));
});

// Reads an event stream until it ends or the wanted number of events came.
function readEvents(path, want, { timeout = 3000 } = {}) {
  return new Promise((resolve) => {
    const events = [];
    let buf = '';
    const req = http.get({ host: '127.0.0.1', port: cloud.port, path, headers: { Authorization: `Bearer ${ann.token}` }, agent: false }, (res) => {
      if (res.statusCode !== 200) {
        res.resume();
        return resolve({ status: res.statusCode, events });
      }
      res.setEncoding('utf8');
      res.on('data', (d) => {
        buf += d;
        for (let i; (i = buf.indexOf('\n\n')) >= 0; ) {
          const block = buf.slice(0, i);
          buf = buf.slice(i + 2);
          const m = /^data: (.*)$/m.exec(block);
          if (m) events.push(JSON.parse(m[1]));
        }
        if (events.length >= want) {
          req.destroy();
          resolve({ status: 200, events, ended: false });
        }
      });
      res.on('end', () => resolve({ status: 200, events, ended: true }));
    });
    req.setTimeout(timeout, () => {
      req.destroy();
      resolve({ status: 200, events, timedOut: true });
    });
  });
}

const sendEvent = (n) => cloud.admin('POST', '/events', { email: 'ann@example.com', type: 'project_updated', data: { project_id: 'p', version: n } });
// Waits until n event streams are open.
async function opened(n) {
  for (let i = 0; i < 200; i++) {
    if ((await cloud.admin('GET', '/events')).streams >= n) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error('the event stream did not open');
}

test('a held request waits for the release and then goes on', async () => {
  await fault({ method: 'GET', path: '/v1/me', hold: true, times: 1 });
  let done = false;
  const held = cloud.request('GET', '/v1/me', { token: ann.token }).then((r) => { done = true; return r; });
  while ((await cloud.admin('GET', '/faults')).held !== 1) await new Promise((r) => setImmediate(r));
  assert.equal((await cloud.request('GET', '/v1/me', { token: ann.token })).status, 200, 'others pass');
  assert.equal(done, false);
  assert.equal((await cloud.admin('POST', '/faults/release')).released, 1);
  assert.equal((await held).status, 200);
});

test('events held and released in reverse', async () => {
  const reading = readEvents('/v1/events', 3);
  await opened(1);
  await cloud.admin('POST', '/events/hold');
  for (const n of [1, 2, 3]) await sendEvent(n);
  await cloud.admin('POST', '/events/release', { order: 'reverse' });
  const r = await reading;
  assert.deepEqual(r.events.map((e) => e.version), [3, 2, 1]);
});

test('a stream closed after n events, and a refused one', async () => {
  await fault({ path: '/v1/events', close_after_events: 2, times: 1 });
  const reading = readEvents('/v1/events', 5);
  await opened(1);
  for (const n of [1, 2, 3]) await sendEvent(n);
  const r = await reading;
  assert.equal(r.ended, true);
  assert.deepEqual(r.events.map((e) => e.version), [1, 2]);

  await fault({ path: '/v1/events', status: 503, body: 'empty', times: 1 });
  assert.equal((await readEvents('/v1/events', 1)).status, 503);
});
