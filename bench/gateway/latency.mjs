// Latency the model gateway adds to a streamed reply, side by side with a peer router
// (claude-code-router, `ccr start` in a temp HOME), both over the same provider stand-in, whose
// `slow-N` model sends N text pieces 20 ms apart, each stamped with the time it was sent.
//
//   node latency.mjs --gateway-run <vesk-gateway-run> [--short] [--rounds N]
//
// The stand-in read directly is the reference: rounds alternate between it and the gateway
// (order rotated), and the report gives, at p50 and p99, the time to the first text piece and
// each piece's delay (arrival minus its stamp) for both, and what the gateway adds. Then 32
// slow streams at once through the gateway, and the time from a client's abort to the upstream
// connection's close. Goal: at most a tenth of the peer's added latency (about 0.55 ms to the
// first piece, 0.09 ms a piece). Every stream must carry all its pieces in order and every
// abort must close the upstream, or the program exits 1; it never fails on a time.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { createConnection } from 'node:net';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const opt = (name) => (args.includes(name) ? args[args.indexOf(name) + 1] : undefined);
const short = args.includes('--short');
const gatewayRun = opt('--gateway-run') ?? process.env.VESK_GATEWAY_RUN;
const rounds = Number(opt('--rounds') ?? (short ? 3 : 30));
const pieces = short ? 10 : 50;
const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function startProgram(cmd, argv, env = process.env) {
  const child = spawn(cmd, argv, { stdio: ['pipe', 'pipe', 'inherit'], env });
  const lines = createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    lines.once('line', (l) => resolve({ child, first: JSON.parse(l) }));
    child.once('exit', (code) => reject(new Error(`${cmd} exited with ${code}`)));
  });
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = createConnection({ port, host: '127.0.0.1' }, () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

function pct(list, p) {
  if (!list.length) return NaN;
  const s = [...list].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
}

// Reads a streamed reply and returns [time to the first text piece, [per-piece delays]]; throws
// unless all the pieces came, each once, in order.
async function measure(url, headers, body, textOf) {
  const t0 = now();
  const res = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json', ...headers }, body: JSON.stringify(body) });
  if (!res.ok) throw new Error(`${url}: ${res.status} ${await res.text()}`);
  const decoder = new TextDecoder();
  let buf = '', first = null;
  const delays = [];
  let last = 0;
  for await (const chunk of res.body) {
    const at = now();
    buf += decoder.decode(chunk, { stream: true });
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl).trim();
      buf = buf.slice(nl + 1);
      if (!line.startsWith('data:')) continue;
      const payload = line.slice(5).trim();
      if (!payload || payload === '[DONE]') continue;
      const text = textOf(JSON.parse(payload));
      if (!text) continue;
      for (const m of text.matchAll(/t=([\d.]+);/g)) {
        if (first === null) first = at - t0;
        const stamp = Number(m[1]);
        if (!(stamp > last)) throw new Error(`${url}: a piece came twice or out of order`);
        last = stamp;
        delays.push(at - stamp);
      }
    }
  }
  if (delays.length !== pieces) throw new Error(`${url}: ${delays.length} of ${pieces} pieces arrived`);
  return [first, delays];
}

const messagesText = (e) => (e.type === 'content_block_delta' && e.delta.type === 'text_delta' ? e.delta.text : '');
const chatText = (c) => c.choices?.[0]?.delta?.content ?? '';

// Rounds of every run in turn, the order rotated each round, after one round of each that
// warms the connections and is not counted.
async function interleaved(runs) {
  const got = runs.map(() => ({ firsts: [], delays: [] }));
  for (const r of runs) await r.run();
  for (let i = 0; i < rounds; i++) {
    for (let k = 0; k < runs.length; k++) {
      const j = (i + k) % runs.length;
      const [f, d] = await runs[j].run();
      got[j].firsts.push(f);
      got[j].delays.push(...d);
    }
  }
  return runs.map((r, j) => ({ name: r.name, streams: got[j].firsts.length, samples: got[j].delays.length, first50: pct(got[j].firsts, 50), first99: pct(got[j].firsts, 99),
    chunk50: pct(got[j].delays, 50), chunk99: pct(got[j].delays, 99) }));
}

const fmt = (x) => (Number.isFinite(x) ? x.toFixed(2).padStart(8) : '     n/a');

