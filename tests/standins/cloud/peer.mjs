#!/usr/bin/env node
// The other side of the cloud, for tests: the sealed box, mirror keys and frames, a relay viewer,
// a browser that pairs, and a second member with keys of its own.
//
// As a module: import { Viewer, pairBrowser, Member, ... } from './peer.mjs'.
// As a program: node peer.mjs <op>, one JSON request on standard input (byte strings in hex),
// answers as JSON lines on standard output:
//   box-seal   {recipientPublic, message, purpose, senderPrivate?}  -> {box, senderPublic}
//   box-open   {recipientPrivate, recipientPublic, box, purpose}     -> {message, sender}
//   mirror-key {masterKey}                                            -> {metaKey}
//   frame-seal {key, type, seq, data} / frame-open {key, payload}     -> {payload} / {type, seq, data}
//   descriptor-open {masterKey, meta}                                 -> the descriptor
//   cluster-open {certificate: rsa2048|rsa4096|…, scope, sealed (base64)} -> {value (hex)}: opens a
//              value sealed to one of the stand-in's test clusters
//   member     {base, token, passphrase, iterations?}                 -> {publicKey, privateKey, masterKey}
//   project-key {base, token, projectId, privateKey, masterKey}       -> {key}
//   pair       {base, email, deviceId?, code?}     -> {id, code}, later {masterKey, sender}
//   seed-board {base, projectId, key, board?, columns?, cards}        -> the rows made: a board, its
//              columns and cards written as the web writes them, every readable text only in its
//              sealed twin under the project key (cards: {title, column (index), description?,
//              position?, priority?}; columns: {name, kind}; board: {name})
//   viewer     {base, token, deviceId, masterKey, label?}: then reads command lines
//              {"op":"attach"|"detach","session_id"}, {"op":"input","session_id","data","seq"} and
//              {"op":"raw","message"} (sent to the relay as it is, a captured frame replayed)
//              and writes what the relay sends, descriptors opened and frames opened.
import crypto from 'node:crypto';
import fs from 'node:fs';
import readline from 'node:readline';
import { pathToFileURL } from 'node:url';
import WebSocket from 'ws';
import {
  b64, unb64, gcmSeal, gcmOpen, boxSeal, boxOpen, x25519Pair, x25519Public, keyFingerprint,
  passphraseKey, mirrorMetaKey, sealMirrorFrame, openMirrorFrame, openForCluster,
} from './lib/crypto.mjs';

export { b64, unb64, gcmSeal, gcmOpen, boxSeal, boxOpen, x25519Pair, x25519Public, keyFingerprint, mirrorMetaKey, sealMirrorFrame, openMirrorFrame };

// The verifier label a second member writes (any fixed 22 bytes do for the stand-in's peer).
export const VERIFIER = Buffer.from('vesk-cloud-verifier-v2');

// A board with columns and cards whose names and titles travel only as sealed twins under key.
export async function seedBoard(base, projectId, key, { board = { name: 'Board' }, columns, cards = [] } = {}) {
  const seal = (rec) => b64(gcmSeal(key, Buffer.from(JSON.stringify(rec))));
  const cols = columns ?? [{ name: 'Backlog', kind: 'backlog' }, { name: 'In progress', kind: 'in_progress' }, { name: 'Review', kind: 'review' }, { name: 'Done', kind: 'done' }];
  const made = await api(base, 'POST', `/_admin/projects/${encodeURIComponent(projectId)}/board-rows`, { body: { boards: [{ name: null, name_ct: seal({ name: board.name }) }] } });
  const boardId = made.boards[0].id;
  const colRows = await api(base, 'POST', `/_admin/projects/${encodeURIComponent(projectId)}/board-rows`, {
    body: { columns: cols.map((c, i) => ({ board_id: boardId, name: null, name_ct: seal({ name: c.name }), kind: c.kind, position: 1024 * (i + 1) })) },
  });
  const colIds = colRows.columns.map((c) => c.id);
  const cardRows = cards.length === 0 ? { cards: [] } : await api(base, 'POST', `/_admin/projects/${encodeURIComponent(projectId)}/board-rows`, {
    body: { cards: cards.map((c) => ({ board_id: boardId, column_id: colIds[c.column ?? 0], title: null, description: null, content_ct: seal({ title: c.title, ...(c.description ? { description: c.description } : {}) }), ...(c.position !== undefined ? { position: c.position } : {}), ...(c.priority ? { priority: c.priority } : {}) })) },
  });
  return { board: made.boards[0], columns: colRows.columns, cards: cardRows.cards };
}

