// Hosting under /v1/hosting: apps and environments, builds from uploaded tar.gz archives,
// rollouts, logs, variables sealed to the cluster, databases, the tunnel and buckets.
// The cluster stands apart: it opens sealed values with its test RSA key and keeps the plaintext
// for the admin API; bucket keys are sealed to the caller's one-time key.
//
// Status sequences are scripted: a resource starts at the first status of its sequence (the
// reply to its creation) and each GET of it moves one step on before answering.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';
import sodiumModule from 'libsodium-wrappers';
import { ApiError, badRequest, notFound, conflict } from '../lib/errors.mjs';
import { newId, randomHex, isBase64, iso } from '../lib/util.mjs';
import { openForCluster } from '../lib/crypto.mjs';
import { readTarGz } from '../lib/tar.mjs';
import { userArg } from './admin.mjs';

const certDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'certs');
const CERTS = Object.fromEntries(['rsa1024', 'rsa2048', 'rsa4096', 'ec'].map((k) => [k, {
  cert: fs.readFileSync(path.join(certDir, `${k}.cert.pem`), 'utf8'),
  key: fs.readFileSync(path.join(certDir, `${k}.key.pem`), 'utf8'),
}]));

const APP_NAME = /^[a-z][a-z0-9-]{2,29}$/;
const RES_NAME = /^[a-z0-9-]{1,20}$/;
const VAR_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;
const PREFIX = /^[A-Z][A-Z0-9_]*$/;
const MODES = ['always_on', 'sleeps'];
const PUBLIC_ADDRESS = '203.0.113.10';
const APPS_DOMAIN = 'apps.vesk.test';

const PRICES = {
  currency: 'USD',
  vat: 'excluded',
  sizes: [
    { name: 'xs', memory_mb: 256, cpu: 0.25, month: 5, awake_hour: 0.007 },
    { name: 's', memory_mb: 512, cpu: 0.5, month: 10, awake_hour: 0.014 },
    { name: 'm', memory_mb: 1024, cpu: 1, month: 20, awake_hour: 0.028 },
    { name: 'l', memory_mb: 2048, cpu: 2, month: 40, awake_hour: 0.056 },
  ],
  databases: {
    engines: [
      { name: 'postgres', min_memory_mb: 256, variable: 'DATABASE_URL', port: 5432, scheme: 'postgres' },
      { name: 'mysql', min_memory_mb: 512, variable: 'DATABASE_URL', port: 3306, scheme: 'mysql' },
    ],
    sizes: [
      { name: 'mini', memory_mb: 512, guaranteed_mb: 256, month: 5, awake_hour: 0.007 },
      { name: 's', memory_mb: 512, month: 12, awake_hour: 0.017 },
      { name: 'm', memory_mb: 1024, month: 24, awake_hour: 0.034 },
      { name: 'p32', memory_mb: 65536, month: 900, awake_hour: 1.25 },
    ],
  },
  disk_gb_month: 0.2,
  backups_gb_month: 0.05,
  egress_gb: 0.05,
  build_minute: 0.01,
  custom_domain_month: 2,
};

export function defaultScript() {
  return {
    builds: ['building', 'succeeded'],
    rollouts: ['deploying', 'running'],
    databases: ['creating', 'ready'],
    databaseUpdates: ['updating', 'ready'],
    loginKeys: ['username', 'password'],
    bucketMode: 'ready', // ready | slow | no_for_mac | never | wrong_key
    bucketPolls: 2,      // for slow: GETs answered "creating" before "ready"
    databaseConnection: {},
    buildReplyEnvironment: true, // false: build replies leave out their environment
  };
}

const round = (x) => Math.round(x * 100) / 100;
const sizeOf = (name) => PRICES.sizes.find((s) => s.name === name);
const dbSizeOf = (name) => PRICES.databases.sizes.find((s) => s.name === name);
const engineOf = (name) => PRICES.databases.engines.find((e) => e.name === name);

// A status sequence: entries are status texts or objects with a status and more fields.
function sequence(list) {
  const q = list.map((x) => (typeof x === 'string' ? { status: x } : { ...x }));
  return { now: q.shift() ?? { status: 'ready' }, rest: q };
}
const step = (seq) => {
  if (seq.rest.length) seq.now = seq.rest.shift();
  return seq.now;
};

