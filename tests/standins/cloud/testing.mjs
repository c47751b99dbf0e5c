// Starts the cloud stand-in for a Node test: its own process on a free loopback port.
//   const cloud = await startCloud();  ...  await cloud.close();
import { spawn } from 'node:child_process';
import http from 'node:http';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
export const serverPath = path.join(here, 'server.mjs');

export async function startCloud({ args = [] } = {}) {
  const proc = spawn(process.execPath, [serverPath, '--port', '0', ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let buf = '';
    const onData = (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl < 0) return;
      proc.stdout.off('data', onData);
      try {
        resolve(JSON.parse(buf.slice(0, nl)).port);
      } catch (e) {
        reject(new Error(`cloud stand-in said ${buf.slice(0, nl)}`));
      }
    };
    proc.stdout.on('data', onData);
    proc.once('exit', (code) => reject(new Error(`cloud stand-in exited with ${code}`)));
  });
  const base = `http://127.0.0.1:${port}`;

  // One request, its path sent exactly as given; the reply's JSON (or null), text and bytes.
  function request(method, p, { token, body, headers = {}, raw } = {}) {
    const h = { ...headers };
    if (token) h.Authorization = `Bearer ${token}`;
    let data = null;
    if (raw !== undefined) {
      data = Buffer.from(raw);
      h['Content-Type'] ??= 'application/octet-stream';
    } else if (body !== undefined) {
      data = Buffer.from(JSON.stringify(body));
      h['Content-Type'] ??= 'application/json';
    }
    if (data) h['Content-Length'] = data.length;
    return new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port, method, path: p, headers: h, agent: false }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('error', reject);
        res.on('end', () => {
          const bytes = Buffer.concat(chunks);
          let json = null;
          if (bytes.length && (res.headers['content-type'] || '').includes('json')) {
            try {
              json = JSON.parse(bytes.toString('utf8'));
            } catch {
              json = null;
            }
          }
          resolve({ status: res.statusCode, json, text: bytes.toString('utf8'), bytes, headers: res.headers });
        });
      });
      req.on('error', reject);
      req.end(data ?? undefined);
    });
  }

  async function admin(method, p, body) {
    const r = await request(method, '/_admin' + p, { body });
    if (r.status >= 400) throw new Error(`admin ${method} ${p}: ${r.status} ${r.text}`);
    return r.json;
  }

  // A user with a session, made without the sign-in dance.
  const user = (email, extra = {}) => admin('POST', '/users', { email, ...extra });

  async function close() {
    if (proc.exitCode !== null) return;
    const done = new Promise((r) => proc.once('exit', r));
    proc.kill('SIGTERM');
    await done;
  }

  return { base, port, proc, request, admin, user, close };
}
