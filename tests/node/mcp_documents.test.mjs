// The document tools of `vesk mcp` through the official MCP SDK client, which checks every
// answer against the tool's output schema.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, mkdirSync, writeFileSync, readFileSync, realpathSync, truncateSync, statSync, symlinkSync, linkSync, existsSync } from 'node:fs';
import { execFileSync, spawn } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const vesk = process.env.VESK_BIN;
if (!vesk) throw new Error('VESK_BIN is not set');

let home;
let repo;
let client;

function isolatedEnv(home, extra = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('VESK_') && k !== 'DBUS_SESSION_BUS_ADDRESS' && k !== 'CLAUDECODE') env[k] = v;
  }
  return {
    ...env,
    HOME: home,
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    SHELL: '/bin/sh',
    ...extra,
  };
}

async function call(name, args) {
  return client.callTool({ name, arguments: args });
}

async function ok(name, args) {
  const r = await call(name, args);
  assert.ok(!r.isError, `${name}: ${r.content[0].text}`);
  return r.structuredContent;
}

async function refused(name, args) {
  const r = await call(name, args);
  assert.equal(r.isError, true, `${name} was not refused`);
  return r.content[0].text;
}

before(async () => {
  home = realpathSync(mkdtempSync(join(tmpdir(), 'vesk-mcpdocs-')));
  mkdirSync(join(home, '.local', 'share', 'Vesk'), { recursive: true });
  writeFileSync(join(home, '.local', 'share', 'Vesk', 'config.json'), '{}');
  repo = join(home, 'site');
  mkdirSync(repo);
  execFileSync('git', ['init', '-q', '-b', 'main'], { cwd: repo });
  client = new Client({ name: 'vesk-node-test', version: '1.0.0' });
  // Claude Code runs the server: documents it adds are by "claude".
  await client.connect(new StdioClientTransport({
    command: vesk, args: ['mcp'], env: isolatedEnv(home, { CLAUDECODE: '1' }), cwd: repo, stderr: 'pipe',
  }));
  await ok('create_project', { name: 'Site', repo });
});

after(async () => {
  await client?.close();
  rmSync(home, { recursive: true, force: true });
});

test('the four tools stand in the registry after get_context', async () => {
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  const at = names.indexOf('get_context');
  assert.deepEqual(names.slice(at + 1, at + 5), ['add_document', 'list_documents', 'get_document', 'disable_document']);
  const get = tools.find((t) => t.name === 'get_document');
  assert.deepEqual(get.inputSchema.required, ['document']);
});