export function register(app) {
  const r = app.router;
  const H = () => app.state.hosting;
  if (!H().script) H().script = defaultScript();
  const script = () => ({ ...defaultScript(), ...H().script });
  let sodium = null;
  const sodiumReady = sodiumModule.ready.then(() => { sodium = sodiumModule; });
  let portSeq = 30000;

  // --- access ---------------------------------------------------------------------------------
  const hasHosting = (u) => u.hosting ?? app.state.config.hostingDefault;
  function hostingUser(ctx) {
    if (!hasHosting(ctx.user)) throw notFound('This account has no hosting.', 'NOT_ENABLED');
  }
  function appOf(ctx, name) {
    hostingUser(ctx);
    const a = H().apps.get(name);
    if (!a || a.userId !== ctx.user.id) throw notFound(`No app named ${name}.`);
    return a;
  }
  function envOf(ctx, appName, envName) {
    const a = appOf(ctx, appName);
    const e = a.environments.get(envName);
    if (!e) throw notFound(`${appName} has no environment ${envName}.`);
    return { a, e };
  }

  // --- records --------------------------------------------------------------------------------
  const month = (e) => {
    const s = sizeOf(e.size);
    if (!s) return 0;
    const disk = (e.diskGb ?? 0) * PRICES.disk_gb_month;
    return round((e.mode === 'sleeps' ? s.month * 0.2 : s.month * (e.instances || 1)) + disk);
  };
  function envWire(a, e) {
    return {
      name: e.name,
      status: e.seq.now.status,
      state: e.seq.now.status,
      url: e.url,
      image: e.image,
      message: e.seq.now.message ?? e.message ?? '',
      mode: e.mode,
      size: e.size,
      instances: e.instances,
      port: e.port,
      disk_gb: e.diskGb,
      disk_path: e.diskPath,
      public_address: e.mode === 'server' ? PUBLIC_ADDRESS : '',
      public_ports: e.publicPorts,
      vars: e.vars.size,
      running_instances: e.seq.now.status === 'running' ? e.instances || 1 : 0,
      month: month(e),
    };
  }
  function appWire(a) {
    const envs = [...a.environments.values()];
    return { name: a.name, project: a.project, created_at: iso(a.createdAt), environments: envs.map((e) => envWire(a, e)), month: round(envs.reduce((m, e) => m + month(e), 0)) };
  }

  // A rollout: the environment steps through the rollout sequence; a sleeping app ends asleep.
  function rollout(e) {
    const seq = script().rollouts.map((x) => (x === 'running' && e.mode === 'sleeps' ? 'sleeping' : x));
    e.seq = sequence(seq);
    e.logs.push(logLine(e, 'platform', `rolling out ${e.image}`));
  }
  function logLine(e, source, text, extra = {}) {
    return { at: app.nowIso(), source, instance: extra.instance ?? (source === 'app' ? `${e.name}-1` : ''), level: extra.level ?? 'info', text };
  }
  function addLogs(e, lines) {
    for (const l of lines) {
      e.logs.push(l);
      for (const s of e._streams) s.event('line', l);
    }
  }

  function publicPorts(list, old = []) {
    if (!Array.isArray(list) || list.length < 1 || list.length > 5) throw badRequest('a server has 1 to 5 public ports', { field: 'public_ports' });
    return list.map((p, i) => {
      if (!p || (p.tcp !== true && p.udp !== true)) throw badRequest(`public_ports[${i}] takes TCP, UDP or both`, { field: 'public_ports' });
      return { number: old[i]?.number ?? ++portSeq, tcp: p.tcp === true, udp: p.udp === true };
    });
  }

  function newEnv(a, name, b, base = null) {
    const mode = b.mode ?? base?.mode ?? 'always_on';
    const e = {
      name,
      mode,
      size: b.size ?? base?.size,
      instances: mode === 'server' ? 1 : b.instances ?? (base ? 1 : 1),
      port: mode === 'server' ? 0 : b.port ?? base?.port ?? 8080,
      diskGb: b.disk_gb ?? (base?.mode === 'server' ? base.diskGb : 0),
      diskPath: b.disk_path ?? base?.diskPath ?? '',
      publicPorts: [],
      url: mode === 'server' ? '' : `https://${name === 'production' ? a.name : `${a.name}-staging`}.${APPS_DOMAIN}`,
      image: '',
      message: '',
      seq: sequence(['new']),
      vars: new Map(),
      cluster: { vars: new Map(), databases: new Map(), buckets: new Map() },
      databases: new Map(),
      buckets: new Map(),
      logs: [],
      _streams: new Set(),
      streamScript: [],
    };
    if (mode === 'server') e.publicPorts = publicPorts(b.public_ports ?? base?.publicPorts.map((p) => ({ tcp: p.tcp, udp: p.udp })));
    a.environments.set(name, e);
    return e;
  }

  function checkShape(b, { server, create }) {
    if (b.size !== undefined && !sizeOf(b.size)) throw badRequest(`${b.size} is not an instance size; see hosting_prices`, { field: 'size' }, 'UNKNOWN_SIZE');
    if (server) {
      if (create && (b.port !== undefined || b.instances !== undefined)) throw badRequest('a server has no port or instances; it answers on its public ports', { field: b.port !== undefined ? 'port' : 'instances' });
      if (b.disk_gb !== undefined && (!Number.isInteger(b.disk_gb) || b.disk_gb < 1)) throw badRequest('disk_gb must be a whole number of 1 or more', { field: 'disk_gb' });
    } else {
      if (b.public_ports !== undefined || b.disk_gb !== undefined) throw badRequest('only a server has public ports and a disk', { field: b.public_ports !== undefined ? 'public_ports' : 'disk_gb' });
      if (b.instances !== undefined && (!Number.isInteger(b.instances) || b.instances < 1 || b.instances > 10)) throw badRequest('instances must be from 1 to 10', { field: 'instances' });
      if (b.port !== undefined && (!Number.isInteger(b.port) || b.port < 1 || b.port > 65535)) throw badRequest('port must be from 1 to 65535', { field: 'port' });
    }
  }

  // --- account, prices, quotes, apps ---------------------------------------------------------
  r.add('GET', '/v1/hosting/account', (ctx) => {
    hostingUser(ctx);
    ctx.send(200, { hosting: true, apps: [...H().apps.values()].filter((a) => a.userId === ctx.user.id).length });
  });

  r.add('GET', '/v1/hosting/prices', (ctx) => {
    hostingUser(ctx);
    ctx.send(200, PRICES);
  });

  r.add('POST', '/v1/hosting/quote', (ctx) => {
    hostingUser(ctx);
    const b = ctx.json;
    if (!Array.isArray(b.processes) || !b.processes.length) throw badRequest('processes is required: a web app has one, web', { field: 'processes' });
    const lines = [];
    b.processes.forEach((p, i) => {
      const s = sizeOf(p?.size);
      if (!s) throw badRequest(`processes[${i}].size is not an instance size`, { field: 'processes' }, 'UNKNOWN_SIZE');
      if (!MODES.includes(p.mode)) throw badRequest(`processes[${i}].mode must be always_on or sleeps`, { field: 'processes' });
      if (!Number.isInteger(p.instances) || p.instances < 1) throw badRequest(`processes[${i}].instances must be 1 or more`, { field: 'processes' });
      const always = s.month * p.instances;
      const cost = p.mode === 'sleeps' ? Math.min(always, (p.awake_hours ?? 0) * s.awake_hour) : always;
      lines.push({ item: `process ${p.name}`, detail: `${p.instances} × ${s.name} ${p.mode}`, month: round(cost) });
    });
    (b.databases ?? []).forEach((d, i) => {
      const eng = engineOf(d?.engine);
      const s = dbSizeOf(d?.size);
      if (!eng) throw badRequest(`databases[${i}].engine is not an engine`, { field: 'databases' }, 'UNKNOWN_ENGINE');
      if (!s) throw badRequest(`databases[${i}].size is not a database size`, { field: 'databases' }, 'UNKNOWN_SIZE');
      if ((s.guaranteed_mb ?? s.memory_mb) < eng.min_memory_mb && s.memory_mb < eng.min_memory_mb) throw badRequest(`${eng.name} needs at least ${eng.min_memory_mb} MB`, { field: 'databases' });
      if (!Number.isInteger(d.storage_gb) || d.storage_gb < 1 || d.storage_gb > 500) throw badRequest(`databases[${i}].storage_gb must be from 1 to 500`, { field: 'databases' });
      const n = d.instances ?? 1;
      const servers = d.mode === 'sleeps' ? Math.min(s.month, (d.awake_hours ?? 0) * s.awake_hour) : s.month * n;
      lines.push({ item: `database ${eng.name}`, detail: `${n} × ${s.name}, ${d.storage_gb} GB`, month: round(servers + d.storage_gb * n * (PRICES.disk_gb_month + PRICES.backups_gb_month)) });
    });
    for (const [k, unit, label] of [['volume_gb', PRICES.disk_gb_month, 'disk'], ['egress_gb', PRICES.egress_gb, 'traffic'], ['build_minutes', PRICES.build_minute, 'builds'], ['custom_domains', PRICES.custom_domain_month, 'domains']]) {
      if (b[k] === undefined) continue;
      if (typeof b[k] !== 'number' || b[k] < 0) throw badRequest(`${k} must be a number of 0 or more`, { field: k });
      lines.push({ item: label, detail: `${b[k]}`, month: round(b[k] * unit) });
    }
    ctx.send(200, { currency: 'USD', lines, total_month: round(lines.reduce((m, l) => m + l.month, 0)) });
  });

  r.add('GET', '/v1/hosting/apps', (ctx) => {
    hostingUser(ctx);
    const list = [...H().apps.values()].filter((a) => a.userId === ctx.user.id).sort((x, y) => x.createdAt - y.createdAt);
    ctx.send(200, { apps: list.map(appWire) });
  });

  r.add('POST', '/v1/hosting/apps', (ctx) => {
    hostingUser(ctx);
    const b = ctx.json;
    if (typeof b.name !== 'string' || !APP_NAME.test(b.name)) throw badRequest('an app name is 3 to 30 lowercase letters, digits and dashes, starting with a letter', { field: 'name' }, 'INVALID_NAME');
    if (H().apps.has(b.name)) throw conflict('NAME_TAKEN', `The name ${b.name} is taken.`);
    if (![...MODES, 'server'].includes(b.mode)) throw badRequest('mode must be always_on, sleeps or server', { field: 'mode' });
    if (!sizeOf(b.size)) throw badRequest(`${b.size} is not an instance size; see hosting_prices`, { field: 'size' }, 'UNKNOWN_SIZE');
    checkShape(b, { server: b.mode === 'server', create: true });
    if (b.project !== undefined && typeof b.project !== 'string') throw badRequest('project must be a string', { field: 'project' });
    const a = { name: b.name, userId: ctx.user.id, project: b.project ?? '', createdAt: app.now(), environments: new Map(), builds: new Map() };
    H().apps.set(a.name, a);
    newEnv(a, 'production', b);
    ctx.send(201, appWire(a));
  });

  r.add('GET', '/v1/hosting/apps/:a', (ctx) => ctx.send(200, appWire(appOf(ctx, ctx.params.a))));

  r.add('PATCH', '/v1/hosting/apps/:a', (ctx) => {
    const a = appOf(ctx, ctx.params.a);
    const p = ctx.json.project;
    if (p !== undefined) {
      if (typeof p !== 'string') throw badRequest('project must be a string', { field: 'project' });
      a.project = p;
    }
    ctx.send(200, appWire(a));
  });

  r.add('DELETE', '/v1/hosting/apps/:a', (ctx) => {
    const a = appOf(ctx, ctx.params.a);
    for (const e of a.environments.values()) for (const s of e._streams) s.end();
    H().apps.delete(a.name);
    ctx.sendEmpty();
  });

  // --- environments ---------------------------------------------------------------------------
  r.add('POST', '/v1/hosting/apps/:a/environments', (ctx) => {
    const a = appOf(ctx, ctx.params.a);
    const b = ctx.json;
    if (b.name !== 'staging') throw badRequest('the one environment that can be added is staging', { field: 'name' });
    if (a.environments.has('staging')) throw conflict('ENVIRONMENT_EXISTS', `${a.name} has staging already.`);
    const prod = a.environments.get('production');
    if (b.mode !== undefined && !MODES.includes(b.mode)) throw badRequest('mode must be always_on or sleeps', { field: 'mode' });
    if (prod.mode === 'server' && b.mode !== undefined) throw badRequest('a server\u2019s staging is a server too', { field: 'mode' });
    checkShape(b, { server: prod.mode === 'server', create: false });
    const e = newEnv(a, 'staging', { ...b, mode: prod.mode === 'server' ? 'server' : b.mode ?? 'sleeps' }, prod);
    ctx.send(201, envWire(a, e));
  });

  const envPath = '/v1/hosting/apps/:a/environments/:e';
  r.add('GET', envPath, (ctx) => {
    const { a, e } = envOf(ctx, ctx.params.a, ctx.params.e);
    const before = e.seq.now.status;
    const now = step(e.seq);
    if (now.status !== before && (now.status === 'running' || now.status === 'sleeping')) {
      addLogs(e, [logLine(e, 'platform', `${e.name} is ${now.status}`)]);
      if (now.status === 'running') addLogs(e, [logLine(e, 'app', `listening on :${e.port || 'public ports'}`)]);
    }
    ctx.send(200, envWire(a, e));
  });

  r.add('PATCH', envPath, (ctx) => {
    const { a, e } = envOf(ctx, ctx.params.a, ctx.params.e);
    const b = ctx.json;
    const server = e.mode === 'server';
    if (b.mode !== undefined) {
      if (server && b.mode !== 'server') throw badRequest('a server stays a server', { field: 'mode' });
      if (!server && !MODES.includes(b.mode)) throw badRequest('mode must be always_on or sleeps; an app does not become a server', { field: 'mode' });
    }
    checkShape(b, { server, create: false });
    if (server && b.disk_gb !== undefined && b.disk_gb < e.diskGb) throw badRequest('a server\u2019s disk only grows', { field: 'disk_gb' }, 'DISK_SHRINK');
    if (b.mode !== undefined) e.mode = b.mode;
    if (b.size !== undefined) e.size = b.size;
    if (b.instances !== undefined) e.instances = b.instances;
    if (b.port !== undefined) e.port = b.port;
    if (b.disk_gb !== undefined) e.diskGb = b.disk_gb;
    if (b.disk_path !== undefined) e.diskPath = String(b.disk_path);
    if (b.public_ports !== undefined) e.publicPorts = publicPorts(b.public_ports, e.publicPorts);
    if (e.image) rollout(e);
    ctx.send(200, envWire(a, e));
  });

  r.add('DELETE', envPath, (ctx) => {
    const { a, e } = envOf(ctx, ctx.params.a, ctx.params.e);
    if (e.name === 'production') throw badRequest('production is deleted with its app', { field: 'environment' });
    for (const s of e._streams) s.end();
    a.environments.delete(e.name);
    ctx.sendEmpty();
  });

  r.add('POST', envPath + '/deploys', (ctx) => {
    const { a, e } = envOf(ctx, ctx.params.a, ctx.params.e);
    const image = ctx.json.image;
    if (typeof image !== 'string' || !image.trim()) throw badRequest('image is required', { field: 'image' });
    e.image = image.trim();
    rollout(e);
    ctx.send(202, { environment: envWire(a, e) });
  });

  r.add('POST', envPath + '/promote', (ctx) => {
    const { a, e } = envOf(ctx, ctx.params.a, ctx.params.e);
    const from = a.environments.get(ctx.json.from);
    if (!from) throw notFound(`${a.name} has no environment ${ctx.json.from}.`);
    if (from === e) throw badRequest('promote from one environment to another', { field: 'from' });
    if (!from.image) throw conflict('NOTHING_TO_PROMOTE', `${from.name} runs no image yet.`);
    e.image = from.image;
    rollout(e);
    ctx.send(202, { environment: envWire(a, e) });
  });

  // --- builds ---------------------------------------------------------------------------------
  function buildWire(bd) {
    return { id: bd.id, environment: script().buildReplyEnvironment === false ? undefined : bd.environment, status: bd.seq.now.status, message: bd.seq.now.message ?? bd.message, created_at: iso(bd.createdAt), source_bytes: bd.sourceBytes, files: bd.entries.length };
  }

  r.add('POST', '/v1/hosting/apps/:a/builds', (ctx) => {
    const a = appOf(ctx, ctx.params.a);
    let envName = ctx.query.get('environment');
    if (envName === null) {
      if (a.environments.has('staging')) throw badRequest(`${a.name} has staging: say which environment to build for`, { field: 'environment' }, 'ENVIRONMENT_REQUIRED');
      envName = 'production';
    }
    if (!a.environments.has(envName)) throw notFound(`${a.name} has no environment ${envName}.`);
    let entries = [];
    let failure = '';
    try {
      entries = readTarGz(ctx.raw);
    } catch (err) {
      failure = `the source is not a gzip-compressed tar archive (${err.message})`;
    }
    if (!failure && !entries.some((x) => x.name === 'Dockerfile' && (x.type === 'file' || x.type === 'symlink'))) failure = 'no Dockerfile at the top of the source';
    const bd = {
      id: newId(),
      app: a.name,
      environment: envName,
      createdAt: app.now(),
      sourceBytes: ctx.raw.length,
      entries: entries.map(({ data, ...x }) => ({ ...x, sha256: data ? crypto.createHash('sha256').update(data).digest('hex') : '' })),
      message: failure,
      logs: [],
      seq: failure ? sequence([{ status: 'failed', message: failure }]) : sequence(script().builds),
    };
    bd.logs.push(`received ${entries.length} files, ${ctx.raw.length} bytes`);
    if (failure) bd.logs.push(`error: ${failure}`);
    else for (let i = 1; i <= 6; i++) bd.logs.push(`step ${i}/6: building`);
    a.builds.set(bd.id, bd);
    ctx.send(201, buildWire(bd));
  }, { raw: true });

  r.add('GET', '/v1/hosting/apps/:a/builds', (ctx) => {
    const a = appOf(ctx, ctx.params.a);
    const list = [...a.builds.values()].sort((x, y) => y.createdAt - x.createdAt);
    ctx.send(200, { builds: list.map(buildWire) });
  });

  r.add('GET', '/v1/hosting/apps/:a/builds/:b', (ctx) => {
    const a = appOf(ctx, ctx.params.a);
    const bd = a.builds.get(ctx.params.b);
    if (!bd) throw notFound('No such build.');
    const before = bd.seq.now.status;
    const now = step(bd.seq);
    if (now.status !== before) {
      bd.logs.push(`build ${now.status}`);
      if (now.status === 'succeeded') {
        const e = a.environments.get(bd.environment);
        if (e) {
          e.image = `registry.vesk.test/${a.name}:${bd.id.slice(0, 8)}`;
          rollout(e);
        }
      }
      if (now.status === 'failed') bd.message = now.message ?? 'the build failed at step 4/6: RUN npm ci';
    }
    ctx.send(200, buildWire(bd));
  });

  const tailOf = (ctx, dflt) => {
    const t = ctx.query.get('tail');
    if (t === null) return dflt;
    const n = Number(t);
    if (!Number.isInteger(n) || n < 1 || n > 5000) throw badRequest('tail must be from 1 to 5000', { field: 'tail' });
    return n;
  };

  r.add('GET', '/v1/hosting/apps/:a/builds/:b/logs', (ctx) => {
    const a = appOf(ctx, ctx.params.a);
    const bd = a.builds.get(ctx.params.b);
    if (!bd) throw notFound('No such build.');
    ctx.send(200, { logs: bd.logs.slice(-tailOf(ctx, 200)).join('\n') });
  });

  // --- logs -----------------------------------------------------------------------------------
  r.add('GET', envPath + '/logs', (ctx) => {
    const { e } = envOf(ctx, ctx.params.a, ctx.params.e);
    const n = tailOf(ctx, 200);
    const asleep = e.seq.now.status === 'sleeping';
    ctx.send(200, { lines: asleep ? [] : e.logs.slice(-n), running_instances: asleep ? 0 : e.instances });
  });

  r.add('GET', envPath + '/logs/stream', (ctx) => {
    const { e } = envOf(ctx, ctx.params.a, ctx.params.e);
    const t = ctx.query.get('tail');
    const tail = t === null ? 200 : Number(t);
    if (!Number.isInteger(tail) || tail < 0 || tail > 5000) throw badRequest('tail must be from 0 to 5000', { field: 'tail' });
    const s = ctx.stream();
    const scripted = e.streamScript.shift();
    if (scripted) {
      for (const c of scripted.chunks ?? []) s.write(c);
      if (scripted.end === 'drop') return s.end(true);
      if (scripted.end !== 'keep') return s.end();
    } else {
      for (const l of tail ? e.logs.slice(-tail) : []) s.event('line', l);
    }
    e._streams.add(s);
    s.onClose.push(() => e._streams.delete(s));
  });

  // --- variables ------------------------------------------------------------------------------
  const scopeOf = (a, e) => `vesk:${a.name}:${e.name}`;
  const cert = () => CERTS[app.state.config.certificate] ?? CERTS.rsa2048;
  function open(scope, name, sealed) {
    if (typeof sealed !== 'string' || !isBase64(sealed)) throw badRequest(`the value of ${name} is not base64`, { field: name }, 'SEAL_INVALID');
    try {
      return openForCluster(cert().key, scope, sealed).toString('utf8');
    } catch {
      throw badRequest(`the value of ${name} did not open with this environment's sealing key`, { field: name }, 'SEAL_INVALID');
    }
  }
  function setVars(a, e, sealed, plain) {
    for (const [name, v] of Object.entries(sealed)) {
      e.vars.set(name, { sealed: v, updatedAt: app.now() });
      e.cluster.vars.set(name, plain[name]);
    }
  }
  const varsWire = (e) => [...e.vars].sort((x, y) => (x[0] < y[0] ? -1 : 1)).map(([name, v]) => ({ name, updated_at: iso(v.updatedAt) }));

  r.add('GET', envPath + '/sealing', (ctx) => {
    const { a, e } = envOf(ctx, ctx.params.a, ctx.params.e);
    ctx.send(200, { certificate: cert().cert, scope: scopeOf(a, e) });
  });

  r.add('GET', envPath + '/vars', (ctx) => {
    const { e } = envOf(ctx, ctx.params.a, ctx.params.e);
    ctx.send(200, { vars: varsWire(e) });
  });

  r.add('PATCH', envPath + '/vars', (ctx) => {
    const { a, e } = envOf(ctx, ctx.params.a, ctx.params.e);
    const b = ctx.json;
    const set = b.set ?? {};
    const remove = b.remove ?? [];
    if (typeof set !== 'object' || Array.isArray(set)) throw badRequest('set must be an object of name to sealed value', { field: 'set' });
    if (!Array.isArray(remove) || remove.some((n) => typeof n !== 'string')) throw badRequest('remove must be a list of names', { field: 'remove' });
    const plain = {};
    for (const [name, sealed] of Object.entries(set)) {
      if (!VAR_NAME.test(name)) throw badRequest(`${name} is not a variable name`, { field: name }, 'INVALID_NAME');
      plain[name] = open(scopeOf(a, e), name, sealed);
    }
    setVars(a, e, set, plain);
    for (const n of remove) {
      e.vars.delete(n);
      e.cluster.vars.delete(n);
    }
    if (e.image && (Object.keys(set).length || remove.length)) rollout(e);
    ctx.send(200, { environment: { name: e.name, image: e.image, status: e.seq.now.status }, vars: varsWire(e) });
  });

  // --- databases ------------------------------------------------------------------------------
  function sealingFor(a, e, engine, name, variable) {
    const conf = script().databaseConnection;
    const dbName = name || engine.name;
    const host = `${dbName}.${a.name}-${e.name}.svc.cluster.local`;
    const username = conf.username ?? `${a.name}_${e.name}`.replace(/-/g, '_');
    const database = conf.database ?? dbName.replace(/-/g, '_');
    const port = conf.port ?? engine.port;
    return {
      certificate: cert().cert,
      login_scope: `${scopeOf(a, e)}:db-login`,
      login_keys: script().loginKeys,
      variables_scope: scopeOf(a, e),
      name: dbName,
      variable: variable || engine.variable,
      connection: { host, address: conf.address ?? `db-${dbName}.${a.name}-${e.name}.tunnel.vesk.test`, port, database, username },
      url_template: `${engine.scheme}://${username}:{password}@${host}:${port}/${database}`,
    };
  }
  function dbWire(d) {
    const now = d.seq.now;
    return {
      name: d.name,
      engine: d.engine,
      size: d.size,
      storage_gb: d.storageGb,
      instances: d.instances,
      ready_instances: now.ready_instances ?? (now.status === 'ready' ? d.instances : 0),
      mode: d.mode,
      status: now.status,
      message: now.message ?? '',
      month: round((dbSizeOf(d.size)?.month ?? 0) * d.instances + d.storageGb * d.instances * (PRICES.disk_gb_month + PRICES.backups_gb_month)),
      variable: d.variable,
      connection: d.connection,
      tunnel_key_set: !!d.tunnelKey,
    };
  }
  const TUNNEL_KEY = /^ssh-ed25519 [A-Za-z0-9+/]+={0,2}$/;

  r.add('GET', envPath + '/databases/sealing', (ctx) => {
    const { a, e } = envOf(ctx, ctx.params.a, ctx.params.e);
    const engine = engineOf(ctx.query.get('engine'));
    if (!engine) throw badRequest(`${ctx.query.get('engine')} is not a database engine; see hosting_prices`, { field: 'engine' }, 'UNKNOWN_ENGINE');
    const name = ctx.query.get('name') ?? '';
    if (name && (!RES_NAME.test(name) || name === 'sealing')) throw badRequest('a database name is 1 to 20 lowercase letters, digits and dashes', { field: 'name' }, 'INVALID_NAME');
    ctx.send(200, sealingFor(a, e, engine, name, ctx.query.get('variable') ?? ''));
  });

  r.add('GET', envPath + '/databases', (ctx) => {
    const { e } = envOf(ctx, ctx.params.a, ctx.params.e);
    ctx.send(200, { databases: [...e.databases.values()].map(dbWire) });
  });

  r.add('POST', envPath + '/databases', (ctx) => {
    const { a, e } = envOf(ctx, ctx.params.a, ctx.params.e);
    const b = ctx.json;
    const engine = engineOf(b.engine);
    if (!engine) throw badRequest(`${b.engine} is not a database engine; see hosting_prices`, { field: 'engine' }, 'UNKNOWN_ENGINE');
    const name = b.name || engine.name;
    if (!RES_NAME.test(name) || name === 'sealing') throw badRequest('a database name is 1 to 20 lowercase letters, digits and dashes', { field: 'name' }, 'INVALID_NAME');
    if (e.databases.has(name)) throw conflict('DATABASE_EXISTS', `${a.name} ${e.name} has a database ${name} already.`);
    const size = dbSizeOf(b.size);
    if (!size) throw badRequest(`${b.size} is not a database size; see hosting_prices`, { field: 'size' }, 'UNKNOWN_SIZE');
    if (size.memory_mb < engine.min_memory_mb) throw badRequest(`${engine.name} needs at least ${engine.min_memory_mb} MB`, { field: 'size' });
    if (!Number.isInteger(b.storage_gb) || b.storage_gb < 1 || b.storage_gb > 500) throw badRequest('storage_gb must be from 1 to 500', { field: 'storage_gb' });
    const instances = b.instances || 1;
    if (!Number.isInteger(instances) || instances < 1 || instances > 5) throw badRequest('instances must be from 1 to 5', { field: 'instances' });
    const mode = b.mode || 'always_on';
    if (!MODES.includes(mode)) throw badRequest('mode must be always_on or sleeps', { field: 'mode' });
    if (mode === 'sleeps' && instances > 1) throw badRequest('a database that sleeps has one instance', { field: 'instances' });
    if (typeof b.tunnel_key !== 'string' || !TUNNEL_KEY.test(b.tunnel_key.trim())) throw badRequest('tunnel_key must be an ssh-ed25519 public key line', { field: 'tunnel_key' }, 'INVALID_KEY');
    const sealing = sealingFor(a, e, engine, name, b.variable);
    if (!b.login || typeof b.login !== 'object') throw badRequest('login must hold the sealed login', { field: 'login' });
    const login = {};
    for (const k of sealing.login_keys) {
      if (b.login[k] === undefined) throw badRequest(`login.${k} is missing`, { field: 'login' });
      login[k] = open(sealing.login_scope, `login.${k}`, b.login[k]);
    }
    const urlSealed = typeof b.url === 'string' ? b.url : b.url?.url;
    const url = open(sealing.variables_scope, 'url', urlSealed);
    const d = {
      name,
      engine: engine.name,
      size: size.name,
      storageGb: b.storage_gb,
      instances,
      mode,
      variable: sealing.variable,
      connection: sealing.connection,
      tunnelKey: b.tunnel_key.trim(),
      seq: sequence(script().databases),
    };
    e.databases.set(name, d);
    e.cluster.databases.set(name, { login, url, tunnel_key: d.tunnelKey });
    setVars(a, e, { [d.variable]: urlSealed }, { [d.variable]: url });
    if (e.image) rollout(e);
    ctx.send(201, dbWire(d));
  });

  const dbPath = envPath + '/databases/:d';
  const dbOf = (ctx) => {
    const { a, e } = envOf(ctx, ctx.params.a, ctx.params.e);
    const d = e.databases.get(ctx.params.d);
    if (!d) throw notFound(`${a.name} ${e.name} has no database ${ctx.params.d}.`);
    return { a, e, d };
  };

  r.add('GET', dbPath, (ctx) => {
    const { d } = dbOf(ctx);
    step(d.seq);
    ctx.send(200, dbWire(d));
  });

  r.add('PATCH', dbPath, (ctx) => {
    const { d } = dbOf(ctx);
    const b = ctx.json;
    if (b.size !== undefined && !dbSizeOf(b.size)) throw badRequest(`${b.size} is not a database size`, { field: 'size' }, 'UNKNOWN_SIZE');
    if (b.storage_gb !== undefined) {
      if (!Number.isInteger(b.storage_gb) || b.storage_gb > 500) throw badRequest('storage_gb must be a whole number up to 500', { field: 'storage_gb' });
      if (b.storage_gb < d.storageGb) throw badRequest('a database\u2019s disk only grows', { field: 'storage_gb' }, 'DISK_SHRINK');
    }
    const instances = b.instances ?? d.instances;
    const mode = b.mode ?? d.mode;
    if (!Number.isInteger(instances) || instances < 1 || instances > 5) throw badRequest('instances must be from 1 to 5', { field: 'instances' });
    if (!MODES.includes(mode)) throw badRequest('mode must be always_on or sleeps', { field: 'mode' });
    if (mode === 'sleeps' && instances > 1) throw badRequest('a database that sleeps has one instance', { field: 'mode' });
    if (b.size !== undefined) d.size = b.size;
    if (b.storage_gb !== undefined) d.storageGb = b.storage_gb;
    d.instances = instances;
    d.mode = mode;
    d.seq = sequence(script().databaseUpdates);
    ctx.send(200, dbWire(d));
  });

  r.add('DELETE', dbPath, (ctx) => {
    const { e, d } = dbOf(ctx);
    e.databases.delete(d.name);
    e.cluster.databases.delete(d.name);
    ctx.sendEmpty();
  });

  r.add('PUT', dbPath + '/tunnel', (ctx) => {
    const { e, d } = dbOf(ctx);
    const key = ctx.json.key;
    if (typeof key !== 'string' || !TUNNEL_KEY.test(key.trim())) throw badRequest('key must be an ssh-ed25519 public key line', { field: 'key' }, 'INVALID_KEY');
    d.tunnelKey = key.trim();
    e.cluster.databases.get(d.name).tunnel_key = d.tunnelKey;
    ctx.send(200, dbWire(d));
  });

  r.add('GET', '/v1/hosting/tunnel', (ctx) => {
    hostingUser(ctx);
    ctx.send(200, app.state.config.tunnel);
  });

  // --- buckets --------------------------------------------------------------------------------
  async function makeStoreBucket(storeName) {
    if (!app.s3) return;
    const res = await fetch(`${app.s3}/${storeName}`, { method: 'PUT' });
    if (res.status >= 300) throw new ApiError(502, 'STORE_FAILED', `the object store refused the bucket: ${res.status}`);
  }

  function bucketWire(bk) {
    const now = bk.seq.now;
    const ready = now.status === 'ready';
    return { name: bk.name, status: now.status, variables: bk.variables, for_mac: ready && !bk.noForMac && !bk.forMacDropped ? bk.forMac : '' };
  }

  r.add('GET', envPath + '/buckets', (ctx) => {
    const { e } = envOf(ctx, ctx.params.a, ctx.params.e);
    ctx.send(200, { buckets: [...e.buckets.values()].map(bucketWire) });
  });

  r.add('POST', envPath + '/buckets', async (ctx) => {
    const { a, e } = envOf(ctx, ctx.params.a, ctx.params.e);
    const b = ctx.json;
    const name = b.name || 'files';
    const prefix = b.prefix || 'BUCKET';
    if (typeof name !== 'string' || !RES_NAME.test(name)) throw badRequest('a bucket name is 1 to 20 lowercase letters, digits and dashes', { field: 'name' }, 'INVALID_NAME');
    if (typeof prefix !== 'string' || !PREFIX.test(prefix)) throw badRequest('a prefix is upper-case letters, digits and underscores, starting with a letter', { field: 'prefix' }, 'INVALID_PREFIX');
    if (typeof b.mac_key !== 'string' || !isBase64(b.mac_key) || Buffer.from(b.mac_key, 'base64').length !== 32) throw badRequest('mac_key must be a 32-byte public key in base64', { field: 'mac_key' });
    if (e.buckets.has(name)) throw conflict('BUCKET_EXISTS', `${a.name} ${e.name} has a bucket ${name} already.`);
    const storeName = `${a.name}-${e.name}-${name}-${randomHex(3)}`;
    await makeStoreBucket(storeName);
    await sodiumReady;
    const creds = {
      bucket: storeName,
      endpoint: app.s3 || 'http://127.0.0.1:9',
      region: 'us-east-1',
      access_key_id: 'AKIA' + randomHex(8).toUpperCase(),
      secret_access_key: crypto.randomBytes(30).toString('base64'),
    };
    const mode = script().bucketMode;
    const sealTo = mode === 'wrong_key' ? sodium.crypto_box_keypair().publicKey : Buffer.from(b.mac_key, 'base64');
    const forMac = Buffer.from(sodium.crypto_box_seal(Buffer.from(JSON.stringify(creds)), sealTo)).toString('base64');
    const statuses = mode === 'never' ? ['creating'] : mode === 'slow' ? [...Array(script().bucketPolls + 1).fill('creating'), 'ready'] : ['ready'];
    const variables = ['NAME', 'ENDPOINT', 'REGION', 'ACCESS_KEY_ID', 'SECRET_ACCESS_KEY'].map((v) => `${prefix}_${v}`);
    const bk = { name, prefix, storeName, creds, forMac, noForMac: mode === 'no_for_mac', forMacDropped: false, variables, seq: sequence(statuses) };
    e.buckets.set(name, bk);
    e.cluster.buckets.set(name, creds);
    const vals = [creds.bucket, creds.endpoint, creds.region, creds.access_key_id, creds.secret_access_key];
    variables.forEach((v, i) => {
      e.vars.set(v, { sealed: '', updatedAt: app.now() });
      e.cluster.vars.set(v, vals[i]);
    });
    if (e.image) rollout(e);
    ctx.send(201, bucketWire(bk));
  });

  const bucketOf = (ctx) => {
    const { a, e } = envOf(ctx, ctx.params.a, ctx.params.e);
    const bk = e.buckets.get(ctx.params.b);
    if (!bk) throw notFound(`${a.name} ${e.name} has no bucket ${ctx.params.b}.`);
    return { a, e, bk };
  };
  const bucketPath = envPath + '/buckets/:b';
  r.add('GET', bucketPath, (ctx) => {
    const { bk } = bucketOf(ctx);
    step(bk.seq);
    ctx.send(200, bucketWire(bk));
  });
  r.add('DELETE', bucketPath + '/for-device', (ctx) => {
    const { bk } = bucketOf(ctx);
    bk.forMacDropped = true;
    ctx.sendEmpty();
  });
  r.add('DELETE', bucketPath, (ctx) => {
    const { e, bk } = bucketOf(ctx);
    e.buckets.delete(bk.name);
    e.cluster.buckets.delete(bk.name);
    for (const v of bk.variables) {
      e.vars.delete(v);
      e.cluster.vars.delete(v);
    }
    ctx.sendEmpty();
  });

  // --- admin ----------------------------------------------------------------------------------
  const add = (method, p, fn) => r.add(method, '/_admin' + p, fn, { auth: 'none' });
  add('GET', '/hosting/script', (ctx) => ctx.send(200, script()));
  add('POST', '/hosting/script', (ctx) => {
    const known = defaultScript();
    for (const k of Object.keys(ctx.json)) if (!(k in known)) throw badRequest(`unknown script key ${k}`);
    H().script = { ...H().script, ...ctx.json };
    ctx.send(200, script());
  });
  add('POST', '/hosting/account', (ctx) => {
    const u = userArg(app, ctx.json);
    u.hosting = ctx.json.hosting === undefined ? null : !!ctx.json.hosting;
    ctx.send(200, { user_id: u.id, hosting: hasHosting(u) });
  });
  // What the cluster holds in the clear, per app and environment.
  add('GET', '/hosting/cluster', (ctx) => {
    const out = {};
    for (const a of H().apps.values()) {
      out[a.name] = {};
      for (const e of a.environments.values()) {
        out[a.name][e.name] = {
          image: e.image,
          status: e.seq.now.status,
          vars: Object.fromEntries(e.cluster.vars),
          databases: Object.fromEntries(e.cluster.databases),
          buckets: Object.fromEntries(e.cluster.buckets),
        };
      }
    }
    ctx.send(200, out);
  });
  add('GET', '/hosting/builds/:id', (ctx) => {
    for (const a of H().apps.values()) {
      const bd = a.builds.get(ctx.params.id);
      if (bd) return ctx.send(200, { id: bd.id, app: a.name, environment: bd.environment, source_bytes: bd.sourceBytes, entries: bd.entries, logs: bd.logs });
    }
    throw notFound('No such build.');
  });
  // Log lines printed by an environment's instances; open streams get them at once.
  add('POST', '/hosting/logs', (ctx) => {
    const b = ctx.json;
    const e = H().apps.get(b.app)?.environments.get(b.environment);
    if (!e) throw notFound('No such app environment.');
    if (!Array.isArray(b.lines)) throw badRequest('lines must be a list');
    addLogs(e, b.lines.map((l) => (typeof l === 'string' ? logLine(e, 'app', l) : { ...logLine(e, l.source ?? 'app', l.text ?? '', l), ...l })));
    ctx.send(200, { lines: e.logs.length });
  });
  // The body of the next log stream of an environment: raw chunks, then closed, dropped or kept.
  add('POST', '/hosting/logs/stream-script', (ctx) => {
    const b = ctx.json;
    const e = H().apps.get(b.app)?.environments.get(b.environment);
    if (!e) throw notFound('No such app environment.');
    if (!Array.isArray(b.chunks)) throw badRequest('chunks must be a list of texts');
    e.streamScript.push({ chunks: b.chunks, end: b.end ?? 'close' });
    ctx.send(200, { queued: e.streamScript.length });
  });
}
