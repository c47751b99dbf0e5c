// The MCP board tools through the official SDK client, against the cloud stand-in: the tool list
// and schemas, and what the calls send (the SDK client checks every answer against its schema).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, mkdirSync, writeFileSync, realpathSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startCloud } from '../standins/cloud/testing.mjs';

const vesk = process.env.VESK_BIN;
if (!vesk) throw new Error('VESK_BIN is not set');

const BOARD_TOOLS = ['board_context', 'card_list', 'card_show', 'card_create', 'card_update', 'column_list',
  'column_add', 'column_update', 'column_remove', 'card_move', 'card_claim', 'card_release', 'card_comment',
  'card_progress'];

let home, cloud, client, cloudID;

before(async () => {
  home = realpathSync(mkdtempSync(join(tmpdir(), 'vesk-mcp-boards-')));
  const data = join(home, '.local', 'share', 'Vesk');
  mkdirSync(join(data, 'keyring'), { recursive: true, mode: 0o700 });
  writeFileSync(join(data, 'config.json'), '{}');
  cloud = await startCloud();
  const user = await cloud.user('ann@example.com');
  // The session as the app stores it when no Secret Service answers.
  writeFileSync(join(data, 'keyring', 'credentials.json'),
    JSON.stringify({ 'dev.vesk.Vesk': { 'cloud-session': Buffer.from(user.token).toString('hex') } }), { mode: 0o600 });
  const made = await cloud.request('POST', '/v1/projects', {
    token: user.token,
    body: { name: 'Acme', description: '', name_ct: '', wrapped_pk: randomBytes(60).toString('base64'), shareable: true },
  });
  assert.equal(made.status, 201, made.text);
  cloudID = made.json.id;

  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('VESK_') && k !== 'DBUS_SESSION_BUS_ADDRESS' && k !== 'CLAUDECODE') env[k] = v;
  }
  Object.assign(env, {
    HOME: home,
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    SHELL: '/bin/sh',
    VESK_CLOUD_API_BASE: cloud.base,
    // Outside every project, the tab's cloud project is the one worked on.
    VESK_PROJECT_CLOUD_ID: cloudID,
  });
  client = new Client({ name: 'vesk-node-test', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: vesk, args: ['mcp'], env, cwd: home, stderr: 'pipe' }));
});

after(async () => {
  await client?.close();
  await cloud?.close();
  rmSync(home, { recursive: true, force: true });
});

async function log(method, pathPart) {
  const { entries } = await cloud.admin('GET', '/log');
  return entries.filter((e) => e.method === method && e.raw_path.includes(pathPart));
}

async function call(name, args) {
  const r = await client.callTool({ name, arguments: args });
  return r;
}

test('the fourteen board tools follow keep_awake, with their required properties', async () => {
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  const at = names.indexOf('keep_awake');
  assert.deepEqual(names.slice(at + 1, at + 15), BOARD_TOOLS);
  const required = Object.fromEntries(tools.filter((t) => BOARD_TOOLS.includes(t.name))
    .map((t) => [t.name, t.inputSchema.required ?? []]));
  assert.deepEqual(required, {
    board_context: [], card_list: [], card_show: [], card_create: ['title'], card_update: [], column_list: [],
    column_add: ['name'], column_update: ['column'], column_remove: ['column'], card_move: ['column'],
    card_claim: [], card_release: ['outcome'], card_comment: ['body'], card_progress: [],
  });
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  assert.deepEqual(Object.keys(byName.card_progress.inputSchema.properties),
    ['label', 'percent', 'step', 'total', 'state', 'card', 'session', 'project', 'directory']);
  assert.equal(byName.card_progress.inputSchema.properties.percent.type, 'integer');
  assert.equal(byName.column_add.inputSchema.properties.wipLimit.type, 'integer');
  assert.equal(byName.column_update.inputSchema.properties.wipLimit.type, 'string');
  assert.equal(byName.card_show.inputSchema.properties.card.description,
    'Card number (12 or #12) or card id. Defaults to the card this terminal tab is bound to.');
  assert.ok(client.getInstructions().includes("- Boards are the team's shared cards. Working from one: claim it (card_claim)"));
});

