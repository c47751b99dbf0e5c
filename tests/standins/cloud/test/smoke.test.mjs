// One row per route group: a request that works, and the error the group answers without a session.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import WebSocket from 'ws';
import { startCloud } from '../testing.mjs';

let cloud, ann, project, board, device;

before(async () => {
  cloud = await startCloud();
  ann = await cloud.user('ann@example.com');
  const r = await cloud.request('POST', '/v1/projects', { token: ann.token, body: { name: 'Api', description: null, name_ct: '', wrapped_pk: 'AAAA', shareable: true } });
  project = r.json;
  board = (await cloud.request('POST', `/v1/projects/${project.id}/boards`, { token: ann.token, body: { name: 'Board' } })).json.board;
  device = (await cloud.request('POST', '/v1/devices', { token: ann.token, body: { name: 'pc' } })).json;
  await cloud.request('POST', '/v1/hosting/apps', { token: ann.token, body: { name: 'shop', mode: 'always_on', size: 'xs' } });
});
after(() => cloud.close());

// [group, method, path (fn of ids), body, expected status, check of the reply]
const rows = [
  ['sign-in', 'POST', () => '/v1/auth/magic-link/request', { email: 'bob@example.com' }, 200, (j) => assert.equal(j.sent, true)],
  ['account', 'GET', () => '/v1/me', undefined, 200, (j) => assert.equal(j.email, 'ann@example.com')],
  ['agent tokens', 'POST', () => `/v1/projects/${project.id}/agent-tokens`, { name: 'ci', expires_in_days: 7 }, 201, (j) => assert.match(j.token, /^vat_/)],
  ['encryption', 'GET', () => '/v1/encryption', undefined, 404, (j) => assert.equal(j.error.code, 'NOT_SET')],
  ['keys, invites', 'GET', () => `/v1/projects/${project.id}/members`, undefined, 200, (j) => assert.equal(j.members[0].role, 'owner')],
  ['pairing', 'GET', () => '/v1/pairing-requests/pending', undefined, 200, (j) => assert.deepEqual(j.pairings, [])],
  ['devices', 'POST', () => '/v1/devices', { name: 'box', platform: 'windows', kind: 'vesk-desktop', caps: { start_card: false, projects: [], card_tabs: [] }, app_version: '1.0' }, 201, (j) => assert.equal(j.name, 'box')],
  ['projects', 'GET', () => '/v1/projects?scope=all', undefined, 200, (j) => assert.equal(j.projects.length, 1)],
  ['items, blobs', 'POST', () => `/v1/projects/${project.id}/items`, { items: [{ client_id: 'c1', kind: 'secret', ciphertext: 'AAAA' }] }, 200, (j) => assert.equal(j.project_version, 1)],
  ['events', 'STREAM', () => '/v1/events', undefined, 200, null],
  ['relay', 'WS', () => `/v1/terminal/relay?role=viewer&device_id=${device.id}`, undefined, 101, null],
  ['boards', 'POST', () => `/v1/boards/${board.id}/cards`, { title: 'First' }, 201, (j) => assert.equal(j.seq, 1)],
  ['served chat', 'GET', () => '/v1/ai/usage', undefined, 200, (j) => assert.equal(j.configured, true)],
  ['hosting apps', 'GET', () => '/v1/hosting/apps', undefined, 200, (j) => assert.equal(j.apps[0].name, 'shop')],
  ['builds, logs', 'STREAM', () => '/v1/hosting/apps/shop/environments/production/logs/stream?tail=10', undefined, 200, null],
  ['variables', 'GET', () => '/v1/hosting/apps/shop/environments/production/sealing', undefined, 200, (j) => assert.match(j.certificate, /BEGIN CERTIFICATE/)],
  ['databases', 'GET', () => '/v1/hosting/tunnel', undefined, 200, (j) => assert.match(j.host_key_fingerprint, /^SHA256:/)],
  ['buckets', 'GET', () => '/v1/hosting/apps/shop/environments/production/buckets', undefined, 200, (j) => assert.deepEqual(j.buckets, [])],
];