test('content is kept as a Markdown file with a vesk link', async () => {
  const added = await ok('add_document', { name: ' notes ', description: 'What changed', content: '# Notes\n' });
  assert.equal(added.title, 'notes');
  assert.equal(added.kind, 'file');
  assert.equal(added.added_by, 'claude');
  assert.equal(added.project, 'Site');
  assert.match(added.link, /^vesk:\/\/document\/[0-9a-f]{32}$/);
  assert.equal(added.link, `vesk://document/${added.id}`);
  assert.match(added.updated_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.deepEqual(added.files, [{ name: 'notes.md', mime: 'text/markdown; charset=utf-8', size: 8 }]);
  assert.equal(added.message, `Added to the Documents of Site. Give the user this link, which shows it in Vesk: ${added.link}`);

  const names = {
    'table.csv': 'table.csv', 'report.2024-final': 'report.2024-final.md', 'a.verylongext': 'a.verylongext.md',
  };
  for (const [name, file] of Object.entries(names)) {
    const d = await ok('add_document', { name, content: 'x' });
    assert.equal(d.files[0].name, file, name);
  }
});

test('files from a path: relative, ~/, the size limit and folders', async () => {
  writeFileSync(join(repo, 'shot.png'), 'PNG');
  const rel = await ok('add_document', { path: 'shot.png', directory: repo });
  assert.equal(rel.title, 'shot.png');
  assert.deepEqual(rel.files, [{ name: 'shot.png', mime: 'image/png', size: 3 }]);
  writeFileSync(join(home, 'home.txt'), 'from home');
  const tilde = await ok('add_document', { path: '~/home.txt', name: 'Home file' });
  assert.equal(tilde.title, 'Home file');
  assert.equal(tilde.files[0].name, 'home.txt');

  const big = join(repo, 'clip.mp4');
  writeFileSync(big, '');
  truncateSync(big, 25_000_001);
  assert.equal(await refused('add_document', { path: big }),
    'clip.mp4: it is 25.0 MB, and a document can be up to 25 MB. Add a smaller version (a video shorter, or at a lower resolution or bitrate) instead');
  truncateSync(big, 25_000_000);
  const exact = await ok('add_document', { path: big });
  assert.equal(exact.files[0].size, 25_000_000);

  assert.equal(await refused('add_document', { path: repo }), `${repo} is a folder. Add the files in it one at a time`);
  assert.equal(await refused('add_document', { path: join(repo, 'none.txt') }), `no file at ${join(repo, 'none.txt')}`);
  assert.equal(await refused('add_document', { path: big, content: 'x' }), 'pass path or content, not both');
  assert.equal(await refused('add_document', {}), 'pass path (a file to copy in) or content (text or Markdown)');
  assert.equal(await refused('add_document', { content: 'x' }), 'name the document: content is kept as a file named after it');
  assert.equal(await refused('add_document', { name: 'huge', content: 'x'.repeat(25_000_001) }),
    'the content: it is 25.0 MB, and a document can be up to 25 MB');
});

test('Global holds no documents', async () => {
  writeFileSync(join(home, 'g.txt'), 'g');
  assert.equal(await refused('add_document', { project: 'Global', path: join(home, 'g.txt') }),
    'documents are kept in your own projects, not in Global or a project shared with you');
});

test('get_document by title, id and link; inlining up to 100,000 bytes', async () => {
  await ok('add_document', { name: 'Report', content: 'older' });
  const newer = await ok('add_document', { name: 'Report', content: 'newer' });
  const byTitle = await ok('get_document', { document: '  REPORT ' });
  assert.equal(byTitle.id, newer.id);
  assert.equal(byTitle.files[0].content, 'newer');
  assert.equal(readFileSync(byTitle.files[0].path, 'utf8'), 'newer');
  assert.equal(statSync(byTitle.files[0].path).mode & 0o777, 0o600);
  assert.equal((await ok('get_document', { document: newer.link })).id, newer.id);
  assert.equal((await ok('get_document', { document: newer.id.toUpperCase() })).id, newer.id);

  const inline = await ok('add_document', { name: 'inline.txt', content: 'a'.repeat(100_000) });
  const got = await ok('get_document', { document: inline.id });
  assert.equal(got.files[0].content.length, 100_000);
  const long = await ok('add_document', { name: 'long.txt', content: 'a'.repeat(100_001) });
  const gotLong = await ok('get_document', { document: long.id });
  assert.equal(gotLong.files[0].content, undefined);
  assert.equal(gotLong.files[0].note, '100 KB of text, too long to inline: read it from path');
  assert.equal(readFileSync(gotLong.files[0].path, 'utf8').length, 100_001);
  // Binary files get a path, never content.
  const png = (await ok('get_document', { document: 'shot.png' })).files[0];
  assert.equal(png.content, undefined);
  assert.ok(png.path.endsWith('/shot.png'));

  assert.equal(await refused('get_document', { document: 'nothing here' }),
    'no document "nothing here" in project Site (list them with list_documents)');
  assert.equal(await refused('get_document', { document: '  ' }), 'pass the document\'s id, link or title');
});

test('a turned-off document leaves the listing and cannot be read', async () => {
  const d = await ok('add_document', { name: 'Draft', content: 'draft' });
  const before = await ok('list_documents', {});
  assert.equal(before.project, 'Site');
  assert.ok(before.documents.some((x) => x.id === d.id));
  assert.equal(before.documents[0].id, d.id); // newest first

  const msg = 'document Draft turned off for agents. The user can turn it back on or delete it in Vesk';
  assert.deepEqual(await ok('disable_document', { document: d.link }), { message: msg });
  assert.deepEqual(await ok('disable_document', { document: 'draft' }), { message: msg });
  const after = await ok('list_documents', {});
  assert.ok(!after.documents.some((x) => x.id === d.id));
  assert.equal(await refused('get_document', { document: d.id }), 'document "Draft" is turned off for agents');
});

// A call that never answered would hang the test: each call here is bounded.
const bounded = { timeout: 20_000 };

test('only regular files are read: a pipe is refused at once', async () => {
  const fifo = join(repo, 'pipe');
  execFileSync('mkfifo', [fifo]);
  const r = await client.callTool({ name: 'add_document', arguments: { path: fifo } }, undefined, bounded);
  assert.equal(r.isError, true);
  assert.equal(r.content[0].text, `${fifo} is not a regular file: only files are added, not pipes, sockets or devices`);
  const dev = await client.callTool({ name: 'add_document', arguments: { path: '/dev/zero' } }, undefined, bounded);
  assert.equal(dev.content[0].text, '/dev/zero is not a regular file: only files are added, not pipes, sockets or devices');
});

test('vesk mcp ends when its input closes, also after a call on a pipe', async () => {
  const fifo = join(repo, 'pipe2');
  execFileSync('mkfifo', [fifo]);
  const child = spawn(vesk, ['mcp'], { env: isolatedEnv(home), cwd: repo, stdio: ['pipe', 'ignore', 'ignore'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const send = (msg) => child.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...msg }) + '\n');
  send({ id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 't', version: '1' } } });
  send({ method: 'notifications/initialized' });
  send({ id: 2, method: 'tools/call', params: { name: 'add_document', arguments: { path: fifo } } });
  send({ method: 'notifications/cancelled', params: { requestId: 2 } });
  child.stdin.end();
  const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
  const { code, signal } = await exited;
  clearTimeout(timer);
  assert.equal(signal, null, 'vesk mcp had to be killed');
  assert.equal(code, 0);
});

