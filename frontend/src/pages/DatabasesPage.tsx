// A project's saved database connections: each opens in a window of its own; the form saves,
// edits and tests one. Secrets never come back from the back end: the form sends what is typed,
// and an empty field keeps the stored value.
import { useEffect, useRef, useState } from 'react';
import { errorText, ops, type DBConnMeta, type DBTestResult, type ProjectState } from '../api';
import { useLoaded } from '../useLoaded';
import { editable, engineLabel, engineOf, engines, formProblem, newConnection, sshAuthKind, sshAuthOptions, targetText, tlsModes } from '../databases';
import {
  Button,
  ButtonRow,
  confirmDialog,
  Dialog,
  EmptyState,
  Facts,
  Fields,
  FormChoices,
  FormRow,
  Notice,
  Page,
  PageHeader,
  Section,
  Select,
  StatusBadge,
  Switch,
  TextField,
} from '../kit';
import { notify } from '../notices';
import { sessionColours } from '../SessionMenu';
import { attempt } from './ProjectPages';
import './databases.css';

export function DatabasesPage({ project }: { project: ProjectState }) {
  const { list, failure } = useLoaded<DBConnMeta>(() => ops.ListDBConnections?.(project.id), 'db:changed', project.id);
  const [editing, setEditing] = useState<DBConnMeta | null>(null);


  const remove = async (c: DBConnMeta) => {
    const ok = await confirmDialog({
      title: `Delete the connection ${c.name}?`,
      body: 'Its saved password and SSH secrets are deleted with it. The database itself is not touched.',
      confirm: 'Delete',
      danger: true,
    });
    if (ok) await attempt(ops.DeleteDBConnection?.(c.id));
  };

  const actions = (
    <>
      {ops.ChooseAndOpenSQLiteFile && <Button onClick={() => void attempt(ops.ChooseAndOpenSQLiteFile?.())}>Open SQLite file…</Button>}
      {ops.SaveDBConnection && (
        <Button variant="primary" onClick={() => setEditing(newConnection(project.id))}>
          New connection
        </Button>
      )}
    </>
  );

  return (
    <Page>
      <PageHeader title="Databases" sub={project.name} actions={actions} />
      {failure && (
        <Notice tone="danger" title="The saved connections could not be read.">
          {failure}
        </Notice>
      )}
      {list && list.length === 0 && (
        <EmptyState title="No saved connections">
          Save a connection to a PostgreSQL, MySQL, MariaDB or SQL Server database, or a SQLite file, and open it in a window of its own.
        </EmptyState>
      )}
      {list && list.length > 0 && (
        <Section title="Saved connections">
          <ul className="db-connections">
            {list.map((c) => (
              <li key={c.id}>
                <span className="colour-dot" style={c.options.color ? { background: c.options.color } : undefined} aria-hidden />
                <span className="db-conn-text">
                  <span className="db-conn-name">{c.name}</span>
                  <span className="db-conn-target">
                    {engineLabel(c.engine)} · {targetText(c)}
                  </span>
                </span>
                <span className="db-conn-marks">
                  {c.options.ssh.enabled && <StatusBadge tone="info">SSH</StatusBadge>}
                  {c.options.readOnly && <StatusBadge tone="warning">Read-only</StatusBadge>}
                </span>
                <ButtonRow align="end">
                  <Button size="small" variant="primary" onClick={() => void attempt(ops.OpenDatabaseWindow?.(c.id))}>
                    Open
                  </Button>
                  <Button size="small" onClick={() => setEditing(editable(c))}>
                    Edit
                  </Button>
                  <Button size="small" variant="ghost" onClick={() => void remove(c)} aria-label={`Delete ${c.name}`}>
                    Delete
                  </Button>
                </ButtonRow>
              </li>
            ))}
          </ul>
        </Section>
      )}
      {editing && <ConnectionDialog initial={editing} onClose={() => setEditing(null)} />}
    </Page>
  );
}

// A list item cannot have an empty value: "" travels as a word of its own in the lists.
const NONE = 'none';
const fromList = (v: string) => (v === NONE ? '' : v);
const toList = (v: string) => v || NONE;
const colourOptions = sessionColours.map(([value, label]) => ({ value: toList(value), label }));
const tlsOptions = tlsModes.map((m) => ({ value: toList(m.value), label: m.label }));

