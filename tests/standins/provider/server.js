#!/usr/bin/env node
// Stand-in for the AI providers in tests: one HTTP server on 127.0.0.1 that speaks the three
// styles the gateway talks to, under any base path (the route is the end of the path):
//
//   POST …/v1/messages          Anthropic Messages (plain or SSE)
//   POST …/chat/completions     OpenAI Chat Completions (plain or SSE, include_usage)
//   POST …/responses            OpenAI Responses (plain or SSE)
//   GET  …/v1/models            Anthropic-style model list when asked with x-api-key or
//                               anthropic-version (both wanted), else as …/models
//   GET  …/backend-api/codex/models   the Codex list ({"models":[{"slug"}]}); key "expired": 401
//   GET  …/api/v1/models        the public list with context_length (no key)
//   GET  …/models               OpenAI-style model list (Bearer)
//   GET  /_standin/requests     every request recorded so far (JSON); POST /_standin/reset
//   POST /_standin/lists        replaces model lists: {"anthropic"|"openai"|"codex"|"public": [...],
//                               "publicDelayMs": N}; POST /_standin/reset restores them
//   POST /_standin/hold         model lists asked for from now on wait (recorded as they come)
//                               until POST /_standin/release (or a reset) lets them answer
//
// Model lists on demand, by a segment of the base path: "nolist" answers 404, "slow-MS" answers
// after MS milliseconds (e.g. http://127.0.0.1:N/slow-300/v1), "moved-CODE" answers that 3xx
// status with a Location to the same list without the segment and an empty list as its body.
//
//   node server.js [--port N] [--key K1,K2]    prints {"port": N} once listening
//
// Keys: inference and list routes want "Authorization: Bearer <key>" (and for the Anthropic
// routes x-api-key too) with one of --key (default "test-key"); otherwise 401.
//
// The reply follows the conversation: a tool result is answered "tool said: <result>"; a last
// user line "run: CMD" (to the end of the line) with Bash offered calls Bash with {"command": CMD};
// a line "tools: N" calls the first offered tool N times; anything else is answered "echo: <text>". The
// model name picks a fault instead:
//   fault-split        SSE bytes cut mid-line, mid-UTF-8 and between \r and \n
//   fault-interleave   two tool calls whose pieces arrive 0, 1, 0, 1 (Chat Completions)
//   fault-cut          the connection is cut mid-stream
//   fault-cutplain     a plain reply whose head promises the whole body; half arrives, then the cut
//   fault-failed       response.failed, an error chunk, or an error event
//   fault-nofinish     the stream ends cleanly but without its end marker
//   fault-bigerror     status 400 with a 20,000-byte error body
//   fault-hugeline     an SSE data line over 8 MiB
//   fault-silence      headers, then nothing (the record notes when the connection closed)
//   fault-mute         not even headers
//   fault-stall        a first piece of text, then nothing (Chat Completions, streamed)
//   fault-status-NNN   status NNN with a small error body; 429 and 503 with Retry-After: 7
//   fault-nochoices    a plain Chat Completions reply without choices
//   fault-error200     a plain Chat Completions reply of status 200 holding only an error
//   fault-bigplain     a reply of 2 MiB of text (streamed in 64 KiB pieces)
//   fault-badargs      a plain reply whose tool arguments do not parse
//   fault-failedplain  a plain Responses reply with status "failed"
//   slow-N             N text pieces, one every 20 ms, each "t=<ms since epoch, fractional>;"
//
// The chat's own key talks to the Messages route with x-api-key alone (and anthropic-version); a
// key that begins "forbidden" gets 403 there and on the model list. Its models are real names, so
// a last user line picks the chat's cases instead:
//   standin: slow N [every MS]   N pieces "w<i> ", one every MS ms (default 60)
//   standin: refuse              a little text, then stop_reason "refusal"
//   standin: cut                 a few pieces, then the connection is cut (no message_stop)
//   standin: error               a few pieces, then an `error` event (overloaded_error)
//   standin: status NNN          status NNN with an Anthropic error body
'use strict';
const http = require('http');

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : dflt;
};
const keys = opt('--key', 'test-key').split(',');

