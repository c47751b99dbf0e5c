// Hosting: apps, a build from an uploaded archive, rollouts, variables the cluster opens,
// databases and buckets whose key opens with crypto_box_seal_open.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import sodium from 'libsodium-wrappers';
import { startCloud } from '../testing.mjs';
import { sealForCluster } from '../lib/crypto.mjs';

let cloud, ann;
const H = (method, p, body) => cloud.request(method, '/v1/hosting' + p, { token: ann.token, body });

before(async () => {
  cloud = await startCloud();
  ann = await cloud.user('ann@example.com');
});
after(() => cloud.close());

// A tar.gz of the given files ({name: text}), ustar headers written by hand.
function tarGz(files) {
  const blocks = [];
  for (const [name, text] of Object.entries(files)) {
    const data = Buffer.from(text);
    const h = Buffer.alloc(512);
    h.write(name, 0);
    h.write('0000644\0', 100);
    h.write('0000000\0', 108);
    h.write('0000000\0', 116);
    h.write(data.length.toString(8).padStart(11, '0') + '\0', 124);
    h.write('00000000000\0', 136);
    h.write('        ', 148);
    h.write('0', 156);
    h.write('ustar\0' + '00', 257);
    let sum = 0;
    for (const b of h) sum += b;
    h.write(sum.toString(8).padStart(6, '0') + '\0 ', 148);
    blocks.push(h, data, Buffer.alloc((512 - (data.length % 512)) % 512));
  }
  blocks.push(Buffer.alloc(1024));
  return zlib.gzipSync(Buffer.concat(blocks));
}

test('an app builds from its archive, rolls out and runs', async () => {
  const made = await H('POST', '/apps', { name: 'shop', mode: 'always_on', size: 'xs', instances: 1, port: 8080 });
  assert.equal(made.status, 201, made.text);
  assert.equal((await H('POST', '/apps', { name: 'shop', mode: 'always_on', size: 'xs' })).json.error.code, 'NAME_TAKEN');
  assert.equal((await H('POST', '/apps', { name: 'Shop!', mode: 'always_on', size: 'xs' })).json.error.code, 'INVALID_NAME');

  const upload = await cloud.request('POST', '/v1/hosting/apps/shop/builds', { token: ann.token, raw: tarGz({ Dockerfile: 'FROM scratch\n', 'src/app.js': 'x' }) });
  assert.equal(upload.status, 201, upload.text);
  assert.deepEqual([upload.json.status, upload.json.environment, upload.json.files], ['building', 'production', 2]);
  const built = (await H('GET', `/apps/shop/builds/${upload.json.id}`)).json;
  assert.equal(built.status, 'succeeded');
  const rollout = [];
  for (let i = 0; i < 3; i++) rollout.push((await H('GET', '/apps/shop/environments/production')).json.status);
  assert.deepEqual(rollout, ['running', 'running', 'running']);
  const env = (await H('GET', '/apps/shop/environments/production')).json;
  assert.match(env.image, /^registry\.vesk\.test\/shop:/);
  const entries = (await cloud.admin('GET', `/hosting/builds/${upload.json.id}`)).entries.map((e) => e.name);
  assert.deepEqual(entries, ['Dockerfile', 'src/app.js']);

  const noDocker = await cloud.request('POST', '/v1/hosting/apps/shop/builds', { token: ann.token, raw: tarGz({ 'app.js': 'x' }) });
  assert.equal(noDocker.json.status, 'failed');
  const logs = (await H('GET', `/apps/shop/builds/${noDocker.json.id}/logs?tail=80`)).json.logs;
  assert.match(logs, /no Dockerfile/);
});

test('variables: the cluster opens what node:crypto sealed, and refuses another scope', async () => {
  await H('POST', '/apps', { name: 'vars-app', mode: 'sleeps', size: 'xs' });
  const { certificate, scope } = (await H('GET', '/apps/vars-app/environments/production/sealing')).json;
  const set = { NODE_ENV: sealForCluster(certificate, scope, 'production'), API_KEY: sealForCluster(certificate, scope, 's3cret-value') };
  const r = await H('PATCH', '/apps/vars-app/environments/production/vars', { set });
  assert.equal(r.status, 200, r.text);
  assert.deepEqual(r.json.vars.map((v) => v.name), ['API_KEY', 'NODE_ENV']);
  assert.equal(r.json.environment.image, '');
  const cluster = await cloud.admin('GET', '/hosting/cluster');
  assert.deepEqual(cluster['vars-app'].production.vars, { NODE_ENV: 'production', API_KEY: 's3cret-value' });
  const wrong = await H('PATCH', '/apps/vars-app/environments/production/vars', { set: { X: sealForCluster(certificate, 'other-scope', 'v') } });
  assert.equal(wrong.json.error.code, 'SEAL_INVALID');
  const removed = await H('PATCH', '/apps/vars-app/environments/production/vars', { remove: ['NODE_ENV'] });
  assert.deepEqual(removed.json.vars.map((v) => v.name), ['API_KEY']);
});

