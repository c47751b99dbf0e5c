#!/usr/bin/env node
// Stand-in for the maker's cloud and hosting service, for tests only.
//   node server.mjs [--port N] [--s3 URL]
// Binds 127.0.0.1, prints {"port":N} on its first line, keeps everything in memory, and ends on
// SIGTERM, SIGINT, or the end of standard input when that is a pipe.
import fs from 'node:fs';
import { pathToFileURL } from 'node:url';
import { App } from './lib/app.mjs';
import * as admin from './routes/admin.mjs';
import * as auth from './routes/auth.mjs';
import * as account from './routes/account.mjs';
import * as analytics from './routes/analytics.mjs';
import * as projects from './routes/projects.mjs';
import * as keys from './routes/keys.mjs';
import * as devices from './routes/devices.mjs';
import * as pairing from './routes/pairing.mjs';
import * as events from './routes/events.mjs';
import * as boards from './routes/boards.mjs';
import * as relay from './routes/relay.mjs';
import * as chat from './routes/chat.mjs';
import * as hosting from './routes/hosting.mjs';

export const groups = [admin, auth, account, analytics, projects, keys, devices, pairing, events, boards, relay, chat, hosting];

export function createApp(options = {}) {
  const app = new App(options);
  for (const g of groups) g.register(app);
  return app;
}

function parseArgs(argv) {
  const opts = { port: 0, s3: '' };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const val = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') opts.port = Number(val());
    else if (a === '--s3') opts.s3 = val().replace(/\/+$/, '');
    else throw new Error(`unknown argument ${a}`);
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error('--port takes a port number');
  return opts;
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`cloud stand-in: ${e.message}\nusage: node server.mjs [--port N] [--s3 URL]\n`);
    process.exit(2);
  }
  const app = createApp({ s3: opts.s3 });
  const port = await app.listen(opts.port);
  process.stdout.write(JSON.stringify({ port }) + '\n');
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await app.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  let st = null;
  try {
    st = fs.fstatSync(0);
  } catch {
    /* no standard input at all */
  }
  if (st && (st.isFIFO() || st.isSocket())) {
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(fs.realpathSync(process.argv[1])).href) main();