const requests = [];
let seq = 0;

// ---- the conversation ----

function textOf(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content.map((b) => (b && (b.type === 'text' || b.type === 'input_text' || b.type === 'output_text') ? b.text : '')).filter((t) => t).join('\n');
}

// What the model does next: {text} or {calls: [{name, input}]}, from the style's request. It
// reads the user's turn: every message since the model last spoke.
function decide(style, body) {
  let items, tools;
  if (style === 'anthropic') {
    items = body.messages || [];
    tools = (body.tools || []).map((t) => t.name);
  } else if (style === 'chat') {
    items = (body.messages || []).filter((m) => m.role !== 'system');
    tools = (body.tools || []).map((t) => t.function && t.function.name);
  } else {
    items = typeof body.input === 'string' ? [{ role: 'user', content: body.input }] : body.input || [];
    tools = (body.tools || []).map((t) => t.name);
  }
  const spoke = (m) => m.role === 'assistant' || m.type === 'function_call';
  let from = items.length;
  while (from > 0 && !spoke(items[from - 1])) from--;
  const turn = items.slice(from);
  let toolResult = null;
  const texts = [];
  for (const m of turn) {
    if (m.role === 'tool') toolResult ??= typeof m.content === 'string' ? m.content : textOf(m.content);
    else if (m.type === 'function_call_output') toolResult ??= m.output;
    else if (Array.isArray(m.content)) {
      const r = m.content.find((b) => b.type === 'tool_result');
      if (r) toolResult ??= typeof r.content === 'string' ? r.content : textOf(r.content);
    }
    const t = m.role === 'tool' ? '' : textOf(m.content);
    if (t) texts.push(t);
  }
  const last = texts.join('\n');
  if (toolResult !== null) return { text: `tool said: ${toolResult}` };
  const run = /^run:\s*([^\n<]+)/m.exec(last || '');
  if (run && tools.includes('Bash')) return { calls: [{ name: 'Bash', input: { command: run[1].trim(), description: 'Run the command' } }] };
  const many = /^tools:\s*(\d+)/m.exec(last || '');
  if (many && tools.length) {
    const calls = [];
    for (let i = 0; i < Number(many[1]); i++) calls.push({ name: tools[0], input: { i, note: `call ${i} ü` } });
    return { calls };
  }
  return { text: `echo: ${last}` };
}

// The text in pieces, so a stream has several deltas.
function pieces(text) {
  const out = [];
  for (let i = 0; i < text.length; i += 6) out.push(text.slice(i, i + 6));
  return out.length ? out : [''];
}
function argPieces(json) {
  const s = JSON.stringify(json);
  return [s.slice(0, 5), s.slice(5, 11), s.slice(11)].filter((p) => p.length);
}

// ---- writing ----

