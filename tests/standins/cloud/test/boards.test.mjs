// Boards: the card arc with its codes and details, the change feed, roles and agent tokens.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startCloud } from '../testing.mjs';

let cloud, ann, project, board, columns;
const A = (method, p, body, token = ann.token) => cloud.request(method, p, { token, body });

before(async () => {
  cloud = await startCloud();
  ann = await cloud.user('ann@example.com');
  project = (await A('POST', '/v1/projects', { name: 'Api', wrapped_pk: 'AAAA' })).json;
  const made = (await A('POST', `/v1/projects/${project.id}/boards`, { name: 'Board', default_column_names: { backlog: 'Backlog', in_progress: 'In progress', review: 'Review', done: 'Done' } })).json;
  board = made.board;
  columns = Object.fromEntries(made.columns.map((c) => [c.kind, c]));
});
after(() => cloud.close());

test('claim, progress and release move the card and refuse other sessions with the card in details', async () => {
  const card = (await A('POST', `/v1/boards/${board.id}/cards`, { client_id: 'c-1', title: 'Fix login', agent: 'vesk-cli' })).json;
  assert.deepEqual([card.column_id, card.seq, card.project_key], [columns.backlog.id, 1, 'API']);
  assert.equal(Object.keys(card).length, 42);

  const claimed = (await A('POST', `/v1/cards/${card.id}/claim`, { session: 'tab-1', force: false, agent: 'claude-code' })).json;
  assert.deepEqual([claimed.column_id, claimed.moved, claimed.claimed_by.session], [columns.in_progress.id, true, 'tab-1']);
  const taken = (await A('POST', `/v1/cards/${card.id}/claim`, { session: 'tab-2', force: false })).json;
  assert.equal(taken.error.code, 'CARD_CLAIMED');
  assert.equal(taken.error.details.card.claimed_by.session, 'tab-1');

  const notHeld = (await A('POST', `/v1/cards/${card.id}/progress`, { session: 'tab-2', state: 'running', percent: 10 })).json;
  assert.equal(notHeld.error.code, 'NOT_CLAIM_HOLDER');
  assert.equal((await A('POST', `/v1/cards/${card.id}/progress`, { session: 'tab-1', state: 'running', percent: 40, label: 'tests' })).status, 200);

  const released = (await A('POST', `/v1/cards/${card.id}/release`, { session: 'tab-1', outcome: 'review', force: false, summary: 'ready' })).json;
  assert.deepEqual([released.column_id, released.moved, released.claimed_by], [columns.review.id, true, null]);
  const detail = (await A('GET', `/v1/projects/${project.id}/cards/1`)).json;
  assert.deepEqual(detail.activity.map((a) => a.type), ['released', 'claimed', 'created']);
  assert.equal(detail.activity[0].data.summary, 'ready');
});

test('version conflicts, a column that is not empty, archived cards', async () => {
  const card = (await A('POST', `/v1/boards/${board.id}/cards`, { title: 'Docs', column_id: columns.done.id })).json;
  const stale = (await A('PATCH', `/v1/cards/${card.id}`, { title: 'Docs!', if_content_version: card.content_version + 5 })).json;
  assert.equal(stale.error.code, 'VERSION_CONFLICT');
  const ok = (await A('PATCH', `/v1/cards/${card.id}`, { work: { branch: 'docs' }, if_work_version: card.work_version })).json;
  assert.equal(ok.work_version, card.work_version + 1);

  const full = (await A('DELETE', `/v1/columns/${columns.done.id}`)).json;
  assert.deepEqual([full.error.code, full.error.details.card_count], ['COLUMN_NOT_EMPTY', 1]);
  await A('PATCH', `/v1/cards/${card.id}`, { archived: true });
  assert.equal((await A('POST', `/v1/cards/${card.id}/claim`, { session: 's', force: true })).json.error.code, 'CARD_ARCHIVED');
  assert.equal((await A('PATCH', `/v1/cards/${card.id}`, { archived: false })).status, 200);
});

