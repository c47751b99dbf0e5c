// Drives `vesk mcp` with the official MCP SDK client: every answer it accepts is checked
// against the tool's output schema by the client itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, mkdirSync, writeFileSync, realpathSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const vesk = process.env.VESK_BIN;
if (!vesk) throw new Error('VESK_BIN is not set');

let home;
let client;

function isolatedEnv(home) {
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
  };
}

async function connect(home, cwd) {
  const c = new Client({ name: 'vesk-node-test', version: '1.0.0' });
  const transport = new StdioClientTransport({ command: vesk, args: ['mcp'], env: isolatedEnv(home), cwd, stderr: 'pipe' });
  await c.connect(transport);
  return c;
}

before(async () => {
  home = realpathSync(mkdtempSync(join(tmpdir(), 'vesk-mcp-')));
  // The configuration as the app leaves it: loading it adds the Global project.
  mkdirSync(join(home, '.local', 'share', 'Vesk'), { recursive: true });
  writeFileSync(join(home, '.local', 'share', 'Vesk', 'config.json'), '{}');
  client = await connect(home, home);
});

after(async () => {
  await client?.close();
  rmSync(home, { recursive: true, force: true });
});

test('initialize gives the identity and instructions', () => {
  assert.deepEqual(client.getServerVersion(), { name: 'vesk', version: '0.2.0' });
  const instructions = client.getInstructions();
  assert.equal(instructions.length, 1597);
  assert.ok(instructions.startsWith('Vesk is the project manager the user works in.'));
  assert.ok(instructions.endsWith('Call status on session start to find the Vesk project for the directory.'));
  assert.ok(client.getServerCapabilities().tools);
});

test('ping answers', async () => {
  assert.deepEqual(await client.ping(), {});
});

function git(cwd, ...args) {
  return execFileSync('git', args, {
    cwd,
    encoding: 'utf8',
    env: { ...process.env, GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@e', GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@e' },
  });
}

test('lists every tool with schemas in registry order', async () => {
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  const core = ['status', 'list_projects', 'create_project', 'add_repo', 'set_project_icon',
    'get_secret', 'add_secret', 'exec', 'disable_secret', 'report_exposed_secret',
    'disable_context', 'add_context', 'get_context',
    'create_worktree', 'remove_worktree', 'progress', 'keep_awake'];
  assert.deepEqual(names.filter((n) => core.includes(n)), core);
  for (const t of tools) {
    assert.equal(t.inputSchema.type, 'object', t.name);
    assert.equal(t.inputSchema.additionalProperties, false, t.name);
    assert.equal(t.outputSchema.type, 'object', t.name);
    assert.ok(t.description.length > 0, t.name);
  }
});

test('a property the tool does not take is refused by name', async () => {
  const r = await client.callTool({ name: 'card_create', arguments: { title: 'x', colour: 'red' } });
  assert.equal(r.isError, true);
  assert.equal(r.content[0].text, 'invalid arguments: unknown property "colour"');
});

test('projects, secrets, exec and worktrees through the SDK client', async () => {
  const repo = join(home, 'repo');
  mkdirSync(repo);
  git(repo, 'init', '-q', '-b', 'main');
  writeFileSync(join(repo, 'README'), 'hi\n');
  git(repo, 'add', 'README');
  git(repo, 'commit', '-q', '-m', 'first');

  // A folder of no project: status shows the Global project itself; add_repo needs a project.
  const global = await client.callTool({ name: 'status', arguments: { directory: repo } });
  assert.ok(!global.isError, global.content[0].text);
  assert.equal(global.structuredContent.name, 'Global');
  assert.equal(global.structuredContent.repos, null);
  assert.equal(global.structuredContent.global_secrets, null);
  const none = await client.callTool({ name: 'add_repo', arguments: { path: repo, directory: repo } });
  assert.equal(none.isError, true);
  assert.equal(none.content[0].text, `no Vesk project contains ${repo}; pass project explicitly or create one with create_project`);

  const created = await client.callTool({ name: 'create_project', arguments: { name: 'Demo', repo } });
  assert.ok(!created.isError, created.content[0].text);
  assert.equal(created.structuredContent.name, 'Demo');
  assert.equal(created.structuredContent.repos[0].path, repo);

  const status = await client.callTool({ name: 'status', arguments: { directory: repo } });
  assert.ok(!status.isError, status.content[0].text);
  assert.equal(status.structuredContent.name, 'Demo');
  assert.equal(status.structuredContent.secrets, null);
  assert.equal(status.structuredContent.repos[0].worktrees[0].branch, 'main');
  assert.deepEqual(JSON.parse(status.content[0].text), status.structuredContent);

  // A secret goes in, comes back masked, and is usable only through exec, scrubbed.
  const added = await client.callTool({ name: 'add_secret', arguments: { key: 'API_TOKEN', value: 'tok-12345678', directory: repo } });
  assert.deepEqual(added.structuredContent, { message: 'secret API_TOKEN: stored' });
  const got = await client.callTool({ name: 'get_secret', arguments: { key: 'api_token', directory: repo } });
  assert.deepEqual(got.structuredContent, { key: 'API_TOKEN', exists: true, preview: 'tok-…****' });
  const ran = await client.callTool({ name: 'exec', arguments: { command: 'echo "token=$API_TOKEN"; exit 3', directory: repo } });
  assert.ok(!ran.isError, ran.content[0].text);
  assert.deepEqual(ran.structuredContent, { output: 'token=${API_TOKEN}\n', exitCode: 3 });
  assert.ok(!ran.content[0].text.includes('tok-12345678'));
  const listed = await client.callTool({ name: 'status', arguments: { directory: repo } });
  assert.deepEqual(listed.structuredContent.secrets, [{ name: 'API_TOKEN' }]);

  const wt = join(home, 'repo-feature');
  const made = await client.callTool({ name: 'create_worktree', arguments: { branch: 'feature', newBranch: true, repoPath: repo, path: wt } });
  assert.deepEqual(made.structuredContent, { repoPath: repo, path: wt, branch: 'feature' });
  const after = await client.callTool({ name: 'status', arguments: { directory: wt } });
  assert.deepEqual(after.structuredContent.repos[0].worktrees.map((w) => w.branch), ['main', 'feature']);
  const removed = await client.callTool({ name: 'remove_worktree', arguments: { worktreePath: wt } });
  assert.deepEqual(removed.structuredContent, { message: `removed worktree ${wt}` });
});
