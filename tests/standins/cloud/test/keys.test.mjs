// Keys between people: encryption records, invites with their key hand-over, members, pairing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startCloud } from '../testing.mjs';
import { Member, pairBrowser, b64, boxSeal, x25519Pair } from '../peer.mjs';

let cloud;
before(async () => {
  cloud = await startCloud();
});
after(() => cloud.close());

test('an invite goes from needs_key to ready, and the member opens the key sealed to it', async () => {
  const annS = await cloud.user('ann@example.com');
  const ann = await new Member(cloud.base, annS.token).setUp();
  const { project, key } = await ann.createProject('Api');
  const inv = await cloud.admin('POST', '/invites', { project_id: project.id, email: 'Bob@Example.com', role: 'viewer' });
  const state = async () => (await ann.request('GET', `/v1/projects/${project.id}/invites`)).invites[0];
  assert.deepEqual([(await state()).needs_key, (await state()).ready, (await state()).status], [true, false, 'pending']);

  const bobS = await cloud.user('bob@example.com');
  const bob = await new Member(cloud.base, bobS.token).setUp();
  const looked = await ann.request('GET', '/v1/users/public-key?email=bob%40example.com');
  assert.equal(looked.public_key, b64(bob.pub));
  assert.equal(looked.keypair_changed_at, null, 'a first key pair is not a change');
  assert.deepEqual([(await state()).needs_key, (await state()).ready], [false, false]);

  const box = boxSeal(ann.priv, ann.pub, bob.pub, key, 'project-key');
  const wrong = await cloud.request('POST', `/v1/invites/${inv.id}/key`, { token: annS.token, body: { wrapped_pk: b64(box), key_epoch: 1, invitee_public_key: b64(x25519Pair().pub) } });
  assert.equal(wrong.json.error.code, 'KEY_MISMATCH');
  await ann.request('POST', `/v1/invites/${inv.id}/key`, { wrapped_pk: b64(box), key_epoch: 1, invitee_public_key: b64(bob.pub) });
  assert.equal((await state()).ready, true);

  await cloud.admin('POST', `/invites/${inv.id}/accept`);
  const shared = (await bob.request('GET', '/v1/projects?scope=all')).projects;
  assert.deepEqual(shared.map((p) => [p.id, p.role]), [[project.id, 'viewer']]);
  assert.deepEqual((await bob.request('GET', '/v1/projects')).projects, [], 'the plain list holds owned projects only');
  const opened = await bob.projectKey(project.id);
  assert.deepEqual([opened.key, opened.sender], [key, ann.pub]);
  assert.equal((await bob.request('GET', `/v1/projects/${project.id}`)).invited_by, annS.user_id);

  const push = await cloud.request('POST', `/v1/projects/${project.id}/items`, { token: bobS.token, body: { items: [] } });
  assert.equal(push.json.error.code, 'ROLE_REQUIRED', 'viewers do not write');
  const invites = await cloud.request('GET', `/v1/projects/${project.id}/invites`, { token: bobS.token });
  assert.equal(invites.json.error.code, 'ROLE_REQUIRED');

  await cloud.admin('POST', '/members/remove', { project_id: project.id, email: 'bob@example.com' });
  assert.deepEqual((await bob.request('GET', '/v1/projects?scope=all')).projects, []);
  assert.equal((await cloud.request('GET', `/v1/projects/${project.id}/boards`, { token: bobS.token })).json.error.code, 'NOT_FOUND');
});

test('a second encryption set-up replaces the record and dates the key change, unless refused', async () => {
  const s = await cloud.user('cy@example.com');
  const cy = await new Member(cloud.base, s.token).setUp();
  await new Member(cloud.base, s.token).setUp();
  const me = (await cloud.request('GET', '/v1/me', { token: s.token })).json;
  assert.notEqual(me.public_key, b64(cy.pub));
  assert.ok(me.keypair_changed_at);
  await cloud.admin('POST', '/config', { encryptionRefuseSecond: true });
  await assert.rejects(new Member(cloud.base, s.token).setUp(), /ALREADY_SET/);
  await cloud.admin('POST', '/config', { encryptionRefuseSecond: false });
});