test('a database gets its sealed login and URL, and settles as scripted', async () => {
  await H('POST', '/apps', { name: 'db-app', mode: 'always_on', size: 's' });
  const s = (await H('GET', '/apps/db-app/environments/production/databases/sealing?engine=postgres')).json;
  assert.deepEqual([s.name, s.variable, s.login_keys], ['postgres', 'DATABASE_URL', ['username', 'password']]);
  const url = s.url_template.replaceAll('{password}', 'pw');
  await cloud.admin('POST', '/hosting/script', { databases: ['creating', { status: 'ready', ready_instances: 1 }, 'ready'] });
  const made = await H('POST', '/apps/db-app/environments/production/databases', {
    name: s.name, engine: 'postgres', size: 'mini', storage_gb: 1, instances: 2, mode: '', variable: s.variable,
    login: { username: sealForCluster(s.certificate, s.login_scope, s.connection.username), password: sealForCluster(s.certificate, s.login_scope, 'pw') },
    url: sealForCluster(s.certificate, s.variables_scope, url),
    tunnel_key: 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHn6Hx7pZx5t1VbGmJAIjZ3vB4T3xV4HbP6z2X7y1t0Q',
  });
  assert.equal(made.status, 201, made.text);
  const seen = [];
  for (let i = 0; i < 2; i++) {
    const d = (await H('GET', '/apps/db-app/environments/production/databases/postgres')).json;
    seen.push([d.status, d.ready_instances]);
  }
  assert.deepEqual(seen, [['ready', 1], ['ready', 2]]);
  const cluster = (await cloud.admin('GET', '/hosting/cluster'))['db-app'].production;
  assert.deepEqual([cluster.databases.postgres.login.password, cluster.vars.DATABASE_URL], ['pw', url]);
  const shrink = await H('PATCH', '/apps/db-app/environments/production/databases/postgres', { storage_gb: 0 });
  assert.equal(shrink.status, 400);
});

test('a bucket key sealed to the caller opens with crypto_box_seal_open', async () => {
  await sodium.ready;
  await H('POST', '/apps', { name: 'files-app', mode: 'always_on', size: 'xs' });
  const kp = sodium.crypto_box_keypair();
  const made = (await H('POST', '/apps/files-app/environments/production/buckets', { name: '', prefix: '', mac_key: Buffer.from(kp.publicKey).toString('base64') })).json;
  assert.deepEqual([made.name, made.status, made.variables[0]], ['files', 'ready', 'BUCKET_NAME']);
  const creds = JSON.parse(Buffer.from(sodium.crypto_box_seal_open(Buffer.from(made.for_mac, 'base64'), kp.publicKey, kp.privateKey)).toString());
  assert.match(creds.access_key_id, /^AKIA/);
  assert.match(creds.bucket, /^files-app-production-files-/);

  await H('DELETE', '/apps/files-app/environments/production/buckets/files/for-device');
  assert.equal((await H('GET', '/apps/files-app/environments/production/buckets/files')).json.for_mac, '');

  await cloud.admin('POST', '/hosting/script', { bucketMode: 'slow', bucketPolls: 1 });
  const slow = (await H('POST', '/apps/files-app/environments/production/buckets', { name: 'media', prefix: 'MEDIA', mac_key: Buffer.from(kp.publicKey).toString('base64') })).json;
  const polls = [slow.status];
  for (let i = 0; i < 2; i++) polls.push((await H('GET', '/apps/files-app/environments/production/buckets/media')).json.status);
  assert.deepEqual(polls, ['creating', 'creating', 'ready']);
});

test('an account without hosting answers 404 to the probe', async () => {
  const bob = await cloud.user('bob@example.com');
  await cloud.admin('POST', '/hosting/account', { email: 'bob@example.com', hosting: false });
  const r = await cloud.request('GET', '/v1/hosting/account', { token: bob.token });
  assert.equal(r.status, 404);
  assert.equal((await H('GET', '/account')).status, 200);
});

// With --s3 the bucket is made on that store: moto_server here, as the bucket browser's tests use it.
test('with --s3 a bucket is made on the store', async (t) => {
  const { spawn, spawnSync } = await import('node:child_process');
  if (spawnSync('sh', ['-c', 'command -v moto_server']).status !== 0) {
    if (process.env.CI === 'true') assert.fail('moto_server is not installed');
    return t.skip('moto_server is not installed');
  }
  const net = await import('node:net');
  const port = await new Promise((r) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => r(p));
    });
  });
  const moto = spawn('moto_server', ['-H', '127.0.0.1', '-p', String(port)], { stdio: 'ignore' });
  const s3 = `http://127.0.0.1:${port}`;
  try {
    for (let i = 0; ; i++) {
      try {
        if ((await fetch(s3)).ok) break;
      } catch {
        if (i > 300) throw new Error('moto_server did not start');
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    const withStore = await startCloud({ args: ['--s3', s3] });
    try {
      await sodium.ready;
      const u = await withStore.user('s3@example.com');
      await withStore.request('POST', '/v1/hosting/apps', { token: u.token, body: { name: 'store-app', mode: 'always_on', size: 'xs' } });
      const kp = sodium.crypto_box_keypair();
      const made = (await withStore.request('POST', '/v1/hosting/apps/store-app/environments/production/buckets', { token: u.token, body: { name: 'files', prefix: '', mac_key: Buffer.from(kp.publicKey).toString('base64') } })).json;
      const creds = JSON.parse(Buffer.from(sodium.crypto_box_seal_open(Buffer.from(made.for_mac, 'base64'), kp.publicKey, kp.privateKey)).toString());
      assert.equal(creds.endpoint, s3);
      assert.match(await (await fetch(s3)).text(), new RegExp(`<Name>${creds.bucket}</Name>`));
    } finally {
      await withStore.close();
    }
  } finally {
    moto.kill();
  }
});
