// A project's apps on Vesk hosting: each environment with its state, a deploy from a folder, the
// live log, its variables (settings and links to the project's secrets), its databases and its
// buckets, whose files the Buckets page browses.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  errorText,
  ops,
  type HostingApp,
  type HostingBucket,
  type HostingDeployResult,
  type HostingEnvironment,
  type HostingLogLine,
  type HostingVar,
  type ProjectState,
  type SecretMeta,
} from '../api';
import { on } from '../bridge';
import {
  Button,
  ButtonRow,
  confirmDialog,
  Dialog,
  EmptyState,
  Facts,
  Fields,
  FormDialog,
  FormRow,
  Notice,
  Page,
  PageHeader,
  Section,
  Select,
  StatusBadge,
  TextField,
  VirtualList,
} from '../kit';
import { notify } from '../notices';
import { usePageEnv } from '../pageEnv';
import type { PageRef } from '../panes';
import { appsOfProject, bucketSavedName } from './hostingLogic';
import './hosting.css';

// At most this many lines stay in a log view; older ones scroll away.
export const kLogViewLines = 5000;

async function hosting<T>(method: string, path: string, body?: unknown): Promise<T> {
  const text = (await ops.HostingRequest?.(method, path, body === undefined ? '' : JSON.stringify(body))) ?? '';
  return (text ? JSON.parse(text) : {}) as T;
}

const seg = encodeURIComponent;
const envPath = (app: string, env: string) => `/apps/${seg(app)}/environments/${seg(env)}`;

function stateTone(status: string) {
  switch (status) {
    case 'running':
    case 'ready':
      return 'success' as const;
    case 'sleeping':
      return 'info' as const;
    case 'failed':
      return 'danger' as const;
    case 'new':
      return 'neutral' as const;
    default:
      return 'warning' as const;
  }
}

export function HostingPage({ project, openPage }: { project: ProjectState; openPage?(p: PageRef): void }) {
  const [apps, setApps] = useState<HostingApp[] | null>(null);
  const [failure, setFailure] = useState('');
  const [logs, setLogs] = useState<{ app: string; env: string } | null>(null);
  const [vars, setVars] = useState<{ app: string; env: string } | null>(null);
  const [dbFor, setDbFor] = useState<{ app: string; env: string } | null>(null);
  const [bucketFor, setBucketFor] = useState<{ app: string; env: string } | null>(null);
  const [bucketsSeen, setBucketsSeen] = useState(0);
  const { projects } = usePageEnv();
  const localIds = projects.map((p) => p.id).join(' ');

  const load = useCallback(() => {
    hosting<{ apps: HostingApp[] | null }>('GET', '/apps')
      .then((r) => appsOfProject(r.apps ?? [], project.id, new Set(localIds.split(' ')), (a) => ops.HostingProjectOf?.(a)))
      .then(
        (mine) => {
          setApps(mine);
          setFailure('');
        },
        (e) => setFailure(errorText(e)),
      );
  }, [project.id, localIds]);
  useEffect(() => {
    load();
    return on('hosting:vars', load);
  }, [load]);
  const openBuckets = openPage && (() => openPage({ kind: 'project', project: project.id, page: 'buckets' }));
  const bucketsChanged = () => setBucketsSeen((n) => n + 1);

  return (
    <Page width="wide">
      <PageHeader
        title="Hosting"
        sub={project.name}
        actions={
          <ButtonRow align="end">
            {openBuckets && <Button onClick={openBuckets}>Buckets</Button>}
            <Button onClick={load}>Refresh</Button>
          </ButtonRow>
        }
      />
      {failure && (
        <Notice tone="danger" title="The apps could not be read.">
          {failure}
        </Notice>
      )}
      {apps && apps.length === 0 && (
        <EmptyState title="No apps yet" action={<CopyRequestButton />}>
          Vesk hosting runs this project&apos;s web app from its Dockerfile, with its own address, live log, variables,
          databases and buckets. Ask Claude, in a session of this project, to put the app online: it tells you the
          monthly price first and creates nothing until you agree. The app then shows here.
        </EmptyState>
      )}
      {apps?.map((a) => (
        <Section key={a.name} title={a.name} description={a.month !== undefined ? `$${a.month.toFixed(2)} a month` : undefined}>
          <ul className="hosting-envs">
            {(a.environments ?? []).map((e) => (
              <EnvironmentRow
                key={e.name}
                app={a.name}
                env={e}
                changed={load}
                openLogs={() => setLogs({ app: a.name, env: e.name })}
                openVars={() => setVars({ app: a.name, env: e.name })}
                addDatabase={() => setDbFor({ app: a.name, env: e.name })}
                addBucket={() => setBucketFor({ app: a.name, env: e.name })}
                openBuckets={openBuckets}
                bucketsSeen={bucketsSeen}
              />
            ))}
          </ul>
        </Section>
      ))}
      {logs && <LogView app={logs.app} env={logs.env} onClose={() => setLogs(null)} />}
      {vars && <VariablesDialog project={project} app={vars.app} env={vars.env} onClose={() => setVars(null)} />}
      {dbFor && <DatabaseDialog project={project} app={dbFor.app} env={dbFor.env} onClose={() => setDbFor(null)} />}
      {bucketFor && (
        <BucketDialog
          project={project}
          app={bucketFor.app}
          env={bucketFor.env}
          openBuckets={openBuckets}
          made={bucketsChanged}
          onClose={() => setBucketFor(null)}
        />
      )}
    </Page>
  );
}

