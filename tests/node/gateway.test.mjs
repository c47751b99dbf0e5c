// The model gateway with real clients: the provider stand-in checked first with the openai
// client, then @anthropic-ai/sdk against the gateway for each API style, and every translated
// stream through the strict event-order checker.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

const here = dirname(fileURLToPath(import.meta.url));
const standinPath = join(here, '..', 'standins', 'provider', 'server.js');
const gatewayRun = process.env.VESK_GATEWAY_RUN;
const checkEvents = process.env.VESK_CHECK_EVENTS;

// Starts a program and resolves with its first line of output (JSON).
function startProgram(cmd, args) {
  const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    lines.once('line', (l) => resolve({ child, lines, first: JSON.parse(l) }));
    child.once('exit', (code) => reject(new Error(`${cmd} exited with ${code}`)));
  });
}

let standin, gateway, up, dir, client;
const styles = [
  { id: 'anth', name: 'Anthropic', style: 'anthropic', path: '' },
  { id: 'chat', name: 'Chatty', style: 'openai', path: '/v1' },
  { id: 'resp', name: 'Respond', style: 'openai-responses', path: '/v1' },
];

before(async () => {
  standin = await startProgram('node', [standinPath]);
  up = `http://127.0.0.1:${standin.first.port}`;
  dir = mkdtempSync(join(tmpdir(), 'vesk-gateway-'));
  const models = ['m1', 'fault-cut', 'fault-status-429', 'fault-failed'].map((id) => ({ id, name: id, inMenu: true }));
  const providers = styles.map((s) => ({ id: s.id, name: s.name, style: s.style, baseUrl: up + s.path, models, custom: true, hasKey: true }));
  writeFileSync(join(dir, 'providers.json'), JSON.stringify(providers));
  writeFileSync(join(dir, 'keys.json'), JSON.stringify(Object.fromEntries(styles.map((s) => [s.id, 'test-key']))));
  gateway = await startProgram(gatewayRun, [join(dir, 'providers.json'), join(dir, 'keys.json')]);
  client = new Anthropic({ apiKey: null, authToken: gateway.first.token, baseURL: gateway.first.base, maxRetries: 0 });
});