async function api(base, method, path, { token, body } = {}) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  const json = text ? JSON.parse(text) : null;
  if (res.status >= 400) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return json;
}

export function openDescriptor(metaKey, meta) {
  return JSON.parse(gcmOpen(metaKey, unb64(meta)).toString('utf8'));
}

// A browser viewer on the relay: opens the tab list and the frames of the tabs it attached to.
export class Viewer {
  constructor(base, token, deviceId, masterKey, { label = 'browser' } = {}) {
    this.metaKey = mirrorMetaKey(masterKey);
    this.url = `${base.replace(/^http/, 'ws')}/v1/terminal/relay?role=viewer&device_id=${encodeURIComponent(deviceId)}&label=${encodeURIComponent(label)}`;
    this.token = token;
    this.tabs = new Map(); // session id -> descriptor (with its frame key)
    this.received = [];
    this.waiters = [];
    this.inputSeq = 0n;
  }

  open() {
    this.ws = new WebSocket(this.url, { headers: { Authorization: `Bearer ${this.token}` } });
    this.ws.on('message', (d) => this.onMessage(JSON.parse(d.toString('utf8'))));
    this.closed = new Promise((resolve) => this.ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() })));
    return new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
      this.ws.once('unexpected-response', (_, res) => reject(new Error(`relay: ${res.statusCode}`)));
    });
  }

  onMessage(m) {
    if (m.type === 'hello') this.clientId = m.client_id;
    if (m.type === 'sessions') {
      this.tabs = new Map();
      for (const e of m.sessions) {
        try {
          this.tabs.set(e.session_id, openDescriptor(this.metaKey, e.meta));
        } catch {
          m.unopened = (m.unopened ?? 0) + 1;
        }
      }
      m.descriptors = [...this.tabs.values()];
    }
    if (m.type === 'output') {
      const tab = this.tabs.get(m.session_id);
      if (tab) {
        // A frame that does not open with the tab's key stays without "frame", as a browser skips it.
        try {
          const f = openMirrorFrame(unb64(tab.key), m.payload);
          m.frame = { type: f.type, seq: Number(f.seq), data: f.data };
        } catch {
          m.unopened = true;
        }
      }
    }
    this.received.push(m);
    for (const w of [...this.waiters]) {
      if (w.test(m)) {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        w.resolve(m);
      }
    }
  }

  // The next message (already received or still to come) that passes the test.
  next(test, timeoutMs = 5000) {
    const seen = this.received.find((m) => test(m) && !m.taken);
    if (seen) {
      seen.taken = true;
      return Promise.resolve(seen);
    }
    return new Promise((resolve, reject) => {
      const w = { test, resolve: (m) => { m.taken = true; clearTimeout(t); resolve(m); } };
      const t = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error('the viewer waited in vain'));
      }, timeoutMs);
      this.waiters.push(w);
    });
  }

  attach(sessionId) {
    this.ws.send(JSON.stringify({ type: 'attach', session_id: sessionId }));
  }
  detach(sessionId) {
    this.ws.send(JSON.stringify({ type: 'detach', session_id: sessionId }));
  }
  input(sessionId, data, seq = ++this.inputSeq) {
    const tab = this.tabs.get(sessionId);
    if (!tab) throw new Error(`no announced tab ${sessionId}`);
    this.ws.send(JSON.stringify({ type: 'input', session_id: sessionId, payload: sealMirrorFrame(unb64(tab.key), 2, seq, Buffer.from(data)) }));
  }
  close() {
    this.ws?.close();
  }
}