test('no path into the vault, its key or its backups, however it is reached', async () => {
  const data = join(home, '.local', 'share', 'Vesk');
  mkdirSync(join(data, 'backups'), { recursive: true });
  writeFileSync(join(data, 'backups', 'vault-20260101-000000.db'), 'old vault');
  const key = join(data, 'keyring', 'credentials.json');
  assert.ok(existsSync(key), 'the key is in the file store');
  const links = join(repo, 'links');
  mkdirSync(links);
  const cases = {
    'key.json': key,
    'vault.db': join(data, 'vault.db'),
    'vault.db-wal': join(data, 'vault.db-wal'),
    'backup.db': join(data, 'backups', 'vault-20260101-000000.db'),
  };
  const refusal = (p) => `${p} is one of Vesk's private files (the vault, its key or its backups) and is never added as a document`;
  for (const [name, target] of Object.entries(cases)) {
    assert.ok(existsSync(target), target);
    symlinkSync(target, join(links, name));
    const r = await client.callTool({ name: 'add_document', arguments: { path: join(links, name) } }, undefined, bounded);
    assert.equal(r.content[0].text, refusal(join(links, name)), name);
    const direct = await client.callTool({ name: 'add_document', arguments: { path: target } }, undefined, bounded);
    assert.equal(direct.content[0].text, refusal(target), `${name} named directly`);
  }
  // A link to the folder that holds the key, then the file through it; and a second name of the key file.
  symlinkSync(join(data, 'keyring'), join(links, 'ring'));
  assert.equal(await refused('add_document', { path: join(links, 'ring', 'credentials.json') }),
    refusal(join(links, 'ring', 'credentials.json')));
  linkSync(key, join(data, 'key-again.json'));
  assert.equal(await refused('add_document', { path: join(data, 'key-again.json') }), refusal(join(data, 'key-again.json')));
  const list = await ok('list_documents', {});
  assert.ok(!list.documents.some((d) => /key|vault|backup|credentials/.test(d.title)), JSON.stringify(list.documents));

  // Other files of the data folder are ordinary files: an opened copy of a document adds again.
  const doc = await ok('add_document', { name: 'copy me', content: 'copy' });
  const opened = (await ok('get_document', { document: doc.id })).files[0].path;
  const again = await ok('add_document', { path: opened, name: 'copied' });
  assert.equal(again.files[0].size, 4);
});
