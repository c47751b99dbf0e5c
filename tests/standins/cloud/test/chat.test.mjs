// The served chat: a streamed turn, scripted failures and events, and the allowance.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startCloud } from '../testing.mjs';

let cloud, ann;
before(async () => {
  cloud = await startCloud();
  ann = await cloud.user('ann@example.com');
});
after(() => cloud.close());

// The events of one streamed turn, as [name, data] pairs.
function events(text) {
  const out = [];
  let name = '';
  for (const line of text.split('\n')) {
    if (line.startsWith('event: ')) name = line.slice(7);
    else if (line.startsWith('data: ')) out.push([name, JSON.parse(line.slice(6))]);
  }
  return out;
}
const turn = (body) => cloud.request('POST', '/v1/ai/chat', { token: ann.token, body });
const hello = { messages: [{ role: 'user', content: 'hello' }], model: 'claude-sonnet-5' };

test('a turn streams its pieces and ends with the allowance used', async () => {
  const r = await turn(hello);
  assert.equal(r.status, 200);
  assert.match(r.headers['content-type'], /text\/event-stream/);
  const evs = events(r.text);
  assert.equal(evs.filter(([n]) => n === 'delta').map(([, d]) => d.text).join(''), 'Echo: hello');
  const [name, done] = evs.at(-1);
  assert.deepEqual([name, done.stop_reason, done.percent_used], ['done', 'end_turn', 2.5]);
  const usage = (await cloud.request('GET', '/v1/ai/usage', { token: ann.token })).json;
  assert.deepEqual([usage.configured, usage.percent_used, usage.models.length], [true, 2.5, 3]);
  assert.ok(Date.parse(usage.renews_at) > Date.now());
});

test('scripted turns: an error event, a dropped stream, a failure reply', async () => {
  await cloud.admin('POST', '/chat/script', {
    turns: [
      { events: [{ event: 'delta', data: { text: 'par' } }, { event: 'error', data: { message: 'upstream failed' } }, { event: 'done' }] },
      { events: [{ event: 'delta', data: { text: 'cut' } }], end: 'close' },
      { status: 429, code: 'ALLOWANCE_EXCEEDED', message: 'used up' },
    ],
  });
  const evs = events((await turn(hello)).text);
  assert.deepEqual(evs.map(([n]) => n), ['delta', 'error', 'done']);
  assert.deepEqual(events((await turn(hello)).text).map(([n]) => n), ['delta'], 'no done: the connection dropped');
  const refused = await turn(hello);
  assert.deepEqual([refused.status, refused.json.error.code], [429, 'ALLOWANCE_EXCEEDED']);
});

test('what the service refuses by itself', async () => {
  assert.equal((await turn({ ...hello, model: 'gpt-9' })).json.error.code, 'UNKNOWN_MODEL');
  await cloud.admin('POST', '/chat/usage', { email: 'ann@example.com', percent_used: 100 });
  assert.equal((await turn(hello)).json.error.code, 'ALLOWANCE_EXCEEDED');
  await cloud.admin('POST', '/config', { chat: { configured: false } });
  assert.equal((await turn(hello)).json.error.code, 'NOT_CONFIGURED');
  await cloud.admin('POST', '/config', { chat: { configured: true } });
  const turns = (await cloud.admin('GET', '/chat')).turns;
  assert.deepEqual(turns[0].body, hello, 'the request is kept as sent');
});
