// Claude Code itself (from npm, offline) pointed at the model gateway: one print-mode run per API
// style, and a Bash tool round trip. Skipped when Claude Code cannot run here, except under CI
// (CI=true), where that fails.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, realpathSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const here = dirname(fileURLToPath(import.meta.url));
const claude = join(here, 'node_modules', '.bin', 'claude');
const gatewayRun = process.env.VESK_GATEWAY_RUN;

let skip = false;
if (!existsSync(claude)) skip = 'Claude Code (@anthropic-ai/claude-code) is not installed; skipping';
else {
  try {
    execFileSync(claude, ['--version'], { encoding: 'utf8', timeout: 60000 });
  } catch (e) {
    skip = `Claude Code does not run here (${e.message.split('\n')[0]}); skipping`;
  }
}
if (skip) console.log(skip);
if (skip && process.env.CI === 'true') {
  test('Claude Code runs here', () => assert.fail(skip.replace(/; skipping$/, '')));
}

function startProgram(cmd, args) {
  const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    lines.once('line', (l) => resolve({ child, first: JSON.parse(l) }));
    child.once('exit', (code) => reject(new Error(`${cmd} exited with ${code}`)));
  });
}

let standin, gateway, home, up;
const styles = [
  { id: 'anth', style: 'anthropic', path: '' },
  { id: 'chat', style: 'openai', path: '/v1' },
  { id: 'resp', style: 'openai-responses', path: '/v1' },
];

before(async () => {
  if (skip) return;
  standin = await startProgram('node', [join(here, '..', 'standins', 'provider', 'server.js')]);
  up = `http://127.0.0.1:${standin.first.port}`;
  home = realpathSync(mkdtempSync(join(tmpdir(), 'vesk-gateway-claude-')));
  const providers = styles.map((s) => ({ id: s.id, name: s.id, style: s.style, baseUrl: up + s.path, custom: true, hasKey: true,
    models: [{ id: 'm1', name: 'M1', context: 200000, inMenu: true }] }));
  writeFileSync(join(home, 'providers.json'), JSON.stringify(providers));
  writeFileSync(join(home, 'keys.json'), JSON.stringify(Object.fromEntries(styles.map((s) => [s.id, 'test-key']))));
  gateway = await startProgram(gatewayRun, [join(home, 'providers.json'), join(home, 'keys.json')]);
});

after(() => {
  gateway?.child.stdin.end();
  standin?.child.kill('SIGTERM');
  if (home) rmSync(home, { recursive: true, force: true });
});

function runClaude(model, prompt, extra = []) {
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local', 'share') };
  for (const k of Object.keys(env)) if (k.startsWith('VESK_') || k === 'CLAUDECODE' || k.startsWith('ANTHROPIC_')) delete env[k];
  Object.assign(env, {
    ANTHROPIC_BASE_URL: gateway.first.base,
    ANTHROPIC_AUTH_TOKEN: gateway.first.token,
    ANTHROPIC_MODEL: model,
    ANTHROPIC_SMALL_FAST_MODEL: model,
    ANTHROPIC_DEFAULT_HAIKU_MODEL: model,
    DISABLE_AUTOUPDATER: '1',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
  });
  return new Promise((resolve, reject) => {
    const child = execFile(claude, ['-p', prompt, '--model', model, '--output-format', 'json', ...extra], { env, cwd: home, encoding: 'utf8', timeout: 120000 },
      (err, stdout, stderr) => (err ? reject(new Error(`${err.message}\n${stdout}\n${stderr}`)) : resolve(JSON.parse(stdout))));
    child.stdin.end();
  });
}

for (const s of styles) {
  test(`Claude Code answers through the gateway: ${s.style}`, { skip }, async () => {
    const out = await runClaude(`${s.id}/m1`, 'hello from the test');
    assert.equal(out.is_error, false, JSON.stringify(out));
    assert.match(out.result, /echo: [\s\S]*hello from the test/);
  });
}

test('Claude Code runs a Bash tool call and sends its result back', { skip }, async () => {
  const out = await runClaude('chat/m1', 'run: echo vesk-tool-ok', ['--allowedTools', 'Bash(echo vesk-tool-ok)']);
  assert.equal(out.is_error, false, JSON.stringify(out));
  assert.match(out.result, /tool said: [\s\S]*vesk-tool-ok/);
});
