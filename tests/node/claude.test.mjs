// Claude Code itself registers `vesk mcp` and connects to it (skipped when the package
// could not be installed).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync, realpathSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const claude = join(here, 'node_modules', '.bin', 'claude');
const vesk = process.env.VESK_BIN;

function runClaude(args, home) {
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local', 'share'), XDG_CONFIG_HOME: join(home, '.config') };
  for (const k of Object.keys(env)) if (k.startsWith('VESK_') || k === 'CLAUDECODE' || k.startsWith('ANTHROPIC_')) delete env[k];
  return execFileSync(claude, args, { env, cwd: home, encoding: 'utf8', timeout: 120000 });
}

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

test('claude mcp add/list reports vesk connected', { skip }, () => {
  const home = realpathSync(mkdtempSync(join(tmpdir(), 'vesk-claude-')));
  try {
    const added = runClaude(['mcp', 'add', 'vesk', '-s', 'user', '--', vesk, 'mcp'], home);
    assert.match(added, /Added stdio MCP server vesk/);
    // `mcp list` checks servers only in a folder the user trusts.
    const cfgPath = join(home, '.claude.json');
    const cfg = JSON.parse(readFileSync(cfgPath, 'utf8'));
    assert.deepEqual(cfg.mcpServers.vesk.args, ['mcp']);
    cfg.projects = { ...(cfg.projects ?? {}), [home]: { hasTrustDialogAccepted: true } };
    writeFileSync(cfgPath, JSON.stringify(cfg));
    const listed = runClaude(['mcp', 'list'], home);
    assert.match(listed, /vesk: .* - ✔ Connected/);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