function EnvironmentRow({ app, env, changed, openLogs, openVars, addDatabase, addBucket, openBuckets, bucketsSeen }: {
  app: string;
  env: HostingEnvironment;
  changed(): void;
  openLogs(): void;
  openVars(): void;
  addDatabase(): void;
  addBucket(): void;
  openBuckets?: () => void;
  bucketsSeen: number;
}) {
  const [deploying, setDeploying] = useState(false);
  const [result, setResult] = useState<HostingDeployResult | null>(null);
  const [error, setError] = useState('');

  const deploy = async () => {
    const folder = await ops.HostingChooseFolder?.();
    if (!folder) return;
    setDeploying(true);
    setError('');
    setResult(null);
    try {
      const text = (await ops.HostingDeployFolder?.(app, env.name, folder)) ?? '';
      setResult(JSON.parse(text) as HostingDeployResult);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setDeploying(false);
      changed();
    }
  };

  const facts: [string, string][] = [];
  if (env.size) facts.push(['Size', `${env.size}${env.mode ? `, ${env.mode.replace('_', ' ')}` : ''}`]);
  if (env.url) facts.push(['Address', env.url]);
  if (env.public_address) facts.push(['Public address', env.public_address]);
  if (env.vars !== undefined) facts.push(['Variables', String(env.vars)]);
  if (env.month !== undefined) facts.push(['Price', `$${env.month.toFixed(2)} a month`]);

  return (
    <li className="hosting-env">
      <div className="hosting-env-head">
        <strong>{env.name}</strong>
        <StatusBadge tone={stateTone(env.status)}>{env.status}</StatusBadge>
      </div>
      <Facts items={facts} />
      {env.message && <p className="hosting-message">{env.message}</p>}
      <ButtonRow>
        <Button variant="primary" onClick={() => void deploy()} disabled={deploying}>
          {deploying ? 'Deploying…' : 'Deploy a folder…'}
        </Button>
        <Button onClick={openLogs}>Live log</Button>
        <Button onClick={openVars}>Variables</Button>
        <Button onClick={addDatabase}>Add a database…</Button>
        <Button onClick={addBucket}>Add a bucket…</Button>
      </ButtonRow>
      <EnvironmentBuckets app={app} env={env.name} openBuckets={openBuckets} seen={bucketsSeen} />
      {deploying && (
        <Notice tone="info" title="Uploading, building and rolling out">
          The folder is packed and uploaded, its Dockerfile built in the cluster, then the image rolled out. This can
          take a few minutes.
        </Notice>
      )}
      {error && (
        <Notice tone="danger" title="The deploy did not go through.">
          {error}
        </Notice>
      )}
      {result && <DeployResult result={result} />}
    </li>
  );
}

function DeployResult({ result }: { result: HostingDeployResult }) {
  const failed = result.build_status === 'failed' || result.status === 'failed';
  return (
    <Notice tone={failed ? 'danger' : 'success'} title={failed ? 'The deploy failed.' : `Deployed: ${result.status ?? result.build_status}`}>
      <p>
        {result.files} files, {Math.ceil(result.source_bytes / 1024)} KB uploaded. {result.message}
      </p>
      {result.left_out && result.left_out.length > 0 && <p>Left out of the upload: {result.left_out.join(', ')}</p>}
      {result.build_log && <pre className="hosting-build-log">{result.build_log}</pre>}
    </Notice>
  );
}