test('a browser pairs: the device approves the code and the browser opens the master key', async () => {
  const s = await cloud.user('dee@example.com');
  const acct = x25519Pair();
  const masterKey = crypto.randomBytes(32);
  const browser = await pairBrowser(cloud.base, 'dee@example.com');
  const pending = (await cloud.request('GET', '/v1/pairing-requests/pending', { token: s.token })).json.pairings;
  assert.equal(pending[0].id, browser.id);

  const approved = (await cloud.request('POST', '/v1/pairing-requests/approve', { token: s.token, body: { code: browser.code.replace(/\s/g, '') } })).json;
  const box = boxSeal(acct.priv, acct.pub, Buffer.from(approved.pair_pub, 'base64'), masterKey, 'pairing-mk');
  await cloud.request('POST', `/v1/pairing-requests/${approved.id}/fulfill`, { token: s.token, body: { ephemeral_pub: b64(box.subarray(0, 64)), wrapped_mk: b64(box.subarray(64)) } });
  const got = await browser.masterKey();
  assert.deepEqual([got.masterKey, got.sender], [masterKey, acct.pub]);

  const again = await cloud.request('POST', '/v1/pairing-requests/approve', { token: s.token, body: { code: 'NOPE1234' } });
  assert.equal(again.json.error.code, 'NOT_FOUND');
});

test('sign-in with a second step, sessions and their revocation', async () => {
  const s = await cloud.user('eve@example.com');
  const enrol = (await cloud.request('POST', '/v1/totp/enrol', { token: s.token })).json;
  assert.equal(enrol.digits, 6);
  const { code } = await cloud.admin('GET', '/totp?email=eve@example.com');
  const confirmed = (await cloud.request('POST', '/v1/totp/confirm', { token: s.token, body: { code } })).json;
  assert.equal(confirmed.recovery_codes.length, 10);

  await cloud.request('POST', '/v1/auth/magic-link/request', { body: { email: 'eve@example.com' } });
  const mail = (await cloud.admin('GET', '/mail?to=eve@example.com')).mail.at(-1);
  const first = (await cloud.request('POST', '/v1/auth/magic-link/verify', { body: { client: 'desktop', token: mail.token, label: 'box' } })).json;
  assert.deepEqual([first.totp_required, first.session_token], [true, '']);
  const reused = await cloud.request('POST', '/v1/auth/magic-link/verify', { body: { client: 'desktop', token: mail.token, label: 'box' } });
  assert.equal(reused.json.error.code, 'INVALID_TOKEN', 'a link works once');
  const bad = await cloud.request('POST', '/v1/auth/totp', { body: { totp_token: first.totp_token, code: '000000' } });
  assert.equal(bad.json.error.code, 'INVALID_CODE');
  const second = (await cloud.request('POST', '/v1/auth/totp', { body: { totp_token: first.totp_token, code: confirmed.recovery_codes[0] } })).json;
  assert.match(second.session_token, /^vst_/);

  const sessions = (await cloud.request('GET', '/v1/sessions', { token: second.session_token })).json.sessions;
  assert.deepEqual(sessions.map((x) => [x.label, x.current]), [['test', false], ['box', true]]);
  await cloud.request('DELETE', `/v1/sessions/${sessions[0].id}`, { token: second.session_token });
  const gone = await cloud.request('GET', '/v1/me', { token: s.token });
  assert.equal(gone.json.error.code, 'INVALID_SESSION');

  const off = await cloud.request('DELETE', '/v1/totp', { token: second.session_token, body: { code_or_recovery: confirmed.recovery_codes[1] } });
  assert.equal(off.status, 204, 'DELETE carries its code in a body');
  assert.equal((await cloud.request('GET', '/v1/totp', { token: second.session_token })).json.enrolled, false);
});

test('links and sessions expire with the clock', async () => {
  const s = await cloud.user('fay@example.com');
  await cloud.request('POST', '/v1/auth/magic-link/request', { body: { email: 'fay@example.com' } });
  const mail = (await cloud.admin('GET', '/mail?to=fay@example.com')).mail.at(-1);
  await cloud.admin('POST', '/clock', { advance_s: 16 * 60 });
  const late = await cloud.request('POST', '/v1/auth/magic-link/verify', { body: { token: mail.token } });
  assert.equal(late.json.error.code, 'INVALID_TOKEN');
  await cloud.admin('POST', '/clock', { advance_s: 31 * 86400 });
  assert.equal((await cloud.request('GET', '/v1/me', { token: s.token })).json.error.code, 'INVALID_SESSION');
  await cloud.admin('POST', '/clock', { advance_s: -(31 * 86400 + 16 * 60) });
});