test('cards through the tools: create, claim, progress, comment, release', async () => {
  const created = await call('card_create', { title: 'Fix login', priority: 'high' });
  assert.ok(!created.isError, created.content[0].text);
  assert.equal(created.structuredContent.ref, 'ACM-1');
  assert.equal(created.structuredContent.board, 'Board');

  const listed = await call('card_list', {});
  assert.ok(!listed.isError, listed.content[0].text);
  assert.equal(listed.structuredContent.project, cloudID);
  assert.equal(listed.structuredContent.cards.length, 1);

  const claimed = await call('card_claim', { card: '1', session: 's1' });
  assert.ok(!claimed.isError, claimed.content[0].text);
  assert.equal(claimed.structuredContent.bound, false);
  assert.equal(claimed.structuredContent.card.columnKind, 'in_progress');

  const zero = await call('card_progress', { card: '#1', session: 's1', percent: 0, label: 'Starting' });
  assert.ok(!zero.isError, zero.content[0].text);
  assert.equal(zero.structuredContent.percent, 0);
  const none = await call('card_progress', { card: '#1', session: 's1', label: 'Still going' });
  assert.ok(!none.isError, none.content[0].text);
  assert.equal('percent' in none.structuredContent, false);
  const sent = (await log('POST', '/progress')).map((e) => JSON.parse(e.body));
  assert.equal(sent.length, 2);
  assert.equal(sent[0].percent, 0);
  assert.equal('percent' in sent[1], false);
  assert.equal('step' in sent[1], false);

  const blank = await call('card_comment', { card: '1', body: '   ' });
  assert.equal(blank.isError, true);
  assert.equal(blank.content[0].text, 'a comment needs a body');

  // No outcome: refused by the schema, nothing reaches the service.
  const noOutcome = await call('card_release', { card: '1', session: 's1' });
  assert.equal(noOutcome.isError, true);
  const empty = await call('card_release', { card: '1', session: 's1', outcome: '' });
  assert.equal(empty.isError, true);
  assert.equal(empty.content[0].text, 'outcome must be review, done, stopped, failed or waiting (got "")');
  assert.equal((await log('POST', '/release')).length, 0);

  const released = await call('card_release', { card: '1', session: 's1', outcome: 'stopped', directory: home });
  assert.ok(!released.isError, released.content[0].text);
  assert.equal(released.structuredContent.outcome, 'stopped');
  assert.equal((await log('POST', '/release')).length, 1);

  const missing = await call('card_show', {});
  assert.equal(missing.isError, true);
  assert.equal(missing.content[0].text,
    'no card given, and this shell is not bound to one: pass the card number, or claim a card first');
});

test('columns: column_add takes only a limit of 1 or more, column_update clears it with none', async () => {
  const zero = await call('column_add', { name: 'Blocked', wipLimit: 0 });
  assert.equal(zero.isError, true);
  assert.equal(zero.content[0].text, 'wipLimit takes a whole number of 1 or more');
  const text = await call('column_add', { name: 'Blocked', wipLimit: 'three' });
  assert.equal(text.isError, true);
  assert.equal((await log('POST', '/columns')).length, 0);

  const added = await call('column_add', { name: 'Blocked', wipLimit: 2, after: 'backlog' });
  assert.ok(!added.isError, added.content[0].text);
  assert.equal(added.structuredContent.wipLimit, 2);
  const cleared = await call('column_update', { column: 'Blocked', wipLimit: 'none' });
  assert.ok(!cleared.isError, cleared.content[0].text);
  assert.equal('wipLimit' in cleared.structuredContent, false);
  const listed = await call('column_list', {});
  assert.ok(!listed.isError, listed.content[0].text);
  assert.deepEqual(listed.structuredContent.columns.map((c) => c.name),
    ['Backlog', 'Blocked', 'In progress', 'Review', 'Done']);
  const removed = await call('column_remove', { column: 'Blocked' });
  assert.deepEqual(removed.structuredContent, { removed: 'Blocked', board: 'Board', project: cloudID });
});