function LogView({ app, env, onClose }: { app: string; env: string; onClose(): void }) {
  const [lines, setLines] = useState<HostingLogLine[]>([]);
  const [ended, setEnded] = useState<string | null>(null);
  const stream = useRef('');

  useEffect(() => {
    let closed = false;
    // The stream runs before its id comes back: what it sends until then waits here.
    let early: { name: string; data: unknown }[] = [];
    const onLine = (data: unknown) => {
      const d = data as { stream: string; lines: HostingLogLine[] };
      if (d.stream !== stream.current) return;
      setLines((old) => {
        const next = old.concat(d.lines);
        return next.length > kLogViewLines ? next.slice(next.length - kLogViewLines) : next;
      });
    };
    const onEnd = (data: unknown) => {
      const d = data as { stream: string; error?: string };
      if (d.stream === stream.current) setEnded(d.error ?? '');
    };
    const offLine = on('hosting:log', (data: unknown) => {
      if (!stream.current) early.push({ name: 'line', data });
      else onLine(data);
    });
    const offEnd = on('hosting:log:end', (data: unknown) => {
      if (!stream.current) early.push({ name: 'end', data });
      else onEnd(data);
    });
    ops.HostingLogsStart?.(app, env, 200).then(
      (id) => {
        if (closed) {
          void ops.HostingLogsStop?.(id);
          return;
        }
        stream.current = id;
        for (const e of early) (e.name === 'line' ? onLine : onEnd)(e.data);
        early = [];
      },
      (e) => setEnded(errorText(e)),
    );
    return () => {
      closed = true;
      offLine();
      offEnd();
      if (stream.current) void ops.HostingLogsStop?.(stream.current);
    };
  }, [app, env]);

  return (
    <Dialog open onClose={onClose} title={`${app} ${env}: live log`} width="large" footer={<Button onClick={onClose}>Close</Button>}>
      {ended !== null && (
        <Notice tone={ended ? 'danger' : 'info'} title={ended ? 'The log stream ended.' : 'The log stream closed.'}>
          {ended}
        </Notice>
      )}
      {lines.length === 0 && ended === null && <p className="hosting-muted">Waiting for lines. A sleeping app prints nothing until a request wakes it.</p>}
      <VirtualList
        className="hosting-log"
        label="Log lines"
        items={lines}
        rowHeight={20}
        render={(l) => (
          <div className={`hosting-log-line${l.level === 'error' ? ' is-error' : ''}`}>
            <span className="hosting-log-at">{l.at}</span>
            <span className="hosting-log-src">{l.instance || l.source}</span>
            <span>{l.text}</span>
          </div>
        )}
      />
    </Dialog>
  );
}