// A browser that files a pairing request and opens the master key a device fulfils it with.
export async function pairBrowser(base, email, { deviceId = '', code } = {}) {
  const pair = x25519Pair();
  const req = await api(base, 'POST', '/_admin/pairings', { body: { email, device_id: deviceId, pair_pub: b64(pair.pub), code } });
  return {
    id: req.id,
    code: req.code,
    pair,
    async masterKey({ timeoutMs = 10000 } = {}) {
      const end = Date.now() + timeoutMs;
      for (;;) {
        const p = await api(base, 'GET', `/_admin/pairings/${req.id}`);
        if (p.status === 'fulfilled') {
          const box = Buffer.concat([unb64(p.ephemeral_pub), unb64(p.wrapped_mk)]);
          const { message, sender } = boxOpen(pair.priv, pair.pub, box, 'pairing-mk');
          return { masterKey: message, sender };
        }
        if (Date.now() > end) throw new Error('the pairing was not fulfilled in time');
        await new Promise((r) => setTimeout(r, 50));
      }
    },
  };
}

// A second member: its own key pair and master key, set up as the desktop does.
export class Member {
  constructor(base, token) {
    this.base = base;
    this.token = token;
  }

  async setUp(passphrase = 'second member', iterations = 1000) {
    this.masterKey = crypto.randomBytes(32);
    const kp = x25519Pair();
    this.priv = kp.priv;
    this.pub = kp.pub;
    const salt = crypto.randomBytes(16);
    const pk = passphraseKey(passphrase, salt, iterations);
    await api(this.base, 'PUT', '/v1/encryption', {
      token: this.token,
      body: {
        public_key: b64(this.pub),
        wrapped_private_key: b64(gcmSeal(this.masterKey, this.priv)),
        wrapped_master_key: b64(gcmSeal(pk, this.masterKey)),
        kdf_salt: b64(salt),
        kdf_params: { algorithm: 'pbkdf2-sha256', iterations },
        verifier: b64(gcmSeal(pk, VERIFIER)),
      },
    });
    return this;
  }

  // The project key: an owner's wrapped key, or the box sealed to this member.
  async projectKey(projectId) {
    const p = await api(this.base, 'GET', `/v1/projects/${projectId}`, { token: this.token });
    if (!p.role || p.role === 'owner') return { key: gcmOpen(this.masterKey, unb64(p.wrapped_pk)), sender: null };
    const { message, sender } = boxOpen(this.priv, this.pub, unb64(p.member_wrapped_pk), 'project-key');
    return { key: message, sender };
  }

  // A project of its own, its key wrapped with its master key.
  async createProject(name, description = '') {
    const key = crypto.randomBytes(32);
    const p = await api(this.base, 'POST', '/v1/projects', {
      token: this.token,
      body: { name, description, name_ct: b64(gcmSeal(key, Buffer.from(JSON.stringify({ name, description })))), wrapped_pk: b64(gcmSeal(this.masterKey, key)), shareable: true },
    });
    return { project: p, key };
  }

  request(method, path, body) {
    return api(this.base, method, path, { token: this.token, body });
  }
}

// --- the program ---------------------------------------------------------------------------

const hex = (h) => Buffer.from(h ?? '', 'hex');
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

