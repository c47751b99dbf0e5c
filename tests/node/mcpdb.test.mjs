// The database tools of `vesk mcp` through the MCP SDK client, with a recording xdg-open first
// on PATH so that opening hands over a vesk:// link and nothing else.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, mkdirSync, writeFileSync, readFileSync, existsSync, chmodSync, realpathSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const vesk = process.env.VESK_BIN;
if (!vesk) throw new Error('VESK_BIN is not set');

let home;
let client;

function env(home) {
  const out = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('VESK_') && k !== 'DBUS_SESSION_BUS_ADDRESS' && k !== 'CLAUDECODE') out[k] = v;
  }
  return {
    ...out,
    HOME: home,
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    PATH: `${join(home, 'bin')}:${process.env.PATH}`,
  };
}

const opened = () => (existsSync(join(home, 'opened')) ? readFileSync(join(home, 'opened'), 'utf8').trim().split('\n') : []);

async function call(name, args) {
  const r = await client.callTool({ name, arguments: args });
  return r;
}

// A port where nothing listens.
async function closedPort() {
  const srv = createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

before(async () => {
  home = realpathSync(mkdtempSync(join(tmpdir(), 'vesk-mcpdb-')));
  mkdirSync(join(home, 'bin'));
  writeFileSync(join(home, 'bin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> "${home}/opened"\n`);
  chmodSync(join(home, 'bin', 'xdg-open'), 0o755);
  mkdirSync(join(home, '.local', 'share', 'Vesk'), { recursive: true });
  writeFileSync(join(home, '.local', 'share', 'Vesk', 'config.json'), '{}');
  client = new Client({ name: 'vesk-node-test', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: vesk, args: ['mcp'], env: env(home), cwd: home, stderr: 'pipe' }));
  const created = await call('create_project', { name: 'Shop' });
  assert.ok(!created.isError, created.content[0].text);
});

after(async () => {
  await client?.close();
  rmSync(home, { recursive: true, force: true });
});

test('the database tools stand in their places', async () => {
  const names = (await client.listTools()).tools.map((t) => t.name);
  // After the document tools, which follow get_context.
  const at = names.indexOf('disable_document');
  assert.equal(names[at - 4], 'get_context');
  assert.deepEqual(names.slice(at + 1, at + 4), ['list_databases', 'open_database', 'add_database']);
  const add = (await client.listTools()).tools.find((t) => t.name === 'add_database');
  assert.deepEqual(add.inputSchema.required, ['name', 'engine']);
  assert.equal(add.description.length, 313);
});

test('add, list and open, with the test failing on a closed port', async () => {
  const port = await closedPort();
  const added = await call('add_database', {
    project: 'Shop', name: ' Orders ', engine: 'postgres', host: '127.0.0.1', port, database: 'orders',
    username: 'app', password: 's3cret', tls_mode: 'disable',
  });
  assert.ok(!added.isError, added.content[0].text);
  const out = added.structuredContent;
  assert.equal(out.saved, true);
  assert.equal(out.created, true);
  assert.equal(out.name, 'Orders');
  assert.equal(out.project, 'Shop');
  // libpq's own words for the closed port.
  assert.equal(out.test, `FAILED: connection to server at "127.0.0.1", port ${port} failed: Connection refused\n` +
    '\tIs the server running on that host and accepting TCP/IP connections?' +
    ' (the connection is saved; fix it in the Vesk app or with another add_database call)');
  assert.ok(!JSON.stringify(added).includes('s3cret'));

  const again = await call('add_database', { project: 'Shop', name: 'orders', engine: 'postgres', host: '127.0.0.1', port, username: 'app', tls_mode: 'disable', skip_test: true });
  assert.equal(again.structuredContent.created, false);
  assert.equal(again.structuredContent.test, 'skipped');
  assert.equal(again.structuredContent.note, undefined);

  // Other TLS settings are another way to the server: the stored password is not sent that way.
  const tlsChanges = [
    [{ tls_mode: 'disable' }, { tls_mode: 'require' }],
    [{ tls_mode: 'require' }, { tls_mode: 'require', ca_cert_path: '/etc/ssl/other-ca.pem' }],
  ];
  for (const [from, to] of tlsChanges) {
    const conn = { project: 'Shop', name: 'orders', engine: 'postgres', host: '127.0.0.1', port, username: 'app', skip_test: true };
    await call('add_database', { ...conn, password: 's3cret', ...from });
    const same = await call('add_database', { ...conn, ...from });
    assert.equal(same.structuredContent.note, undefined, JSON.stringify(from));
    const retls = await call('add_database', { ...conn, ...to });
    assert.match(retls.structuredContent.note ?? '', /stored password and SSH secrets were dropped/, JSON.stringify(to));
  }
  await call('add_database', { project: 'Shop', name: 'orders', engine: 'postgres', host: '127.0.0.1', port, username: 'app', password: 's3cret', tls_mode: 'disable', skip_test: true });

  const moved = await call('add_database', { project: 'Shop', name: 'orders', engine: 'postgres', host: 'elsewhere.example', port, username: 'app', skip_test: true });
  assert.match(moved.structuredContent.note, /stored password and SSH secrets were dropped/);

  const bad = await call('add_database', { project: 'Shop', name: 'x', engine: 'postgres', tls_mode: 'sometimes' });
  assert.equal(bad.isError, true);
  assert.equal(bad.content[0].text, 'unknown tls_mode "sometimes"');
  const badAuth = await call('add_database', { project: 'Shop', name: 'x', engine: 'postgres', ssh_auth: 'KEY' });
  assert.equal(badAuth.content[0].text, 'unknown ssh_auth "KEY"');
  const sqlite = await call('add_database', { project: 'Shop', name: 'x', engine: 'sqlite' });
  assert.equal(sqlite.content[0].text, 'sqlite connection needs a database file path');

  const listed = await call('list_databases', { project: 'Shop' });
  assert.deepEqual(listed.structuredContent, {
    databases: [{ project: 'Shop', name: 'orders', engine: 'postgres', host: 'elsewhere.example', port, username: 'app' }],
  });

  const open = await call('open_database', { project: 'Shop', name: 'ORDERS' });
  assert.deepEqual(open.structuredContent, { opened: 'orders' });
  const missing = await call('open_database', { project: 'Shop', name: 'nope' });
  assert.equal(missing.content[0].text, 'no database connection named "nope" in project Shop (list with list_databases)');
  const neither = await call('open_database', { project: 'Shop' });
  assert.equal(neither.content[0].text, 'pass a connection name or a sqlite file path');

  writeFileSync(join(home, 'data base.db'), '');
  const file = await call('open_database', { file: '~/data base.db', name: 'orders' });
  assert.deepEqual(file.structuredContent, { opened: join(home, 'data base.db') });
  const gone = await call('open_database', { file: join(home, 'gone.db') });
  assert.equal(gone.content[0].text, `database file: ${join(home, 'gone.db')}: no such file or directory`);

  const links = opened();
  assert.equal(links.length, 2);
  assert.match(links[0], /^vesk:\/\/db\/conn\?id=[0-9a-f]{32}$/);
  assert.equal(links[1], `vesk://db/file?path=${encodeURIComponent(join(home, 'data base.db')).replace(/%20/g, '+')}`);
});