after(async () => {
  if (gateway) {
    const closed = new Promise((resolve) => gateway.lines.on('line', (l) => resolve(JSON.parse(l))));
    gateway.child.stdin.end();
    const last = await closed;
    assert.equal(last.closed, true);
  }
  standin?.child.kill('SIGTERM');
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const bash = {
  name: 'Bash',
  description: 'Run a shell command',
  input_schema: { type: 'object', properties: { command: { type: 'string' } }, required: ['command'] },
};

test('the stand-in streams read right with the openai client', async () => {
  const openai = new OpenAI({ apiKey: 'test-key', baseURL: `${up}/v1`, maxRetries: 0 });
  const chat = await openai.chat.completions.create({
    model: 'm1', stream: true, stream_options: { include_usage: true }, tools: [{ type: 'function', function: { name: 'Bash', parameters: bash.input_schema } }],
    messages: [{ role: 'user', content: 'run: ls -l' }],
  });
  let args = '', usage = null, finish = null;
  for await (const c of chat) {
    if (c.usage) usage = c.usage;
    const choice = c.choices[0];
    if (!choice) continue;
    for (const call of choice.delta.tool_calls ?? []) args += call.function?.arguments ?? '';
    finish = choice.finish_reason ?? finish;
  }
  assert.equal(JSON.parse(args).command, 'ls -l');
  assert.equal(finish, 'tool_calls');
  assert.ok(usage.prompt_tokens > 0);

  const interleaved = await openai.chat.completions.create({ model: 'fault-interleave', stream: true, messages: [{ role: 'user', content: 'x' }] });
  const byIndex = {};
  for await (const c of interleaved) for (const call of c.choices[0]?.delta.tool_calls ?? []) byIndex[call.index] = (byIndex[call.index] ?? '') + (call.function?.arguments ?? '');
  assert.deepEqual(JSON.parse(byIndex[0]), { file_path: '/tmp/a' });
  assert.deepEqual(JSON.parse(byIndex[1]), { command: 'ls -l' });

  const stream = await openai.responses.create({ model: 'm1', stream: true, input: [{ role: 'user', content: [{ type: 'input_text', text: 'hello' }] }], store: false });
  let text = '', completed = null;
  for await (const e of stream) {
    if (e.type === 'response.output_text.delta') text += e.delta;
    if (e.type === 'response.completed') completed = e.response;
  }
  assert.equal(text, 'echo: hello');
  assert.equal(completed.status, 'completed');
  const plain = await openai.responses.create({ model: 'm1', input: 'hello' });
  assert.equal(plain.output_text, 'echo: hello');
});

for (const s of styles) {
  test(`${s.style}: plain, streamed with a tool, and a tool round trip with the SDK`, async () => {
    const model = `${s.id}/m1`;
    const plain = await client.messages.create({ model, max_tokens: 256, messages: [{ role: 'user', content: 'hello' }] });
    assert.equal(plain.content[0].text, 'echo: hello');
    // The pass-through copies the provider's reply as it is; translated replies carry the model asked for.
    assert.equal(plain.model, s.style === 'anthropic' ? 'm1' : model);
    assert.equal(plain.stop_reason, 'end_turn');

    const stream = client.messages.stream({ model, max_tokens: 256, tools: [bash], messages: [{ role: 'user', content: 'run: ls -l' }] });
    const msg = await stream.finalMessage();
    assert.equal(msg.stop_reason, 'tool_use');
    const use = msg.content.find((b) => b.type === 'tool_use');
    assert.equal(use.name, 'Bash');
    assert.equal(use.input.command, 'ls -l');

    const back = await client.messages.stream({
      model, max_tokens: 256, tools: [bash],
      messages: [
        { role: 'user', content: 'run: ls -l' },
        { role: 'assistant', content: msg.content },
        { role: 'user', content: [{ type: 'tool_result', tool_use_id: use.id, content: 'a.txt' }] },
      ],
    }).finalMessage();
    assert.equal(back.content[0].text, 'tool said: a.txt');
  });

  test(`${s.style}: the raw stream keeps the event order`, async () => {
    const res = await fetch(`${gateway.first.base}/v1/messages`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'x-api-key': gateway.first.token },
      body: JSON.stringify({ model: `${s.id}/m1`, max_tokens: 64, stream: true, tools: [bash], messages: [{ role: 'user', content: 'tools: 3' }] }),
    });
    const text = await res.text();
    const check = JSON.parse(execFileSync(checkEvents, { input: text, encoding: 'utf8' }));
    assert.equal(check.problem, '');
    assert.equal(check.toolInputs.length, 3);
    assert.deepEqual(check.toolInputs.map((i) => i.i), [0, 1, 2]);
  });
}

test('count_tokens and the model list', async () => {
  const count = await client.messages.countTokens({ model: 'chat/m1', messages: [{ role: 'user', content: 'hello' }] });
  assert.ok(count.input_tokens > 1);
  const ids = [];
  for await (const m of client.models.list()) ids.push(m.id);
  assert.ok(ids.includes('anth/m1') && ids.includes('resp/fault-cut'));
});

test('errors reach the SDK as its error classes with our texts', async () => {
  const cases = [
    { model: 'nobody/m1', cls: Anthropic.NotFoundError, status: 404, text: 'no configured provider serves "nobody/m1". Pick another with /model.' },
    { model: 'chat/fault-status-429', cls: Anthropic.RateLimitError, status: 429, text: 'Chatty refused this request: ' },
    { model: 'anth/fault-status-429', cls: Anthropic.RateLimitError, status: 429, text: 'Anthropic refused this request: ' },
  ];
  for (const c of cases) {
    await assert.rejects(client.messages.create({ model: c.model, max_tokens: 8, messages: [{ role: 'user', content: 'x' }] }), (e) => {
      assert.ok(e instanceof c.cls, `${c.model}: ${e}`);
      assert.equal(e.status, c.status);
      assert.ok(e.error.error.message.startsWith(c.text), e.error.error.message);
      return true;
    });
  }
  const wrong = new Anthropic({ apiKey: null, authToken: 'f'.repeat(48), baseURL: gateway.first.base, maxRetries: 0 });
  await assert.rejects(wrong.models.list(), (e) => e instanceof Anthropic.AuthenticationError && e.error.error.message === 'bad gateway token');
  // A broken stream is never a finished message.
  for (const s of styles) {
    for (const fault of ['fault-cut', 'fault-failed']) {
      await assert.rejects(client.messages.stream({ model: `${s.id}/${fault}`, max_tokens: 8, messages: [{ role: 'user', content: 'x' }] }).finalMessage(),
        (e) => e instanceof Anthropic.APIError, `${s.id}/${fault}`);
    }
  }
});
