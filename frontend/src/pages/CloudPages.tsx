// The cloud account: signing in by mailed link (and an authenticator code), the account with its
// device and sessions, the passphrase and two-factor settings, agent tokens, the key
// confirmation dialog and the status badge.
import { useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import QRCode from 'qrcode';
import { errorText, ops, type AgentTokenBundle, type AgentTokenInfo, type CloudAccount, type CloudLocalLoss, type CloudSession, type CloudStorageInfo, type CloudStorageProject, type SyncSummary, type CloudStatus, type CloudTOTPEnrolment, type CloudTOTPState, type ProjectState } from '../api';
import { on } from '../bridge';
import './CloudPages.css';
import { notify } from '../notices';
import { keepAccountEmail } from '../prefs';
import { serviceFailure } from '../serviceErrors';
import type { PageRef } from '../panes';
import {
  Button, ButtonRow, CodeBlock, confirmDialog, Dialog, EmptyState, Facts, Fields, Form, FormRow, Notice, Page, PageHeader, Section, Select, StatusBadge, Switch, TextField,
  type Tone,
} from '../kit';

// The cloud status, read again after every vesk:cloud-status (and the account's e-mail kept with it).
export function useCloudStatus(): [CloudStatus | null, () => void] {
  const [status, setStatus] = useState<CloudStatus | null>(null);
  const reload = useCallback(() => {
    ops.GetCloudStatus?.().then(
      (st) => {
        keepAccountEmail(st);
        setStatus(st);
      },
      () => setStatus(null),
    );
  }, []);
  useEffect(() => {
    reload();
    const offs = ['vesk:cloud-status', 'vesk:cloud-signed-in'].map((n) => on(n, reload));
    return () => offs.forEach((off) => off());
  }, [reload]);
  return [status, reload];
}

const syncWords: Record<string, [string, Tone]> = {
  idle: ['Nothing to sync', 'neutral'],
  synced: ['Synced', 'success'],
  issues: ['Synced with problems', 'warning'],
  offline: ['Offline', 'warning'],
  failing: ['Sync failing', 'danger'],
};

export function CloudStatusBadge({ status }: { status: CloudStatus | null }) {
  if (!status) return null;
  if (!status.signedIn) return <StatusBadge tone={status.signInLost ? 'warning' : 'neutral'}>{status.signInLost ? 'Signed out' : 'Not signed in'}</StatusBadge>;
  if (!status.unlocked && status.hasEncryption) return <StatusBadge tone="warning">Locked</StatusBadge>;
  const [word, tone] = syncWords[status.sync?.state ?? ''] ?? ['Signed in', 'accent'];
  return <StatusBadge tone={tone} title={(status.sync?.problems ?? []).join('\n') || undefined}>{word}</StatusBadge>;
}

// An RFC 3339 time as people read it; "" stays "".
function when(iso: string): string {
  const t = Date.parse(iso);
  return Number.isNaN(t) ? iso : new Date(t).toLocaleString();
}

function useBusy(): [boolean, <T>(fn: () => Promise<T>) => Promise<T | undefined>, string, (e: string) => void] {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const run = async <T,>(fn: () => Promise<T>) => {
    setBusy(true);
    setError('');
    try {
      return await fn();
    } catch (e) {
      setError(errorText(e));
      return undefined;
    } finally {
      setBusy(false);
    }
  };
  return [busy, run, error, setError];
}

// ---- Account ----

export function CloudAccountPage() {
  const [status, reload] = useCloudStatus();
  return (
    <Page width="narrow">
      <PageHeader title="Account" sub="Vesk Cloud: sync, boards and agent tokens across your computers." actions={<CloudStatusBadge status={status} />} />
      {status?.signInLost && !status.signedIn ? (
        <Notice tone="warning" title="Vesk Cloud signed this computer out">
          Its sign-in expired or was revoked on another device{status.lostEmail ? ` (${status.lostEmail})` : ''}. Nothing on this computer is lost.{' '}
          {status.keyKept ? 'Sign in again with the same address and the vault opens without your passphrase.' : 'Sign in again to sync.'}
        </Notice>
      ) : null}
      {status && !status.signedIn && <SignIn status={status} onDone={reload} />}
      {status?.signedIn && <SignedIn status={status} onChange={reload} />}
    </Page>
  );
}

function SignIn({ status, onDone }: { status: CloudStatus; onDone(): void }) {
  const [email, setEmail] = useState(status.pendingEmail || status.lostEmail || '');
  const [sent, setSent] = useState(status.pendingEmail || '');
  const [pasted, setPasted] = useState('');
  const [ticket, setTicket] = useState('');
  const [code, setCode] = useState('');
  const [busy, run, error, setError] = useBusy();

  useEffect(() => {
    const offs = [
      on('vesk:cloud-totp-required', (t: unknown) => setTicket(String(t))),
      on('vesk:cloud-signin-error', (t: unknown) => {
        setAction('paste');
        setError(String(t));
      }),
      on('vesk:cloud-signed-in', () => onDone()),
    ];
    return () => offs.forEach((off) => off());
  }, [onDone, setError]);

  const [action, setAction] = useState<'link' | 'paste'>('link');
  const request = async () => {
    setAction('link');
    if (!email.trim()) return setError('Enter your e-mail address.');
    if ((await run(() => ops.CloudRequestLink!(email.trim()))) !== undefined) setSent(email.trim());
  };
  const verify = async () => {
    setAction('paste');
    const r = await run(() => ops.CloudVerify!(pasted));
    if (!r) return;
    if (r.totpRequired) setTicket(r.totpToken);
    else onDone();
  };
  const verifyCode = async () => {
    const r = await run(() => ops.CloudVerifyTOTP!(ticket, code));
    if (r) {
      setTicket('');
      onDone();
    }
  };

  // An error about the address goes under its field; any other failure (no reply, the service)
  // is the attempt's, shown below the form with what to do.
  const failure = error ? serviceFailure('Vesk Cloud sign-in', error) : null;
  const aboutAddress = !!failure?.retry && /e-?mail/i.test(error);
  const attemptError = failure && !aboutAddress ? failure.text : '';

  if (ticket) {
    return (
      <Section title="Enter your code" description="This account asks for a code from your authenticator app, or one of your recovery codes.">
        <Form onSubmit={verifyCode}>
          <FormRow label="Code" error={error}>
            <TextField width="short" autoComplete="one-time-code" value={code} onChange={(e) => setCode(e.target.value)} autoFocus />
          </FormRow>
          <ButtonRow>
            <Button type="submit" variant="primary" disabled={busy}>Sign in</Button>
            <Button onClick={() => setTicket('')}>Cancel</Button>
          </ButtonRow>
        </Form>
      </Section>
    );
  }
  return (
    <>
      <Section title="Sign in" description="We e-mail you a link; opening it on this computer signs you in.">
        <Form onSubmit={request}>
          <FormRow label="E-mail" error={!sent && aboutAddress ? error : undefined}>
            <TextField
              width="long"
              type="email"
              value={email}
              onChange={(e) => {
                setEmail(e.target.value);
                if (aboutAddress) setError('');
              }}
            />
          </FormRow>
          <ButtonRow>
            <Button type="submit" variant="primary" disabled={busy}>
              {busy && action === 'link' ? 'Contacting Vesk Cloud…' : sent ? 'Send another link' : 'Send sign-in link'}
            </Button>
          </ButtonRow>
        </Form>
        {busy && action === 'link' && (
          <p className="muted" role="status" data-signin-progress>
            Asking Vesk Cloud to send your link. This can take up to half a minute on a slow connection.
          </p>
        )}
        {!busy && attemptError && action === 'link' && (
          <Notice
            tone="danger"
            title="Could not send the link"
            action={failure?.retry && <Button size="small" onClick={() => void request()}>Try again</Button>}
          >
            {attemptError}
          </Notice>
        )}
        {sent && !(attemptError && action === 'link') && <Notice tone="info" title="Check your e-mail">We sent a sign-in link to {sent}. Open it on this computer, or paste it below.</Notice>}
      </Section>
      <Section title="Paste a link or token" description="From the sign-in e-mail, if opening the link does not reach Vesk.">
        <Form onSubmit={verify}>
          <FormRow label="Link or token" error={sent && aboutAddress ? error : undefined}>
            <TextField width="full" value={pasted} onChange={(e) => setPasted(e.target.value)} />
          </FormRow>
          <ButtonRow>
            <Button type="submit" disabled={busy || !pasted.trim()}>{busy && action === 'paste' ? 'Signing in…' : 'Sign in'}</Button>
          </ButtonRow>
        </Form>
        {!busy && attemptError && action === 'paste' && (
          <Notice tone="danger" title="Could not sign in">
            {attemptError}
          </Notice>
        )}
      </Section>
    </>
  );
}

function SignedIn({ status, onChange }: { status: CloudStatus; onChange(): void }) {
  const [account, setAccount] = useState<CloudAccount | null>(null);
  const [sessions, setSessions] = useState<CloudSession[]>([]);
  const [name, setName] = useState('');
  const [busy, run, error] = useBusy();

  const load = useCallback(() => {
    ops.CloudAccountInfo?.().then((a) => {
      setAccount(a);
      setName(a.deviceName);
    }, (e) => notify(errorText(e)));
    ops.CloudSessions?.().then((s) => setSessions(s ?? []), () => setSessions([]));
  }, []);
  useEffect(load, [load]);

  const rename = async () => {
    if ((await run(() => ops.SetDeviceName!(name))) !== undefined) load();
  };
  const revoke = async (s: CloudSession) => {
    if (!(await confirmDialog({ title: 'Sign this session out?', body: `${s.label || s.client} will need to sign in again.`, confirm: 'Sign out', danger: true }))) return;
    try {
      await ops.CloudRevokeSession!(s.id);
      load();
    } catch (e) {
      notify(errorText(e));
    }
  };
  const signOut = async () => {
    if (!(await confirmDialog({ title: 'Sign out of Vesk Cloud?', body: 'This computer stops syncing and forgets its cloud keys. Nothing on this computer is deleted.', confirm: 'Sign out' }))) return;
    await ops.CloudSignOut?.();
    onChange();
  };

  return (
    <>
      <Section title="Signed in" actions={<Button onClick={signOut}>Sign out</Button>}>
        <Facts
          items={[
            ['E-mail', account?.email || status.email],
            ['Encryption', status.hasEncryption ? (status.unlocked ? 'Set up, unlocked here' : 'Set up, locked here') : 'Not set up yet'],
            ['Key fingerprint', account?.fingerprint || '—'],
          ]}
        />
      </Section>
      <Section title="This computer" description="The name other devices and the web see.">
        <Form onSubmit={rename}>
          <FormRow label="Device name" error={error}>
            <TextField width="medium" value={name} onChange={(e) => setName(e.target.value)} />
          </FormRow>
          <ButtonRow>
            <Button type="submit" disabled={busy || !name.trim() || name === account?.deviceName}>Rename</Button>
          </ButtonRow>
        </Form>
      </Section>
      <MirrorSection />
      <Section title="Sessions" description="Where this account is signed in.">
        {sessions.length === 0 ? (
          <EmptyState>No sessions to show.</EmptyState>
        ) : (
          <ul className="cloud-list">
            {sessions.map((s) => (
              <li key={s.id}>
                <div>
                  <strong>{s.label || s.client}</strong> {s.current && <StatusBadge tone="accent">This computer</StatusBadge>}
                  <div className="cloud-muted">Last used {when(s.lastUsedAt || s.createdAt)}</div>
                </div>
                {!s.current && <Button variant="secondary" onClick={() => revoke(s)}>Sign out</Button>}
              </li>
            ))}
          </ul>
        )}
      </Section>
    </>
  );
}

// ---- Security ----

export function CloudSecurityPage() {
  const [status, reload] = useCloudStatus();
  return (
    <Page width="narrow">
      <PageHeader title="Security" sub="Your cloud vault's passphrase and two-factor sign-in." actions={<CloudStatusBadge status={status} />} />
      {status && !status.signedIn ? (
        <EmptyState>Sign in to Vesk Cloud in Account first.</EmptyState>
      ) : status ? (
        <>
          <Passphrase status={status} onDone={reload} />
          <TwoFactor />
        </>
      ) : null}
    </Page>
  );
}

function Passphrase({ status, onDone }: { status: CloudStatus; onDone(): void }) {
  const [pass, setPass] = useState('');
  const [again, setAgain] = useState('');
  const [busy, run, error, setError] = useBusy();
  const setup = async () => {
    if (pass !== again) return setError('The two passphrases differ.');
    if ((await run(() => ops.CloudSetupEncryption!(pass))) !== undefined) {
      setPass('');
      setAgain('');
      onDone();
    }
  };
  const unlock = async () => {
    if ((await run(() => ops.CloudUnlock!(pass))) !== undefined) {
      setPass('');
      onDone();
    }
  };
  if (status.hasEncryption && status.unlocked)
    return (
      <Section title="Cloud vault">
        <Notice tone="success">The cloud vault is unlocked on this computer.</Notice>
      </Section>
    );
  if (status.hasEncryption)
    return (
      <Section title="Unlock the cloud vault" description="Your passphrase opens the keys of your synced projects on this computer.">
        <Form onSubmit={unlock}>
          <FormRow label="Passphrase" error={error}>
            <TextField width="medium" type="password" autoComplete="current-password" value={pass} onChange={(e) => setPass(e.target.value)} />
          </FormRow>
          <ButtonRow>
            <Button type="submit" variant="primary" disabled={busy || !pass}>{busy ? 'Unlocking…' : 'Unlock'}</Button>
          </ButtonRow>
        </Form>
      </Section>
    );
  return (
    <Section title="Set a passphrase" description="Everything you sync is encrypted on your computers with a key this passphrase protects. Vesk cannot recover it for you.">
      <Form onSubmit={setup}>
        <FormRow label="Passphrase">
          <TextField width="medium" type="password" autoComplete="new-password" value={pass} onChange={(e) => setPass(e.target.value)} />
        </FormRow>
        <FormRow label="Again" error={error}>
          <TextField width="medium" type="password" autoComplete="new-password" value={again} onChange={(e) => setAgain(e.target.value)} />
        </FormRow>
        <ButtonRow>
          <Button type="submit" variant="primary" disabled={busy || !pass}>{busy ? 'Setting up…' : 'Set passphrase'}</Button>
        </ButtonRow>
      </Form>
    </Section>
  );
}

function TwoFactor() {
  const [state, setState] = useState<CloudTOTPState | null>(null);
  const [enrol, setEnrol] = useState<CloudTOTPEnrolment | null>(null);
  const [codes, setCodes] = useState<string[]>([]);
  const [code, setCode] = useState('');
  const [busy, run, error] = useBusy();
  const load = useCallback(() => {
    ops.CloudTOTPStatus?.().then(setState, (e) => notify(errorText(e)));
  }, []);
  useEffect(load, [load]);

  if (!state) return null;
  if (!state.available) return <Section title="Two-factor sign-in"><Notice>Vesk Cloud does not offer two-factor sign-in right now.</Notice></Section>;

  const start = async () => {
    const e = await run(() => ops.CloudTOTPEnrol!());
    if (e) setEnrol(e);
  };
  const confirm = async () => {
    const c = await run(() => ops.CloudTOTPConfirm!(code));
    if (c) {
      setCodes(c);
      setEnrol(null);
      setCode('');
      load();
    }
  };
  const newCodes = async () => {
    const c = await run(() => ops.CloudTOTPRecoveryCodes!(code));
    if (c) {
      setCodes(c);
      setCode('');
      load();
    }
  };
  const disable = async () => {
    if ((await run(() => ops.CloudTOTPDisable!(code))) !== undefined) {
      setCode('');
      setCodes([]);
      load();
    }
  };

  return (
    <Section title="Two-factor sign-in" description="A code from an authenticator app after the e-mail link." actions={state.enrolled ? <StatusBadge tone="success">On</StatusBadge> : <StatusBadge>Off</StatusBadge>}>
      {codes.length > 0 && (
        <Notice tone="warning" title="Your recovery codes">
          Each works once in place of a code. Keep them somewhere safe; they are not shown again.
          <CodeBlock code={codes.join('\n')} label="Copy codes" />
        </Notice>
      )}
      {!state.enrolled && !enrol && (
        <ButtonRow>
          <Button variant="primary" disabled={busy} onClick={start}>Set up two-factor sign-in</Button>
        </ButtonRow>
      )}
      {enrol && (
        <>
          <p>Scan the code with your authenticator app, or add the key below by hand; then enter the code it shows.</p>
          <QRImage text={enrol.otpauthUri} />
          <Facts items={[['Key', <code key="k">{enrol.secret}</code>], ['Account', enrol.account], ['Digits', String(enrol.digits)]]} />
          <CodeBlock code={enrol.otpauthUri} label="Copy setup link" />
        </>
      )}
      {(enrol || state.enrolled) && (
        <Form onSubmit={enrol ? confirm : disable}>
          <FormRow label="Code" help={state.enrolled ? 'A code from your app, or a recovery code to turn it off.' : undefined} error={error}>
            <TextField width="short" autoComplete="one-time-code" value={code} onChange={(e) => setCode(e.target.value)} />
          </FormRow>
          <ButtonRow>
            {enrol ? (
              <Button type="submit" variant="primary" disabled={busy}>Turn on</Button>
            ) : (
              <>
                <Button onClick={newCodes} disabled={busy}>New recovery codes</Button>
                <Button type="submit" variant="danger" disabled={busy}>Turn off</Button>
              </>
            )}
          </ButtonRow>
        </Form>
      )}
    </Section>
  );
}

// The set-up link as a QR code, drawn from its modules (always dark on light, as scanners expect).
function QRImage({ text }: { text: string }) {
  const path = useMemo(() => {
    try {
      const qr = QRCode.create(text, { errorCorrectionLevel: 'M' });
      const n = qr.modules.size;
      let d = '';
      for (let y = 0; y < n; y++) for (let x = 0; x < n; x++) if (qr.modules.get(x, y)) d += `M${x + 4} ${y + 4}h1v1h-1z`;
      return { d, size: n + 8 };
    } catch {
      return null;
    }
  }, [text]);
  if (!path) return null;
  return (
    <svg className="cloud-qr" role="img" aria-label="QR code of the set-up link" viewBox={`0 0 ${path.size} ${path.size}`} width={path.size * 5} height={path.size * 5}>
      <rect width={path.size} height={path.size} className="cloud-qr-bg" />
      <path d={path.d} className="cloud-qr-fg" />
    </svg>
  );
}

// ---- Agent tokens ----

export function AgentTokensPage() {
  const [projects, setProjects] = useState<ProjectState[]>([]);
  useEffect(() => {
    ops.GetState?.().then((s) => setProjects(s ?? []), () => setProjects([]));
  }, []);
  const synced = projects.filter((p) => p.cloudSync && p.cloudProjectId);
  const [chosen, setProject] = useState('');
  const project = chosen || synced[0]?.id || '';
  const [tokens, setTokens] = useState<AgentTokenInfo[]>([]);
  const [name, setName] = useState('');
  const [days, setDays] = useState('30');
  const [made, setMade] = useState<AgentTokenBundle | null>(null);
  const [busy, run, error] = useBusy();

  const load = useCallback(() => {
    if (!project) return setTokens([]);
    ops.ListAgentTokens?.(project).then((t) => setTokens(t ?? []), (e) => notify(errorText(e)));
  }, [project]);
  useEffect(load, [load]);

  const create = async () => {
    const b = await run(() => ops.CreateAgentToken!(project, name, Number(days)));
    if (b) {
      setMade(b);
      setName('');
      load();
    }
  };
  const revoke = async (t: AgentTokenInfo) => {
    if (!(await confirmDialog({ title: `Revoke ${t.name}?`, body: 'Agents using this token lose access at once.', confirm: 'Revoke', danger: true }))) return;
    try {
      await ops.RevokeAgentToken!(t.id);
      load();
    } catch (e) {
      notify(errorText(e));
    }
  };

  return (
    <Page width="narrow">
      <PageHeader title="Agent tokens" sub="Let coding agents outside Vesk reach a synced project's boards." />
      {synced.length === 0 ? (
        <EmptyState>Turn on cloud sync for a project to make tokens for it.</EmptyState>
      ) : (
        <>
          <Section title="New token">
            <Form onSubmit={create}>
              <FormRow label="Project">
                <Select value={project} onChange={setProject} options={synced.map((p) => ({ value: p.id, label: p.name }))} />
              </FormRow>
              <FormRow label="Agent name" error={error}>
                <TextField width="medium" value={name} onChange={(e) => setName(e.target.value)} />
              </FormRow>
              <FormRow label="Expires after">
                <Select width="short" value={days} onChange={setDays} options={['7', '30', '90', '365'].map((d) => ({ value: d, label: `${d} days` }))} />
              </FormRow>
              <ButtonRow>
                <Button type="submit" variant="primary" disabled={busy}>Create token</Button>
              </ButtonRow>
            </Form>
          </Section>
          <Section title="Tokens">
            {tokens.length === 0 ? (
              <EmptyState>No tokens for this project yet.</EmptyState>
            ) : (
              <ul className="cloud-list">
                {tokens.map((t) => (
                  <li key={t.id}>
                    <div>
                      <strong>{t.name}</strong> <code>{t.prefix}…</code> {t.revokedAt && <StatusBadge tone="danger">Revoked</StatusBadge>}
                      <div className="cloud-muted">Expires {when(t.expiresAt)}{t.lastUsedAt ? `, last used ${when(t.lastUsedAt)}` : ''}</div>
                    </div>
                    {!t.revokedAt && <Button variant="secondary" onClick={() => revoke(t)}>Revoke</Button>}
                  </li>
                ))}
              </ul>
            )}
          </Section>
        </>
      )}
      <Dialog open={!!made} onClose={() => setMade(null)} title="Your agent token" footer={<Button variant="primary" onClick={() => setMade(null)}>Done</Button>}>
        <p>Give these lines to the agent's environment. The token is shown only now.</p>
        {made && <CodeBlock code={made.bundle} />}
      </Dialog>
    </Page>
  );
}

// ---- Storage ----

function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

// What letting a cloud project go on this computer (or deleting it) loses here, in words.
export function lossText(loss: CloudLocalLoss): string {
  const never: string[] = [];
  if (loss.connections) never.push(plural(loss.connections, 'saved database connection with its passwords', 'saved database connections with their passwords'));
  if (loss.localNotes) never.push(plural(loss.localNotes, 'local-only or sticky note', 'local-only or sticky notes'));
  const parts: string[] = [];
  if (never.length) parts.push(`These never sync and will be lost: ${never.join(', ')}.`);
  if (loss.unsynced) parts.push(`${plural(loss.unsynced, 'change has', 'changes have')} not reached the cloud yet and will be lost.`);
  if (!parts.length) parts.push('Everything in it is already in the cloud.');
  return parts.join(' ');
}

export function summaryText(s: SyncSummary): string {
  const parts = [`${s.pushed} sent`, `${s.pulled} received`, `${s.deleted} removed here`];
  if (s.projects) parts.push(plural(s.projects, 'project added', 'projects added'));
  if (s.removed) parts.push(plural(s.removed, 'project removed', 'projects removed'));
  return parts.join(', ');
}

function projectName(p: CloudStorageProject): string {
  return p.global ? 'Global' : p.name;
}

export function CloudStoragePage({ openPage }: { openPage?: (p: PageRef) => void }) {
  const [status] = useCloudStatus();
  const [info, setInfo] = useState<CloudStorageInfo | null>(null);
  const [summary, setSummary] = useState<SyncSummary | null>(null);
  const [busy, run, error, setError] = useBusy();
  const load = useCallback(() => {
    ops.CloudStorageInfo?.().then(setInfo, (e) => setError(errorText(e)));
  }, [setError]);
  useEffect(() => {
    load();
    const offs = ['vault:changed', 'vesk:cloud-status'].map((n) => on(n, load));
    return () => offs.forEach((off) => off());
  }, [load]);

  const syncNow = async () => {
    setSummary(null);
    const s = await run(() => ops.CloudSyncNow!());
    if (s) setSummary(s);
    load();
  };
  const keep = async (p: CloudStorageProject, on: boolean) => {
    if (!on) {
      const loss = await run(() => ops.CloudLocalLoss!(p.id));
      if (!loss) return;
      const ok = await confirmDialog(
        loss.global || !loss.projectId
          ? {
              title: `Stop keeping ${projectName(p)} in sync here?`,
              body: loss.global ? 'The Global project and everything in it stay on this computer; it just stops syncing.' : 'Nothing on this computer uses it.',
              confirm: 'Stop syncing',
            }
          : {
              title: `Let ${projectName(p)} go on this computer?`,
              body: `The project is removed from this computer and stays in Vesk Cloud; a manual sync brings it back if you keep it again. ${lossText(loss)}`,
              confirm: 'Let it go',
              danger: true,
            },
      );
      if (!ok) return;
    }
    await run(() => ops.CloudSetOnThisComputer!(p.id, on));
    load();
  };
  const remove = async (p: CloudStorageProject) => {
    const loss = await run(() => ops.CloudLocalLoss!(p.id));
    if (!loss) return;
    const here = loss.projectId
      ? loss.global
        ? ' The Global project stays on this computer, no longer synced.'
        : ` Its copy on this computer goes too. ${lossText(loss)}`
      : '';
    const ok = await confirmDialog({
      title: `Delete ${projectName(p)} from Vesk Cloud?`,
      body: `Its secrets, context files, notes and documents are removed from the cloud and from your other computers.${here}`,
      confirm: 'Delete from the cloud',
      danger: true,
    });
    if (!ok) return;
    await run(() => ops.CloudDeleteProject!(p.id));
    load();
  };

  const ready = !!info?.signedIn && !!info.unlocked;
  const projects = info?.projects ?? [];
  return (
    <Page width="narrow">
      <PageHeader
        title="Storage"
        sub="Your projects in Vesk Cloud and which of them this computer keeps."
        actions={
          <>
            <CloudStatusBadge status={status} />
            <Button variant="primary" onClick={syncNow} disabled={!ready || busy}>
              {busy ? 'Syncing…' : 'Sync now'}
            </Button>
          </>
        }
      />
      {info && !info.signedIn && <Notice tone="info" title="Not signed in">Sign in on the Account page to keep projects in Vesk Cloud.</Notice>}
      {info?.signedIn && !info.unlocked && (status && !status.hasEncryption ? (
        <Notice
          tone="info"
          title="Encryption is not set up yet"
          action={openPage && <Button size="small" onClick={() => openPage({ kind: 'settings', page: 'cloud-security' })}>Set a passphrase</Button>}
        >
          Choose a passphrase on the Security page. It encrypts your projects before they reach Vesk Cloud. Then come back here.
        </Notice>
      ) : (
        <Notice tone="warning" title="The cloud vault is locked">Unlock it with your passphrase on the Security page, then come back here.</Notice>
      ))}
      {info?.signedIn && info.unlocked && info.error && (
        <Notice tone="danger" title="The project list did not load">
          {info.error}. Check your connection and <Button variant="secondary" size="small" onClick={load}>try again</Button>
        </Notice>
      )}
      {error && <Notice tone="danger">{error}</Notice>}
      {summary && (
        <Notice tone={summary.failed ? 'danger' : summary.errors?.length ? 'warning' : 'success'} title={summary.failed ? 'Sync finished with failures' : 'Sync finished'}>
          {summaryText(summary)}.
          {summary.errors?.length ? (
            <ul className="cloud-problems">
              {summary.errors.map((e, i) => (
                <li key={i}>{e}</li>
              ))}
            </ul>
          ) : null}
        </Notice>
      )}
      {ready && !info?.error && (
        <Section title="Projects in the cloud" description="Turn a project on in its Settings page to sync it.">
          {projects.length === 0 ? (
            <EmptyState>No projects in Vesk Cloud yet. Turn on cloud sync in a project's Settings.</EmptyState>
          ) : (
            <ul className="cloud-list">
              {projects.map((p) => (
                <li key={p.id}>
                  <div>
                    <strong>{projectName(p)}</strong>{' '}
                    {p.excluded ? (
                      <StatusBadge tone="neutral">Let go here</StatusBadge>
                    ) : p.local && p.syncing ? (
                      <StatusBadge tone="success">Syncing</StatusBadge>
                    ) : p.local ? (
                      <StatusBadge tone="warning">Sync off</StatusBadge>
                    ) : (
                      <StatusBadge tone="neutral">Not on this computer</StatusBadge>
                    )}
                  </div>
                  <ButtonRow>
                    <Switch label="Keep on this computer" checked={!p.excluded && (p.syncing || !p.local)} disabled={busy} onChange={(on) => void keep(p, on)} />
                    {!p.global && (
                      <Button variant="secondary" size="small" disabled={busy} onClick={() => void remove(p)}>
                        Delete…
                      </Button>
                    )}
                  </ButtonRow>
                </li>
              ))}
            </ul>
          )}
        </Section>
      )}
    </Page>
  );
}

// ---- Key confirmation ----

export interface ConfirmKey {
  userId: string;
  email: string;
  project: string;
  fingerprint: string;
  pinnedFingerprint?: string;
}

// Shown by the frame's host for each ask, which mounts it afresh.
export function ConfirmKeyDialog({ ask, close: setAsk }: { ask: ConfirmKey; close(none: null): void }) {
  const [error, setError] = useState('');
  const keyFacts: [ReactNode, ReactNode][] = [['Key offered now', <code key="n">{ask.fingerprint}</code>]];
  if (ask.pinnedFingerprint) keyFacts.unshift(['Key you trusted', <code key="o">{ask.pinnedFingerprint}</code>]);
  const accept = async () => {
    try {
      await ops.ConfirmPinnedKey!(ask.email, ask.fingerprint);
      setAsk(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <Dialog open onClose={() => setAsk(null)} title="Confirm a new key" onSubmit={accept}
      footer={<><Button onClick={() => setAsk(null)}>Not now</Button><Button type="submit" variant="primary">Trust this key</Button></>}>
      <Fields>
        <p>
          {ask.email}'s encryption key {ask.pinnedFingerprint ? 'changed' : 'changed after you invited them'}. Before {ask.project} is shared with them,
          compare the fingerprint with them in person or on a call.
        </p>
        <Facts items={keyFacts} />
        {error && <Notice tone="danger">{error}</Notice>}
      </Fields>
    </Dialog>
  );
}

// ---- Terminal mirroring ----

function MirrorSection() {
  const [on, setOn] = useState<boolean | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    ops.GetMirrorEnabled?.().then((v) => setOn(!!v), () => setOn(null));
  }, []);
  if (on === null || !ops.SetMirrorEnabled) return null;
  const change = async (v: boolean) => {
    setError('');
    setOn(v);
    try {
      await ops.SetMirrorEnabled!(v);
    } catch (e) {
      setOn(!v);
      setError(errorText(e));
    }
  };
  return (
    <Section title="Terminal mirroring" description="Browsers you paired with this account can watch and type into this computer's terminal tabs. Everything they see is end-to-end encrypted.">
      <Switch label="Mirror terminal tabs to paired browsers" checked={on} onChange={(v) => void change(v)} />
      {error && <Notice tone="danger">{error}</Notice>}
    </Section>
  );
}

// ---- Browser pairing ----

export interface PairingRequest {
  id: string;
  client: string;
  label: string;
  createdAt: string;
  expiresAt: string;
  fingerprint: string;
}

// Shown by the frame's host for each ask, which mounts it afresh.
export function PairingDialog({ ask, close: setAsk }: { ask: PairingRequest; close(none: null): void }) {
  const [code, setCode] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const approve = async () => {
    if (!code.trim()) {
      setError('Enter the code shown in the browser.');
      return;
    }
    setBusy(true);
    try {
      await ops.ApprovePairing!(code);
      setAsk(null);
      notify('The browser is paired. It can now open your encrypted data and mirrored terminals.', { tone: 'success' });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog open onClose={() => setAsk(null)} title="Pair a browser?" onSubmit={approve}
      footer={<><Button onClick={() => setAsk(null)}>Not now</Button><Button type="submit" variant="primary" disabled={busy}>Pair browser</Button></>}>
      <Fields>
        <p>
          A browser signed in to your Vesk Cloud account asks for your vault key. Pair it only if you started this in your own browser just now:
          it can then read your synced secrets and mirrored terminal tabs.
        </p>
        <Facts items={[
          ['Browser', ask.client || ask.label || 'Unknown browser'],
          ['Asked', when(ask.createdAt)],
          ['Browser key', <code key="f">{ask.fingerprint}</code>],
        ]} />
        <FormRow label="Code shown in the browser" error={error}>
          <TextField width="medium" autoFocus autoComplete="off" value={code} onChange={(e) => setCode(e.target.value)} placeholder="ABCD EFGH" />
        </FormRow>
        <p className="cloud-muted">Check that the browser shows the same key fingerprint.</p>
      </Fields>
    </Dialog>
  );
}