// Opens a stream and reports its status and content type, then lets it go.
function openStream(path, token) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port: cloud.port, path, headers: token ? { Authorization: `Bearer ${token}` } : {}, agent: false }, (res) => {
      resolve({ status: res.statusCode, type: res.headers['content-type'], json: null });
      req.destroy();
    });
    req.on('error', (e) => (e.code === 'ECONNRESET' ? null : reject(e)));
  });
}

for (const [group, method, path, body, status, check] of rows) {
  test(`${group}: ${method}`, async () => {
    if (method === 'WS') {
      const open = (token) => new Promise((resolve) => {
        const ws = new WebSocket(`ws://127.0.0.1:${cloud.port}${path()}`, { headers: token ? { Authorization: `Bearer ${token}` } : {} });
        ws.once('open', () => { ws.close(); resolve(101); });
        ws.once('unexpected-response', (_, res) => resolve(res.statusCode));
      });
      assert.deepEqual([await open(ann.token), await open()], [101, 401]);
      return;
    }
    if (method === 'STREAM') {
      const r = await openStream(path(), ann.token);
      assert.deepEqual([r.status, r.type], [200, 'text/event-stream']);
      assert.equal((await openStream(path())).status, 401);
      return;
    }
    const r = await cloud.request(method, path(), { token: ann.token, body });
    assert.equal(r.status, status, r.text);
    check(r.json);
    if (group !== 'sign-in') {
      const anon = await cloud.request(method, path(), { body });
      assert.equal(anon.status, 401);
      assert.equal(anon.json.error.code, 'INVALID_SESSION');
    }
  });
}

test('analytics: track needs a key, feedback counts', async () => {
  const key = '0b0c3d1e-2f40-4a5b-8c6d-7e8f90a1b2c3';
  const anon = await cloud.request('POST', '/api/v1/analytics/track', { body: { event_name: 'x' } });
  assert.equal(anon.status, 401);
  assert.deepEqual(anon.json, { error: 'invalid api key' });
  const ok = await cloud.request('POST', '/api/v1/analytics/track', { body: { event_name: 'app_launched', properties: { device_id: 'd' }, anonymous_id: 'd' }, headers: { 'x-api-key': key } });
  assert.equal(ok.status, 200);
  const sent = await cloud.request('POST', '/api/v1/feedback', { body: { machine_id: 'm', message: 'hi', product: 'Vesk', app_version: '1' } });
  assert.equal(sent.json.used, 1);
  const empty = await cloud.request('POST', '/api/v1/feedback', { body: { machine_id: 'm', message: '  ' } });
  assert.deepEqual([empty.status, empty.json], [400, { error: 'message is empty' }]);
});

test('path segments are decoded one by one; dot segments stay', async () => {
  const r = await cloud.request('GET', `/v1/projects/${project.id}/blobs/a%2Fb`, { token: ann.token });
  assert.equal(r.json.error.code, 'NOT_FOUND');
  await cloud.request('PUT', `/v1/projects/${project.id}/blobs/a%2Fb`, { token: ann.token, raw: Buffer.from('x') });
  const got = await cloud.request('GET', `/v1/projects/${project.id}/blobs/a%2Fb`, { token: ann.token });
  assert.equal(got.text, 'x');
  const dots = await cloud.request('GET', `/v1/projects/${project.id}/../${project.id}/items`, { token: ann.token });
  assert.equal(dots.status, 404);
});

test('scan finds a pushed value as text and inside base64, and not what was never sent', async () => {
  const secret = 'sk-live-4242';
  await cloud.request('POST', `/v1/projects/${project.id}/items`, {
    token: ann.token,
    body: { items: [{ client_id: 'n1', kind: 'note', ciphertext: Buffer.from(`{"value":"${secret}"}`).toString('base64') }, { client_id: 'n2', kind: 'note', ciphertext: 'AAAA', content: `note ${secret}` }] },
  });
  const { found, hits } = await cloud.admin('POST', '/scan', { needle: secret });
  assert.equal(found, true);
  assert.ok(hits.some((h) => h.as === 'base64'));
  assert.ok(hits.some((h) => h.as === 'text'));
  assert.equal((await cloud.admin('POST', '/scan', { needle: 'never-sent-value' })).found, false);
});