function VariablesDialog({ project, app, env, onClose }: { project: ProjectState; app: string; env: string; onClose(): void }) {
  const [list, setList] = useState<HostingVar[] | null>(null);
  const [names, setNames] = useState<string[]>([]);
  const [secrets, setSecrets] = useState<SecretMeta[]>([]);
  const [name, setName] = useState('');
  const [kind, setKind] = useState<'setting' | 'secret'>('setting');
  const [value, setValue] = useState('');
  const [secret, setSecret] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const load = useCallback(() => {
    ops.HostingVars?.(app, env).then((l) => setList(l ?? []), (e) => setError(errorText(e)));
    hosting<{ vars: { name: string }[] | null }>('GET', `${envPath(app, env)}/vars`).then(
      (r) => setNames((r.vars ?? []).map((v) => v.name)),
      () => {},
    );
  }, [app, env]);
  useEffect(() => {
    load();
    ops.ListSecrets?.(project.id).then((l) => setSecrets((l ?? []).filter((s) => !s.disabled)), () => {});
  }, [load, project.id]);

  const apply = async (changes: { name: string; value?: string; secret?: string }[], remove: string[]) => {
    setBusy(true);
    setError('');
    try {
      await ops.HostingVarsApply?.(project.id, app, env, changes, remove);
      setName('');
      setValue('');
      load();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const unlink = async (n: string) => {
    try {
      await ops.HostingVarUnlink?.(app, env, n);
      load();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const known = new Map((list ?? []).map((v) => [v.name, v]));
  const all = Array.from(new Set([...names, ...(list ?? []).map((v) => v.name)])).sort();

  return (
    <Dialog open onClose={onClose} title={`${app} ${env}: variables`} width="large" footer={<Button onClick={onClose}>Close</Button>}>
      <p className="hosting-muted">Values are sealed on this computer for the cluster; the service never sees them in the clear.</p>
      {error && <Notice tone="danger">{error}</Notice>}
      {all.length === 0 && <p className="hosting-muted">No variables yet.</p>}
      <ul className="hosting-vars">
        {all.map((n) => {
          const v = known.get(n);
          return (
            <li key={n}>
              <code>{n}</code>
              <span className="hosting-var-source">
                {!v && 'set elsewhere'}
                {v?.kind === 'secret' && <>from the secret <code>{v.secret}</code></>}
                {v?.kind === 'setting' && (v.hidden ? 'a setting made from a secret' : v.value === '' ? '(empty)' : v.value)}
              </span>
              {v?.kind === 'secret' && (
                <Button variant="ghost" onClick={() => void unlink(n)}>
                  Unlink
                </Button>
              )}
              {v?.kind === 'setting' && v.hidden && (
                <Button variant="ghost" onClick={() => void apply([{ name: n, value: v.value ?? '' }], [])}>
                  Show to agents
                </Button>
              )}
              <Button variant="ghost" onClick={() => void apply([], [n])} disabled={busy}>
                Remove
              </Button>
            </li>
          );
        })}
      </ul>
      <Fields>
        <FormRow label="Name">
          <TextField width="medium" value={name} onChange={(e) => setName(e.target.value)} placeholder="NODE_ENV" />
        </FormRow>
        <FormRow label="Kind">
          <Select
            value={kind}
            onChange={(v) => setKind(v as 'setting' | 'secret')}
            options={[
              { value: 'setting', label: 'A setting (not secret)' },
              { value: 'secret', label: 'A link to a secret' },
            ]}
          />
        </FormRow>
        {kind === 'setting' ? (
          <FormRow label="Value">
            <TextField width="long" value={value} onChange={(e) => setValue(e.target.value)} />
          </FormRow>
        ) : (
          <FormRow label="Secret" help={secrets.length === 0 ? 'This project has no secrets yet.' : undefined}>
            <Select value={secret} onChange={setSecret} options={[{ value: '', label: 'Choose a secret' }, ...secrets.map((s) => ({ value: s.key, label: s.key }))]} />
          </FormRow>
        )}
      </Fields>
      <ButtonRow>
        <Button
          variant="primary"
          disabled={busy || !name || (kind === 'secret' && !secret)}
          onClick={() => void apply([kind === 'setting' ? { name, value } : { name, secret }], [])}
        >
          {busy ? 'Sealing…' : 'Set'}
        </Button>
      </ButtonRow>
    </Dialog>
  );
}

function DatabaseDialog({ project, app, env, onClose }: { project: ProjectState; app: string; env: string; onClose(): void }) {
  const [size, setSize] = useState('mini');
  const [storage, setStorage] = useState('1');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [made, setMade] = useState('');

  const submit = async () => {
    setBusy(true);
    setError('');
    try {
      const text = (await ops.HostingCreateDatabase?.(project.id, app, env, 'postgres', size, Number(storage) || 1, 0, '')) ?? '';
      const out = JSON.parse(text) as { saved_as: string; status: string };
      setMade(`${out.saved_as} is ${out.status}. Its connection is in this project's Databases.`);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  if (made)
    return (
      <Dialog open onClose={onClose} title={`A database for ${app} ${env}`} footer={<Button onClick={onClose}>Close</Button>}>
        <Notice tone="success">{made}</Notice>
      </Dialog>
    );
  return (
    <FormDialog
      onClose={onClose}
      title={`Add a PostgreSQL database to ${app} ${env}`}
      description="Its password and tunnel key are made on this computer and kept in the project's Databases."
      onSubmit={() => void submit()}
      submit={busy ? 'Creating…' : 'Create'}
      busy={busy}
      error={error}
    >
      <FormRow label="Size" help="mini for small apps; a guaranteed size for steady load.">
        <Select value={size} onChange={setSize} options={['mini', 's', 'm'].map((s) => ({ value: s, label: s }))} />
      </FormRow>
      <FormRow label="Disk in GB">
        <TextField width="short" value={storage} onChange={(e) => setStorage(e.target.value)} inputMode="numeric" />
      </FormRow>
    </FormDialog>
  );
}

// What to ask an agent to put the project's app online.
export const kHostingRequest =
  'Put this project online with Vesk hosting. Tell me the monthly price first and create nothing until I agree; then create the app and deploy it.';

function CopyRequestButton() {
  const copy = async () => {
    try {
      await ops.CopyText?.(kHostingRequest, 0);
      notify('The request is copied. Paste it to Claude in a session of this project.');
    } catch (e) {
      notify(errorText(e));
    }
  };
  return (
    <Button variant="primary" onClick={() => void copy()}>
      Copy the request for your agent
    </Button>
  );
}

// An environment's buckets on the service: each can be browsed, or deleted there and forgotten here.
function EnvironmentBuckets({ app, env, openBuckets, seen }: { app: string; env: string; openBuckets?: () => void; seen: number }) {
  const [buckets, setBuckets] = useState<HostingBucket[]>([]);
  const [error, setError] = useState('');
  const load = useCallback(() => {
    hosting<{ buckets: HostingBucket[] | null }>('GET', `${envPath(app, env)}/buckets`).then(
      (r) => setBuckets(r.buckets ?? []),
      () => setBuckets([]),
    );
  }, [app, env]);
  useEffect(load, [load, seen]);

  const remove = async (b: HostingBucket) => {
    const ok = await confirmDialog({
      title: `Delete the bucket ${b.name} of ${app} ${env}?`,
      body: 'Every file in it is deleted, the app loses its variables, and its key is forgotten on this computer. This cannot be undone.',
      confirm: 'Delete bucket',
      danger: true,
    });
    if (!ok) return;
    setError('');
    try {
      await hosting('DELETE', `${envPath(app, env)}/buckets/${seg(b.name)}`);
      await ops.HostingForgetBucket?.(bucketSavedName(app, env, b.name));
    } catch (e) {
      setError(errorText(e));
    }
    load();
  };

  if (buckets.length === 0 && !error) return null;
  return (
    <div className="hosting-buckets">
      <span className="hosting-muted">Buckets</span>
      {error && <Notice tone="danger" title="The bucket could not be deleted.">{error}</Notice>}
      <ul>
        {buckets.map((b) => (
          <li key={b.name}>
            <span className="hosting-bucket-text">
              <span className="hosting-bucket-name">
                <strong>{b.name}</strong>
                <StatusBadge tone={stateTone(b.status)}>{b.status}</StatusBadge>
              </span>
              {b.variables && b.variables.length > 0 && <span className="hosting-bucket-vars">{b.variables.join(', ')}</span>}
            </span>
            <span className="hosting-bucket-actions">
              <ButtonRow align="end">
                {openBuckets && (
                  <Button size="small" onClick={openBuckets}>
                    Browse
                  </Button>
                )}
                <Button size="small" variant="danger" onClick={() => void remove(b)}>
                  Delete…
                </Button>
              </ButtonRow>
            </span>
          </li>
        ))}
      </ul>
    </div>
  );
}

function BucketDialog({ project, app, env, openBuckets, made, onClose }: {
  project: ProjectState;
  app: string;
  env: string;
  openBuckets?: () => void;
  made(): void;
  onClose(): void;
}) {
  const [name, setName] = useState('');
  const [prefix, setPrefix] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [done, setDone] = useState<{ saved_as: string; variables: string[] | null; note: string } | null>(null);

  const submit = async () => {
    setBusy(true);
    setError('');
    try {
      const text = (await ops.HostingCreateBucket?.(project.id, app, env, name.trim(), prefix.trim())) ?? '';
      setDone(JSON.parse(text));
      made();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  if (done)
    return (
      <Dialog
        open
        onClose={onClose}
        title={`A bucket for ${app} ${env}`}
        footer={
          <>
            {openBuckets && (
              <Button
                variant="primary"
                onClick={() => {
                  onClose();
                  openBuckets();
                }}
              >
                Open Buckets
              </Button>
            )}
            <Button onClick={onClose}>Close</Button>
          </>
        }
      >
        <Notice tone="success" title={`${done.saved_as} is ready.`}>
          <p>{done.note}</p>
          {done.variables && done.variables.length > 0 && <p>The app finds it in {done.variables.join(', ')}.</p>}
        </Notice>
      </Dialog>
    );
  return (
    <FormDialog
      onClose={onClose}
      title={`Add a bucket to ${app} ${env}`}
      description="A bucket keeps the app's files: uploads, images, exports. Its key is made in the cluster and kept in this project's Buckets, in the vault. It costs by use, so an empty bucket costs nothing."
      onSubmit={() => void submit()}
      submit={busy ? 'Creating…' : 'Create'}
      busy={busy}
      error={error}
    >
      <Fields>
        <FormRow label="Name" help="1 to 20 lowercase letters, digits and dashes. files when left empty.">
          <TextField width="medium" value={name} onChange={(e) => setName(e.target.value)} placeholder="files" autoFocus />
        </FormRow>
        <FormRow label="Variables start with" help="The app finds the bucket in BUCKET_NAME, BUCKET_ENDPOINT and the rest, or under this prefix.">
          <TextField width="medium" value={prefix} onChange={(e) => setPrefix(e.target.value)} placeholder="BUCKET" />
        </FormRow>
      </Fields>
    </FormDialog>
  );
}