async function run(op, req) {
  switch (op) {
    case 'box-seal': {
      const priv = req.senderPrivate ? hex(req.senderPrivate) : x25519Pair().priv;
      const pub = x25519Public(priv);
      return out({ box: boxSeal(priv, pub, hex(req.recipientPublic), hex(req.message), req.purpose).toString('hex'), senderPublic: pub.toString('hex') });
    }
    case 'box-open': {
      const r = boxOpen(hex(req.recipientPrivate), hex(req.recipientPublic), hex(req.box), req.purpose);
      return out({ message: r.message.toString('hex'), sender: r.sender.toString('hex') });
    }
    case 'cluster-open': {
      if (!/^[a-z0-9]+$/.test(req.certificate ?? '')) throw new Error('bad certificate name');
      const keyPem = fs.readFileSync(new URL(`./certs/${req.certificate}.key.pem`, import.meta.url), 'utf8');
      return out({ value: openForCluster(keyPem, req.scope, req.sealed).toString('hex') });
    }
    case 'mirror-key':
      return out({ metaKey: mirrorMetaKey(hex(req.masterKey)).toString('hex') });
    case 'frame-seal':
      return out({ payload: sealMirrorFrame(hex(req.key), req.type, req.seq, hex(req.data)) });
    case 'frame-open': {
      const f = openMirrorFrame(hex(req.key), req.payload);
      return out({ type: f.type, seq: Number(f.seq), data: f.data.toString('hex') });
    }
    case 'descriptor-open':
      return out(openDescriptor(mirrorMetaKey(hex(req.masterKey)), req.meta));
    case 'member': {
      const m = await new Member(req.base, req.token).setUp(req.passphrase, req.iterations);
      return out({ publicKey: m.pub.toString('hex'), privateKey: m.priv.toString('hex'), masterKey: m.masterKey.toString('hex') });
    }
    case 'project-key': {
      const m = new Member(req.base, req.token);
      m.priv = hex(req.privateKey);
      m.pub = x25519Public(m.priv);
      m.masterKey = hex(req.masterKey);
      const r = await m.projectKey(req.projectId);
      return out({ key: r.key.toString('hex'), sender: r.sender?.toString('hex') ?? '' });
    }
    case 'seed-board':
      return out(await seedBoard(req.base, req.projectId, hex(req.key), req));
    case 'pair': {
      const p = await pairBrowser(req.base, req.email, { deviceId: req.deviceId, code: req.code });
      out({ id: p.id, code: p.code });
      const r = await p.masterKey({ timeoutMs: req.timeoutMs ?? 60000 });
      return out({ masterKey: r.masterKey.toString('hex'), sender: r.sender.toString('hex') });
    }
    case 'viewer': {
      const v = new Viewer(req.base, req.token, req.deviceId, hex(req.masterKey), { label: req.label });
      const emit = v.onMessage.bind(v);
      v.onMessage = (m) => {
        emit(m);
        const copy = { ...m };
        delete copy.taken;
        if (copy.frame) copy.frame = { ...copy.frame, data: copy.frame.data.toString('hex'), text: copy.frame.data.toString('utf8') };
        out(copy);
      };
      await v.open();
      const lines = readline.createInterface({ input: process.stdin });
      lines.on('line', (line) => {
        const c = JSON.parse(line);
        if (c.op === 'attach') v.attach(c.session_id);
        else if (c.op === 'detach') v.detach(c.session_id);
        else if (c.op === 'input') v.input(c.session_id, c.data_hex ? hex(c.data_hex) : c.data ?? '', c.seq === undefined ? undefined : BigInt(c.seq));
        else if (c.op === 'raw') v.ws.send(JSON.stringify(c.message));
        else if (c.op === 'close') v.close();
      });
      lines.on('close', () => v.close());
      const end = await v.closed;
      return out({ type: 'relay_closed', ...end });
    }
    default:
      throw new Error(`unknown op ${op}`);
  }
}

async function main() {
  const op = process.argv[2];
  const lines = readline.createInterface({ input: process.stdin });
  const first = await new Promise((resolve) => {
    let got = false;
    lines.once('line', (l) => { got = true; resolve(l); });
    lines.once('close', () => { if (!got) resolve('{}'); });
  });
  lines.close();
  try {
    await run(op, JSON.parse(first || '{}'));
  } catch (e) {
    out({ error: e.message });
    process.exitCode = 1;
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(fs.realpathSync(process.argv[1])).href) main();