export function ConnectionDialog({ initial, onClose }: { initial: DBConnMeta; onClose(): void }) {
  const [c, setC] = useState<DBConnMeta>(initial);
  const [password, setPassword] = useState('');
  const [sshPassword, setSSHPassword] = useState('');
  const [passphrase, setPassphrase] = useState('');
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<DBTestResult | null>(null);
  const [busy, setBusy] = useState(false);
  // The test's answer appears above the buttons that asked for it: scroll the dialog down to both.
  const resultRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const box = resultRef.current?.closest('[role=dialog]');
    if (result && box) box.scrollTop = box.scrollHeight;
  }, [result]);
  const existing = initial.id !== '';
  const kept = existing ? 'Kept if left empty' : '';
  const engine = engineOf(c.engine);
  const file = c.engine === 'sqlite';
  const ssh = c.options.ssh;
  const auth = sshAuthKind(ssh.auth);
  const problem = formProblem(c);

  const set = (patch: Partial<DBConnMeta>) => setC((old) => ({ ...old, ...patch }));
  const setOptions = (patch: Partial<DBConnMeta['options']>) => setC((old) => ({ ...old, options: { ...old.options, ...patch } }));
  const setTLS = (patch: Partial<DBConnMeta['options']['tls']>) =>
    setC((old) => ({ ...old, options: { ...old.options, tls: { ...old.options.tls, ...patch } } }));
  const setSSH = (patch: Partial<DBConnMeta['options']['ssh']>) =>
    setC((old) => ({ ...old, options: { ...old.options, ssh: { ...old.options.ssh, ...patch } } }));
  const portOf = (text: string) => (/^\d+$/.test(text) ? Number(text) : 0);

  const test = async () => {
    setTesting(true);
    setResult(null);
    try {
      setResult((await ops.TestDBConnection?.(c, password, sshPassword, passphrase)) ?? null);
    } catch (e) {
      setResult({ ok: false, serverVersion: '', error: errorText(e) });
    }
    setTesting(false);
  };

  const save = async () => {
    setBusy(true);
    const ok = await attempt(ops.SaveDBConnection?.(c, password, sshPassword, passphrase));
    setBusy(false);
    if (ok) onClose();
  };

  return (
    <Dialog
      open
      onClose={onClose}
      title={existing ? `Edit ${initial.name}` : 'New connection'}
      width="large"
      onSubmit={save}
      footer={
        <>
          {ops.TestDBConnection && (
            <Button onClick={() => void test()} disabled={testing || !!problem}>
              {testing ? 'Testing…' : 'Test'}
            </Button>
          )}
          <Button onClick={onClose}>Cancel</Button>
          <Button type="submit" variant="primary" disabled={busy || !!problem}>
            Save
          </Button>
        </>
      }
    >
      <Fields>
        <FormRow label="Name">
          <TextField width="long" value={c.name} onChange={(e) => set({ name: e.target.value })} required autoFocus />
        </FormRow>
        <FormRow label="Engine">
          <Select value={c.engine} onChange={(v) => set({ engine: v })} options={engines.map((e) => ({ value: e.id, label: e.label }))} />
        </FormRow>
        {file ? (
          <FormRow label="Database file">
            <span className="db-file-row">
              <TextField width="path" value={c.database} onChange={(e) => set({ database: e.target.value })} placeholder="~/data/app.db" />
              {ops.ChooseSQLiteFile && (
                <Button
                  onClick={() =>
                    void ops
                      .ChooseSQLiteFile?.()
                      .then((p) => p && set({ database: p }))
                      .catch((e) => notify(errorText(e)))
                  }
                >
                  Choose…
                </Button>
              )}
            </span>
          </FormRow>
        ) : (
          <>
            <FormRow label="Host">
              <TextField width="long" value={c.host} onChange={(e) => set({ host: e.target.value })} placeholder="db.example.com" />
            </FormRow>
            <FormRow label="Port">
              <TextField
                width="short"
                inputMode="numeric"
                value={c.port ? String(c.port) : ''}
                placeholder={engine?.port ? String(engine.port) : ''}
                onChange={(e) => set({ port: portOf(e.target.value) })}
              />
            </FormRow>
            <FormRow label="Database">
              <TextField width="medium" value={c.database} onChange={(e) => set({ database: e.target.value })} />
            </FormRow>
            <FormRow label="User">
              <TextField width="medium" value={c.username} onChange={(e) => set({ username: e.target.value })} autoComplete="off" />
            </FormRow>
            <FormRow label="Password" help={existing && initial.hasPassword ? 'A password is saved.' : undefined}>
              <TextField width="medium" type="password" value={password} placeholder={kept} onChange={(e) => setPassword(e.target.value)} autoComplete="new-password" />
            </FormRow>
            <FormRow label="TLS">
              <Select width="long" value={toList(c.options.tls.mode)} onChange={(v) => setTLS({ mode: fromList(v) })} options={tlsOptions} />
            </FormRow>
            {c.options.tls.mode !== 'disable' && (
              <>
                <FormRow label="CA certificate" help="A PEM file of the authorities to trust (certificate checks).">
                  <TextField width="path" value={c.options.tls.caCertPath} onChange={(e) => setTLS({ caCertPath: e.target.value })} />
                </FormRow>
                {c.engine === 'postgres' && (
                  <>
                    <FormRow label="Client certificate">
                      <TextField width="path" value={c.options.tls.clientCertPath} onChange={(e) => setTLS({ clientCertPath: e.target.value })} />
                    </FormRow>
                    <FormRow label="Client key">
                      <TextField width="path" value={c.options.tls.clientKeyPath} onChange={(e) => setTLS({ clientKeyPath: e.target.value })} />
                    </FormRow>
                  </>
                )}
              </>
            )}
            <FormChoices>
              <Switch checked={ssh.enabled} onChange={(v) => setSSH({ enabled: v })} label="Connect through an SSH tunnel" />
            </FormChoices>
            {ssh.enabled && (
              <>
                <FormRow label="SSH server">
                  <TextField width="long" value={ssh.host} onChange={(e) => setSSH({ host: e.target.value })} placeholder="bastion.example.com" />
                </FormRow>
                <FormRow label="SSH port">
                  <TextField width="short" inputMode="numeric" value={ssh.port ? String(ssh.port) : ''} placeholder="22" onChange={(e) => setSSH({ port: portOf(e.target.value) })} />
                </FormRow>
                <FormRow label="SSH user">
                  <TextField width="medium" value={ssh.user} onChange={(e) => setSSH({ user: e.target.value })} autoComplete="off" />
                </FormRow>
                <FormRow label="Log in with">
                  <Select value={auth} onChange={(v) => setSSH({ auth: v })} options={sshAuthOptions(ssh.auth)} />
                </FormRow>
                {auth === 'key' && (
                  <>
                    <FormRow label="Key file">
                      <TextField width="path" value={ssh.keyPath} onChange={(e) => setSSH({ keyPath: e.target.value })} placeholder="~/.ssh/id_ed25519" />
                    </FormRow>
                    <FormRow label="Key passphrase" help="Only for a key protected by a passphrase.">
                      <TextField width="medium" type="password" value={passphrase} placeholder={kept} onChange={(e) => setPassphrase(e.target.value)} autoComplete="new-password" />
                    </FormRow>
                  </>
                )}
                {auth === 'password' && (
                  <FormRow label="SSH password">
                    <TextField width="medium" type="password" value={sshPassword} placeholder={kept} onChange={(e) => setSSHPassword(e.target.value)} autoComplete="new-password" />
                  </FormRow>
                )}
                {ssh.hostFingerprint && (
                  <FormRow label="Server key" help="Pinned at the first connection; another key is refused.">
                    <code className="db-fingerprint">{ssh.hostFingerprint}</code>
                  </FormRow>
                )}
              </>
            )}
          </>
        )}
        <FormRow label="Colour">
          <Select
            value={toList(c.options.color)}
            onChange={(v) => setOptions({ color: fromList(v) })}
            options={colourOptions.some((o) => o.value === toList(c.options.color)) ? colourOptions : [...colourOptions, { value: c.options.color, label: c.options.color }]}
          />
        </FormRow>
        <FormChoices>
          <Switch
            checked={c.options.readOnly}
            onChange={(v) => setOptions({ readOnly: v })}
            label="Read-only"
            help="Statements that write and edits in the grid are refused."
          />
        </FormChoices>
      </Fields>
      <div ref={resultRef} className="db-test-result">
        {result &&
          (result.ok ? (
            <Notice tone="success" title="Connected">
              {result.serverVersion ? `Server version ${result.serverVersion}` : 'The server did not tell its version.'}
            </Notice>
          ) : (
            <Notice tone="danger" title="Could not connect">
              <span className="db-error">{result.error}</span>
            </Notice>
          ))}
      </div>
      {problem && c.name.trim() && <Facts items={[['To save', problem]]} />}
    </Dialog>
  );
}