function sendJSON(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

function styleError(style, status, message) {
  if (style === 'anthropic') return { type: 'error', error: { type: status === 401 ? 'authentication_error' : 'invalid_request_error', message } };
  return { error: { message, type: 'invalid_request_error', code: null } };
}

// An SSE writer that may cut its bytes oddly (fault-split): CRLF line ends, sent 7 bytes at a
// time with a pause between, so lines, UTF-8 sequences and CR/LF pairs arrive split.
function sseWriter(res, split) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  if (split) res.socket.setNoDelay(true);
  let queue = Buffer.alloc(0);
  let pumping = false;
  let ending = false;
  const pump = async () => {
    pumping = true;
    while (queue.length) {
      const piece = queue.subarray(0, 7);
      queue = queue.subarray(7);
      res.write(piece);
      await sleep(1);
    }
    pumping = false;
    if (ending) res.end();
  };
  const write = (text) => {
    if (!split) return res.write(text);
    queue = Buffer.concat([queue, Buffer.from(text.replace(/\n/g, '\r\n'), 'utf8')]);
    if (!pumping) pump();
  };
  return {
    event(name, data) { write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`); },
    data(data) { write(`data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`); },
    raw(text) { write(text); },
    end() {
      if (pumping) ending = true;
      else res.end();
    },
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Cuts the connection mid-reply, once what was written so far has left.
function cutAfterFlush(req) {
  setTimeout(() => req.socket.destroy(), 50);
}

// ---- the three styles ----

// The chat's cases (see the top), from the last user line; null when there is none.
function chatCase(body) {
  const msgs = body.messages || [];
  const last = msgs.length ? msgs[msgs.length - 1] : null;
  if (!last || last.role !== 'user') return null;
  const m = /^standin:\s*(slow|refuse|cut|error|status)(?:\s+(\d+))?(?:\s+every\s+(\d+))?/m.exec(textOf(last.content));
  return m ? { kind: m[1], n: m[2] ? Number(m[2]) : 0, every: m[3] ? Number(m[3]) : 60 } : null;
}

async function chatCaseReply(req, res, body, c) {
  if (c.kind === 'status') return sendJSON(res, c.n, styleError('anthropic', c.n, `scripted status ${c.n}`));
  const id = `msg_standin_${++seq}`;
  const w = sseWriter(res, false);
  w.event('message_start', { type: 'message_start', message: { id, type: 'message', role: 'assistant', model: body.model, content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 1, output_tokens: 1 } } });
  w.event('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
  const delta = (text) => w.event('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } });
  const count = c.kind === 'slow' ? c.n || 50 : 3;
  for (let i = 0; i < count; i++) {
    if (res.destroyed) return;
    if (c.kind === 'slow') await sleep(c.every);
    delta(c.kind === 'refuse' ? ['I cannot', ' help', ' with that.'][i] : `w${i} `);
  }
  if (c.kind === 'cut') return cutAfterFlush(req);
  if (c.kind === 'error') {
    w.event('error', { type: 'error', error: { type: 'overloaded_error', message: 'Overloaded' } });
    return w.end();
  }
  w.event('content_block_stop', { type: 'content_block_stop', index: 0 });
  w.event('message_delta', { type: 'message_delta', delta: { stop_reason: c.kind === 'refuse' ? 'refusal' : 'end_turn', stop_sequence: null }, usage: { output_tokens: count } });
  w.event('message_stop', { type: 'message_stop' });
  w.end();
}

async function anthropicReply(req, res, body, fault) {
  const c = body.stream && !fault ? chatCase(body) : null;
  if (c) return chatCaseReply(req, res, body, c);
  const id = `msg_standin_${++seq}`;
  const model = body.model;
  const turn = fault === 'slow' ? { text: '' } : decide('anthropic', body);
  const inTok = Math.ceil(JSON.stringify(body).length / 4);
  const content = turn.calls
    ? turn.calls.map((c, i) => ({ type: 'tool_use', id: `toolu_${seq}_${i}`, name: c.name, input: c.input }))
    : [{ type: 'text', text: turn.text }];
  const stop = turn.calls ? 'tool_use' : 'end_turn';
  const outTok = Math.ceil(JSON.stringify(content).length / 4);
  if (!body.stream) {
    return sendJSON(res, 200, { id, type: 'message', role: 'assistant', model, content, stop_reason: stop, stop_sequence: null, usage: { input_tokens: inTok, output_tokens: outTok } });
  }
  const w = sseWriter(res, fault === 'split');
  w.event('message_start', { type: 'message_start', message: { id, type: 'message', role: 'assistant', model, content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: inTok, output_tokens: 1 } } });
  w.event('ping', { type: 'ping' });
  if (fault === 'slow') {
    w.event('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
    for (let i = 0; i < slowCount(body.model); i++) {
      await sleep(20);
      w.event('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: stamp() } });
    }
    w.event('content_block_stop', { type: 'content_block_stop', index: 0 });
  } else {
    content.forEach((b, i) => {
      if (b.type === 'text') {
        w.event('content_block_start', { type: 'content_block_start', index: i, content_block: { type: 'text', text: '' } });
        for (const p of pieces(b.text)) w.event('content_block_delta', { type: 'content_block_delta', index: i, delta: { type: 'text_delta', text: p } });
      } else {
        w.event('content_block_start', { type: 'content_block_start', index: i, content_block: { type: 'tool_use', id: b.id, name: b.name, input: {} } });
        for (const p of argPieces(b.input)) w.event('content_block_delta', { type: 'content_block_delta', index: i, delta: { type: 'input_json_delta', partial_json: p } });
      }
      if (fault === 'cut') return;
      w.event('content_block_stop', { type: 'content_block_stop', index: i });
    });
  }
  if (fault === 'cut') return cutAfterFlush(req);
  if (fault === 'failed') {
    w.event('error', { type: 'error', error: { type: 'overloaded_error', message: 'Overloaded' } });
    return w.end();
  }
  w.event('message_delta', { type: 'message_delta', delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: outTok } });
  if (fault !== 'nofinish') w.event('message_stop', { type: 'message_stop' });
  w.end();
}

async function chatReply(req, res, body, fault) {
  const id = `chatcmpl-standin${++seq}`;
  const model = body.model;
  const created = Math.floor(Date.now() / 1000);
  let turn = fault === 'slow' ? { text: '' } : decide('chat', body);
  if (fault === 'bigplain') turn = { text: 'x'.repeat(2 << 20) };
  if (fault === 'interleave') turn = { calls: [{ name: 'Read', input: { file_path: '/tmp/a' } }, { name: 'Bash', input: { command: 'ls -l' } }] };
  const inTok = Math.ceil(JSON.stringify(body).length / 4);
  const calls = (turn.calls || []).map((c, i) => ({ id: `call_${seq}_${i}`, type: 'function', function: { name: c.name, arguments: JSON.stringify(c.input) } }));
  if (fault === 'badargs') calls.push({ id: `call_${seq}_bad`, type: 'function', function: { name: 'Bash', arguments: '{"command": "ls' } });
  const finish = calls.length ? 'tool_calls' : 'stop';
  const outTok = Math.ceil(((turn.text || '').length + JSON.stringify(calls).length) / 4);
  const usage = { prompt_tokens: inTok, completion_tokens: outTok, total_tokens: inTok + outTok };
  if (!body.stream) {
    if (fault === 'nochoices') return sendJSON(res, 200, { id, object: 'chat.completion', created, model, usage });
    if (fault === 'error200') return sendJSON(res, 200, { error: { message: 'Upstream overloaded', code: 502 } });
    const message = { role: 'assistant', content: turn.text ?? null };
    if (calls.length) message.tool_calls = calls;
    return sendJSON(res, 200, { id, object: 'chat.completion', created, model, choices: [{ index: 0, message, finish_reason: finish }], usage });
  }
  const w = sseWriter(res, fault === 'split');
  const chunk = (delta, finishReason = null, extra = {}) => ({ id, object: 'chat.completion.chunk', created, model, choices: [{ index: 0, delta, finish_reason: finishReason }], ...extra });
  w.data(chunk({ role: 'assistant', content: '' }));
  if (fault === 'slow') {
    for (let i = 0; i < slowCount(model); i++) {
      await sleep(20);
      w.data(chunk({ content: stamp() }));
    }
  } else if (fault === 'stall') {
    w.data(chunk({ content: 'first words' }));
    return; // and nothing more; the record notes the close
  } else if (fault === 'bigplain') {
    for (let i = 0; i < turn.text.length; i += 65536) w.data(chunk({ content: turn.text.slice(i, i + 65536) }));
  } else if (turn.text !== undefined) {
    for (const p of pieces(turn.text)) w.data(chunk({ content: p }));
  }
  if (fault === 'interleave') {
    const a = argPieces(turn.calls[0].input), b = argPieces(turn.calls[1].input);
    w.data(chunk({ tool_calls: [{ index: 0, id: calls[0].id, type: 'function', function: { name: 'Read', arguments: a[0] } }] }));
    w.data(chunk({ tool_calls: [{ index: 1, id: calls[1].id, type: 'function', function: { name: 'Bash', arguments: b[0] } }] }));
    for (const p of a.slice(1)) w.data(chunk({ tool_calls: [{ index: 0, function: { arguments: p } }] }));
    for (const p of b.slice(1)) w.data(chunk({ tool_calls: [{ index: 1, function: { arguments: p } }] }));
  } else {
    calls.forEach((c, i) => {
      w.data(chunk({ tool_calls: [{ index: i, id: c.id, type: 'function', function: { name: c.function.name, arguments: '' } }] }));
      for (const p of argPieces(JSON.parse(c.function.arguments))) w.data(chunk({ tool_calls: [{ index: i, function: { arguments: p } }] }));
    });
  }
  if (fault === 'cut') return cutAfterFlush(req);
  if (fault === 'failed') {
    w.data({ error: { message: 'The server had an error while processing your request.', type: 'server_error' } });
    return w.end();
  }
  if (fault === 'nofinish') return w.end();
  w.data(chunk({}, finish));
  if (body.stream_options && body.stream_options.include_usage) w.data({ id, object: 'chat.completion.chunk', created, model, choices: [], usage });
  w.data('[DONE]');
  w.end();
}

async function responsesReply(req, res, body, fault) {
  const id = `resp_standin${++seq}`;
  const model = body.model;
  const turn = fault === 'slow' ? { text: '' } : decide('responses', body);
  const inTok = Math.ceil(JSON.stringify(body).length / 4);
  const output = [];
  if (turn.text !== undefined) output.push({ type: 'message', id: `msg_${seq}`, status: 'completed', role: 'assistant', content: [{ type: 'output_text', text: turn.text, annotations: [] }] });
  (turn.calls || []).forEach((c, i) => output.push({ type: 'function_call', id: `fc_${seq}_${i}`, call_id: `call_${seq}_${i}`, name: c.name, arguments: JSON.stringify(c.input), status: 'completed' }));
  if (fault === 'badargs') output.push({ type: 'function_call', id: `fc_${seq}_bad`, call_id: `call_${seq}_bad`, name: 'Bash', arguments: '{"command": "ls', status: 'completed' });
  const outTok = Math.ceil(JSON.stringify(output).length / 4);
  const usage = { input_tokens: inTok, output_tokens: outTok, total_tokens: inTok + outTok };
  const response = (status, out) => ({ id, object: 'response', created_at: Math.floor(Date.now() / 1000), status, model, output: out, usage: status === 'in_progress' ? null : usage });
  if (!body.stream) {
    if (fault === 'failedplain') return sendJSON(res, 200, { ...response('failed', []), error: { code: 'server_error', message: 'Something went wrong' } });
    return sendJSON(res, 200, response('completed', output));
  }
  const w = sseWriter(res, fault === 'split');
  let n = 0;
  const ev = (type, data) => w.event(type, { type, sequence_number: n++, ...data });
  ev('response.created', { response: response('in_progress', []) });
  ev('response.in_progress', { response: response('in_progress', []) });
  if (fault === 'slow') {
    const item = { type: 'message', id: `msg_${seq}`, status: 'in_progress', role: 'assistant', content: [] };
    ev('response.output_item.added', { output_index: 0, item });
    for (let i = 0; i < slowCount(model); i++) {
      await sleep(20);
      ev('response.output_text.delta', { item_id: item.id, output_index: 0, content_index: 0, delta: stamp() });
    }
  }
  output.forEach((item, i) => {
    if (item.type === 'message') {
      const text = item.content[0].text;
      ev('response.output_item.added', { output_index: i, item: { ...item, status: 'in_progress', content: [] } });
      ev('response.content_part.added', { item_id: item.id, output_index: i, content_index: 0, part: { type: 'output_text', text: '', annotations: [] } });
      for (const p of pieces(text)) ev('response.output_text.delta', { item_id: item.id, output_index: i, content_index: 0, delta: p });
      ev('response.output_text.done', { item_id: item.id, output_index: i, content_index: 0, text });
      ev('response.content_part.done', { item_id: item.id, output_index: i, content_index: 0, part: item.content[0] });
    } else {
      ev('response.output_item.added', { output_index: i, item: { ...item, status: 'in_progress', arguments: '' } });
      const parts = item.arguments.startsWith('{"command": "ls') ? [item.arguments] : argPieces(JSON.parse(item.arguments));
      for (const p of parts) ev('response.function_call_arguments.delta', { item_id: item.id, output_index: i, delta: p });
      ev('response.function_call_arguments.done', { item_id: item.id, output_index: i, arguments: item.arguments });
    }
    if (fault !== 'cut') ev('response.output_item.done', { output_index: i, item });
  });
  if (fault === 'cut') return cutAfterFlush(req);
  if (fault === 'failed') {
    ev('response.failed', { response: { ...response('failed', []), error: { code: 'server_error', message: 'Something went wrong' } } });
    return w.end();
  }
  if (fault === 'nofinish') return w.end();
  ev('response.completed', { response: response('completed', output) });
  w.end();
}

// ---- faults that do not depend on the style ----

function slowCount(model) {
  const m = /^slow-(\d+)/.exec(model || '');
  return m ? Number(m[1]) : 50;
}
function stamp() {
  return `t=${(performance.timeOrigin + performance.now()).toFixed(3)};`;
}

async function generalFault(req, res, style, fault, model) {
  if (fault === 'bigerror') {
    const filler = 'x'.repeat(20000 - 60);
    const body = JSON.stringify(styleError(style, 400, `bad request ${filler}`)).padEnd(20000, ' ');
    res.writeHead(400, { 'content-type': 'application/json' });
    res.end(body);
    return true;
  }
  const st = /^fault-status-(\d{3})$/.exec(model || '');
  if (st) {
    const status = Number(st[1]);
    if (status === 429 || status === 503) res.setHeader('retry-after', '7');
    sendJSON(res, status, styleError(style, status, `scripted status ${st[1]}`));
    return true;
  }
  if (fault === 'mute') return true; // never answers; the record notes the close
  if (fault === 'cutplain') {
    const body = JSON.stringify({ id: 'msg_cut', type: 'message', role: 'assistant', model, content: [{ type: 'text', text: 'x'.repeat(4000) }] });
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
    res.write(body.slice(0, body.length >> 1));
    cutAfterFlush(req);
    return true;
  }
  if (fault === 'hugeline') {
    const w = sseWriter(res, false);
    w.raw(`data: ${'y'.repeat(9 << 20)}\n\n`);
    w.end();
    return true;
  }
  if (fault === 'silence') {
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    res.flushHeaders();
    return true; // never ends; the record notes the close
  }
  return false;
}

// ---- model lists ----

const defaultLists = () => ({
  anthropic: [
    { id: 'claude-test-4-5', display_name: 'Claude Test 4.5', max_input_tokens: 200000 },
    { id: 'claude-test-4-5-20250929', display_name: 'Claude Test 4.5 (dated)' },
  ],
  openai: [
    { id: 'gpt-test', name: 'GPT Test', context_length: 400000, pricing: { prompt: '0.00000125', completion: '0.00001' } },
    { id: 'text-embedding-3-large' },
  ],
  codex: [{ slug: 'gpt-test-codex' }],
  public: [{ id: 'openai/gpt-test', context_length: 400000 }, { id: 'anthropic/claude-test-4-5', context_length: 200000 }],
  publicDelayMs: 0,
});
let modelLists = defaultLists();
let holding = false;
let held = [];
function release() {
  holding = false;
  for (const go of held.splice(0)) go();
}

function bearer(req) {
  const a = req.headers.authorization || '';
  return a.startsWith('Bearer ') ? a.slice(7) : '';
}

async function handleList(req, res, path) {
  const segments = path.split('/');
  if (segments.includes('nolist')) return sendJSON(res, 404, { error: { message: 'not found' } });
  const moved = segments.map((x) => /^moved-(3\d\d)$/.exec(x)).find((m) => m);
  if (moved) {
    res.setHeader('Location', path.replace(`/${moved[0]}`, ''));
    return sendJSON(res, Number(moved[1]), { data: [] });
  }
  const slow = segments.map((x) => /^slow-(\d+)$/.exec(x)).find((m) => m);
  if (slow) await sleep(Number(slow[1]));
  if (holding) await new Promise((go) => held.push(go));
  if (path.endsWith('/api/v1/models')) {
    if (modelLists.publicDelayMs) await sleep(modelLists.publicDelayMs);
    return sendJSON(res, 200, { data: modelLists.public });
  }
  if (path.endsWith('/backend-api/codex/models')) {
    if (bearer(req) === 'expired' || !keys.includes(bearer(req))) return sendJSON(res, 401, { error: { message: 'expired' } });
    return sendJSON(res, 200, { models: modelLists.codex });
  }
  if (path.endsWith('/v1/models') && (req.headers['x-api-key'] !== undefined || req.headers['anthropic-version'] !== undefined)) {
    if (String(req.headers['x-api-key'] || '').startsWith('forbidden')) return sendJSON(res, 403, styleError('anthropic', 403, 'this key may not list models'));
    if (!keys.includes(req.headers['x-api-key']) || !req.headers['anthropic-version']) return sendJSON(res, 401, styleError('anthropic', 401, 'invalid x-api-key'));
    return sendJSON(res, 200, { data: modelLists.anthropic, has_more: false, first_id: null, last_id: null });
  }
  if (!keys.includes(bearer(req))) return sendJSON(res, 401, styleError('openai', 401, 'Incorrect API key provided'));
  return sendJSON(res, 200, { object: 'list', data: modelLists.openai });
}

// ---- the server ----

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://standin');
  const path = url.pathname;
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const text = Buffer.concat(chunks).toString('utf8');
    if (path === '/_standin/requests') return sendJSON(res, 200, requests);
    if (path === '/_standin/lists') {
      modelLists = { ...modelLists, ...JSON.parse(text || '{}') };
      return sendJSON(res, 200, { ok: true });
    }
    if (path === '/_standin/hold') {
      holding = true;
      return sendJSON(res, 200, { ok: true });
    }
    if (path === '/_standin/release') {
      release();
      return sendJSON(res, 200, { ok: true });
    }
    if (path === '/_standin/reset') {
      requests.length = 0;
      modelLists = defaultLists();
      release();
      return sendJSON(res, 200, { ok: true });
    }
    let json = null;
    try { json = JSON.parse(text); } catch { /* recorded as text only */ }
    const rec = { method: req.method, path, query: url.search, headers: req.headers, body: text, json, at: Date.now(), closedAt: null, finished: false };
    requests.push(rec);
    res.on('finish', () => { rec.finished = true; });
    res.on('close', () => { rec.closedAt = Date.now(); });

    if (req.method === 'GET' && path.endsWith('/models')) return handleList(req, res, path);
    let style = null;
    if (path.endsWith('/v1/messages')) style = 'anthropic';
    else if (path.endsWith('/chat/completions')) style = 'chat';
    else if (path.endsWith('/responses')) style = 'responses';
    if (!style || req.method !== 'POST') return sendJSON(res, 404, { error: { message: `no route ${req.method} ${path}` } });
    // Anthropic: x-api-key with anthropic-version (a Bearer token, when sent, must be good too).
    const keyOK = style === 'anthropic'
      ? keys.includes(req.headers['x-api-key']) && !!req.headers['anthropic-version'] && (!req.headers.authorization || keys.includes(bearer(req)))
      : keys.includes(bearer(req));
    if (style === 'anthropic' && String(req.headers['x-api-key'] || '').startsWith('forbidden')) return sendJSON(res, 403, styleError(style, 403, 'forbidden'));
    if (!keyOK) return sendJSON(res, 401, styleError(style, 401, 'invalid key'));
    if (!json || typeof json !== 'object') return sendJSON(res, 400, styleError(style, 400, 'body is not JSON'));
    const model = String(json.model || '');
    const fault = model.startsWith('fault-') ? model.slice(6) : model.startsWith('slow') ? 'slow' : '';
    if (await generalFault(req, res, style, fault, model)) return;
    try {
      if (style === 'anthropic') await anthropicReply(req, res, json, fault);
      else if (style === 'chat') await chatReply(req, res, json, fault);
      else await responsesReply(req, res, json, fault);
    } catch (e) {
      if (!res.headersSent) sendJSON(res, 500, { error: { message: String(e) } });
      else res.destroy();
    }
  });
});
server.keepAliveTimeout = 60000;
server.listen(Number(opt('--port', '0')), '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
process.on('SIGTERM', () => process.exit(0));
