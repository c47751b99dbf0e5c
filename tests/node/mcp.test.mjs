// Drives `vesk mcp` with the official MCP SDK client: every answer it accepts is checked
// against the tool's output schema by the client itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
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
  home = mkdtempSync(join(tmpdir(), 'vesk-mcp-'));
  mkdirSync(join(home, '.local', 'share'), { recursive: true });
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