test('the change feed pages by version and brings the reader to the end', async () => {
  await cloud.admin('POST', '/config', { boardPageSize: 3 });
  let since = 0, pages = 0, rows = 0, last;
  for (;;) {
    last = (await A('GET', `/v1/projects/${project.id}/board/changes?since=${since}`)).json;
    pages++;
    rows += ['boards', 'columns', 'tags', 'cards', 'comments', 'activity'].reduce((n, t) => n + last[t].length, 0);
    if (last.next === null) break;
    assert.ok(last.next > since);
    since = last.next;
  }
  assert.ok(pages > 2);
  const proj = (await A('GET', `/v1/projects/${project.id}`)).json;
  assert.equal(last.version, proj.board_version);
  const whole = (await A('GET', `/v1/projects/${project.id}/board/changes?since=0&limit=1000`)).json;
  assert.equal(whole.next, null);
  assert.equal(rows, ['boards', 'columns', 'tags', 'cards', 'comments', 'activity'].reduce((n, t) => n + whole[t].length, 0), 'the pages hold every row once');
  await cloud.admin('POST', '/config', { boardPageSize: 500 });
});

test('viewers, agent tokens, the global project and comments to the agent', async () => {
  const bob = await cloud.user('bob@example.com');
  const inv = await cloud.admin('POST', '/invites', { project_id: project.id, email: 'bob@example.com', role: 'viewer' });
  await cloud.admin('POST', `/invites/${inv.id}/accept`);
  assert.equal((await A('GET', `/v1/projects/${project.id}/boards`, undefined, bob.token)).status, 200);
  const refused = (await A('POST', `/v1/boards/${board.id}/cards`, { title: 'x' }, bob.token)).json;
  assert.equal(refused.error.code, 'ROLE_REQUIRED');

  const tok = (await A('POST', `/v1/projects/${project.id}/agent-tokens`, { name: 'ci', expires_in_days: 1 })).json.token;
  assert.equal((await A('GET', `/v1/projects/${project.id}/board/context`, undefined, tok)).json.kind, 'agent');
  assert.equal((await A('GET', '/v1/me', undefined, tok)).json.error.code, 'INVALID_SESSION');
  const other = (await A('POST', '/v1/projects', { name: 'Other', wrapped_pk: 'AAAA' })).json;
  assert.equal((await A('GET', `/v1/projects/${other.id}/boards`, undefined, tok)).json.error.code, 'INVALID_SESSION');

  const global = (await A('POST', '/v1/projects', { name: '__VESK_GLOBAL__', wrapped_pk: 'AAAA', shareable: false })).json;
  assert.equal((await A('POST', `/v1/projects/${global.id}/boards`, { name: 'B' })).json.error.code, 'NOT_SHAREABLE');

  const card = (await A('POST', `/v1/boards/${board.id}/cards`, { title: 'Ask' })).json;
  const c = await cloud.admin('POST', '/comments', { card_id: card.id, body: 'Please use the v2 API' });
  assert.equal(c.to_agent, true);
  await A('POST', `/v1/projects/${project.id}/comments/delivered`, { comment_ids: [c.id] });
  const comments = (await A('GET', `/v1/cards/${card.id}`)).json.comments;
  assert.ok(comments[0].delivered_at);
});

test('seedBoard writes sealed twins only, and the endless feed always names a next page', async () => {
  const { seedBoard, gcmOpen, unb64 } = await import('../peer.mjs');
  const key = Buffer.alloc(32, 7);
  const seeded = (await A('POST', '/v1/projects', { name: 'Sealed', wrapped_pk: 'AAAA' })).json;
  const made = await seedBoard(cloud.base, seeded.id, key, { cards: [{ title: 'Secret plan', column: 1 }] });
  const feed = (await A('GET', `/v1/projects/${seeded.id}/board/changes?since=0`)).json;
  const card = feed.cards.find((c) => c.id === made.cards[0].id);
  assert.equal(card.title, null);
  assert.equal(card.column_id, made.columns[1].id);
  assert.equal(JSON.parse(gcmOpen(key, unb64(card.content_ct)).toString()).title, 'Secret plan');
  assert.equal(feed.boards[0].name, null);

  await cloud.admin('POST', '/config', { boardEndlessNext: true });
  const page = (await A('GET', `/v1/projects/${seeded.id}/board/changes?since=41`)).json;
  assert.deepEqual([page.version, page.next, page.cards], [41, 42, []]);
  await cloud.admin('POST', '/config', { boardEndlessNext: false });
});