async function main() {
  if (!gatewayRun) throw new Error('give --gateway-run <vesk-gateway-run>');
  const work = mkdtempSync(join(tmpdir(), 'vesk-gateway-bench-'));
  const children = [];
  try {
    const standin = await startProgram('node', [join(here, '..', '..', 'tests', 'standins', 'provider', 'server.js')]);
    children.push(standin.child);
    const up = `http://127.0.0.1:${standin.first.port}`;
    const model = `slow-${pieces}`;
    const providers = [{ id: 'chat', name: 'Chat', style: 'openai', baseUrl: `${up}/v1`, custom: true, hasKey: true,
      models: [{ id: model, name: model, inMenu: true }, { id: 'fault-silence', name: 'silence', inMenu: true }] }];
    writeFileSync(join(work, 'providers.json'), JSON.stringify(providers));
    writeFileSync(join(work, 'keys.json'), JSON.stringify({ chat: 'test-key' }));
    const gw = await startProgram(gatewayRun, [join(work, 'providers.json'), join(work, 'keys.json')]);
    children.push(gw.child);
    const messages = [{ role: 'user', content: 'hello' }];

    const results = await interleaved([
      { name: 'stand-in direct', run: () => measure(`${up}/v1/chat/completions`, { authorization: 'Bearer test-key' },
        { model, stream: true, messages }, chatText) },
      { name: 'vesk gateway', run: () => measure(`${gw.first.base}/v1/messages`, { 'x-api-key': gw.first.token },
        { model: `chat/${model}`, max_tokens: 64, stream: true, messages }, messagesText) },
    ]);

    // The peer, when it is installed.
    const ccr = join(here, 'node_modules', '.bin', 'ccr');
    if (existsSync(ccr)) {
      const home = join(work, 'home');
      mkdirSync(join(home, '.claude-code-router'), { recursive: true });
      const port = 30000 + Math.floor(Math.random() * 20000);
      writeFileSync(join(home, '.claude-code-router', 'config.json'), JSON.stringify({
        PORT: port, LOG: false, APIKEY: 'peer-key', API_TIMEOUT_MS: 600000,
        Providers: [{ name: 'standin', api_base_url: `${up}/v1/chat/completions`, api_key: 'test-key', models: [model] }],
        Router: { default: `standin,${model}` },
      }));
      const env = { ...process.env, HOME: home };
      const peer = spawn(ccr, ['start'], { env, stdio: 'ignore', detached: false });
      children.push(peer);
      for (let i = 0; i < 100 && !(await portOpen(port)); i++) await sleep(100);
      try {
        results.push(...await interleaved([{ name: 'claude-code-router', run: () => measure(`http://127.0.0.1:${port}/v1/messages`, { 'x-api-key': 'peer-key' },
          { model: `standin,${model}`, max_tokens: 64, stream: true, messages }, messagesText) }]));
      } catch (e) {
        console.log(`peer: ${e.message}`);
      }
      try { execFileSync(ccr, ['stop'], { env, stdio: 'ignore', timeout: 20000 }); } catch { /* stopped below */ }
    } else {
      console.log('peer: claude-code-router is not installed (npm install in bench/gateway); skipped');
    }

    const base = results[0];
    console.log(`${rounds} rounds of each, interleaved (order rotated); ${pieces} pieces a stream; ` +
      results.map((r) => `${r.name}: ${r.streams} streams, ${r.samples} pieces`).join('; '));
    console.log('                        first p50 first p99 chunk p50 chunk p99   (ms; chunk = arrival - stamp)');
    for (const r of results) console.log(`${r.name.padEnd(22)} ${fmt(r.first50)}  ${fmt(r.first99)}  ${fmt(r.chunk50)}  ${fmt(r.chunk99)}`);
    const added = (r) => ({ first50: r.first50 - base.first50, first99: r.first99 - base.first99, chunk50: r.chunk50 - base.chunk50, chunk99: r.chunk99 - base.chunk99 });
    const ours = added(results[1]);
    console.log(`added by the gateway:  ${fmt(ours.first50)}  ${fmt(ours.first99)}  ${fmt(ours.chunk50)}  ${fmt(ours.chunk99)}`);
    console.log(`goal (a tenth of the peer's measured +5.5 / +0.9 ms): first p50 ${ours.first50 <= 0.55 ? 'met' : 'missed'}, chunk p50 ${ours.chunk50 <= 0.09 ? 'met' : 'missed'}`);
    if (results[2]) {
      const peer = added(results[2]);
      console.log(`added by the peer:     ${fmt(peer.first50)}  ${fmt(peer.first99)}  ${fmt(peer.chunk50)}  ${fmt(peer.chunk99)}`);
      console.log(`ours / peer (goal <= 0.10): first p50 ${(ours.first50 / peer.first50).toFixed(3)}, chunk p50 ${(ours.chunk50 / peer.chunk50).toFixed(3)}`);
    }

    // 32 slow streams at once through the gateway.
    const many = short ? 8 : 32;
    const all = await Promise.all(Array.from({ length: many }, () => measure(`${gw.first.base}/v1/messages`, { 'x-api-key': gw.first.token },
      { model: `chat/${model}`, max_tokens: 64, stream: true, messages }, messagesText)));
    const delays = all.flatMap(([, d]) => d);
    console.log(`${many} streams at once: chunk p50 ${fmt(pct(delays, 50))} p99 ${fmt(pct(delays, 99))}`);

    // A client's abort to the upstream connection's close.
    const closes = [];
    for (let i = 0; i < (short ? 3 : 20); i++) {
      const ctl = new AbortController();
      const res = await fetch(`${gw.first.base}/v1/messages`, { method: 'POST', signal: ctl.signal,
        headers: { 'content-type': 'application/json', 'x-api-key': gw.first.token },
        body: JSON.stringify({ model: 'chat/fault-silence', max_tokens: 8, stream: true, messages }) });
      await sleep(20);
      const at = Date.now();
      ctl.abort();
      res.body.cancel().catch(() => {});
      let rec = null;
      for (let k = 0; k < 2000; k++) {
        const list = await (await fetch(`${up}/_standin/requests`)).json();
        rec = list.filter((r) => r.json?.model === 'fault-silence').pop();
        if (rec?.closedAt) break;
        await sleep(5);
      }
      if (!rec?.closedAt) throw new Error('an aborted stream left its upstream connection open');
      closes.push(rec.closedAt - at);
      await fetch(`${up}/_standin/reset`, { method: 'POST' });
    }
    console.log(`abort to upstream close: p50 ${fmt(pct(closes, 50))} p99 ${fmt(pct(closes, 99))} ms`);
    gw.child.stdin.end();
  } finally {
    for (const c of children) c.kill('SIGTERM');
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
