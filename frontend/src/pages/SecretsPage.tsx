// The secrets page of a project: its own and the Global project's secrets with masked values,
// revealing and copying, adding and editing, hiding from agents, exposure warnings and recent use,
// with a side panel for the selected secret.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { errorText, ops, type HostingSecretUse, type ProjectState, type SecretActivityEntry, type SecretMeta } from '../api';
import { on } from '../bridge';
import {
  Button,
  ButtonRow,
  confirmDialog,
  EmptyState,
  Facts,
  Fields,
  FormDialog,
  FormRow,
  IconButton,
  Notice,
  Page,
  PageHeader,
  StatusBadge,
  Switch,
  TabPanel,
  Tabs,
  TextField,
} from '../kit';
import { notify } from '../notices';
import { usePageEnv } from '../pageEnv';
import { getSecretsSideWidth, setSecretsSideWidth } from '../prefs';
import { toBase64 } from '../terminal/termlogic';
import { sessionName } from '../workspace';
import { useSubmit } from '../useSubmit';
import { linkedVariablesText } from './hostingLogic';
import { CheckIcon, CopyIcon, EyeIcon, EyeOffIcon, RunIcon } from './icons';
import { countsLine, entryText, entryWho, filterSecrets, lastUseText, recentUse, relativeTime, usedToday } from './secretsLogic';
import './SecretsPage.css';

type View = 'own' | 'global' | 'today';

const RELOAD_MS = 20_000;
const REVEAL_MS = 10_000;
const COPIED_MS = 1_600;
const CLEAR_AFTER_S = 30;
const SIDE_DEFAULT = 340;
const SIDE_MIN = 280;
const LIST_MIN = 320;

// Typed into the session: the command and the cursor moved back between the quotes.
export const EXEC_TYPED = "vesk exec ''\x1b[D";

export function SecretsPage({ project }: { project: ProjectState }) {
  const env = usePageEnv();
  const globalProject = env.projects.find((p) => p.global);
  const globalId = globalProject && !project.global ? globalProject.id : null;
  const projectName = useCallback((id: string) => env.projects.find((p) => p.id === id)?.name, [env.projects]);
  const ownerName = (id: string) => (id === globalProject?.id ? 'Global' : (projectName(id) ?? ''));

  const [own, setOwn] = useState<SecretMeta[] | null>(null);
  const [shared, setShared] = useState<SecretMeta[]>([]);
  const [activity, setActivity] = useState<SecretActivityEntry[]>([]);
  const [loadError, setLoadError] = useState('');
  const [vaultProblem, setVaultProblem] = useState('');
  const [view, setView] = useState<View>('own');
  const [filter, setFilter] = useState('');
  const [selected, setSelected] = useState<string | null>(null);
  const [revealed, setRevealed] = useState<Record<string, string>>({});
  const [copied, setCopied] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ secret?: SecretMeta; project: string } | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  const load = useCallback(async () => {
    if (!ops.ListSecrets) return;
    try {
      const [mine, theirs, act, actGlobal] = await Promise.all([
        ops.ListSecrets(project.id),
        globalId ? ops.ListSecrets(globalId) : Promise.resolve([]),
        ops.SecretActivity?.(project.id),
        globalId ? ops.SecretActivity?.(globalId) : Promise.resolve([]),
      ]);
      setOwn(mine ?? []);
      setShared(theirs ?? []);
      setActivity([...(act ?? []), ...(actGlobal ?? [])]);
      setLoadError('');
      setVaultProblem('');
    } catch (e) {
      setLoadError(errorText(e));
      setOwn((o) => o ?? []);
      // a vault that did not open says what is missing on this system
      const problem = (await ops.VaultProblem?.().catch(() => '')) ?? '';
      setVaultProblem(problem);
    }
    setNow(Date.now());
  }, [project.id, globalId]);

  useEffect(() => {
    void load();
    const tick = setInterval(() => void load(), RELOAD_MS);
    const onFocus = () => void load();
    window.addEventListener('focus', onFocus);
    const offs = [on('vault:changed', () => void load()), on('secrets:exposed', () => void load())];
    return () => {
      clearInterval(tick);
      window.removeEventListener('focus', onFocus);
      offs.forEach((off) => off());
    };
  }, [load]);

  useEffect(() => {
    const all = timers.current;
    return () => all.forEach((t) => clearTimeout(t));
  }, []);

  const all = useMemo(() => [...(own ?? []), ...shared], [own, shared]);
  const today = useMemo(() => usedToday(all, now), [all, now]);
  const views: { value: View; label: string; list: SecretMeta[] }[] = [
    { value: 'own', label: project.global ? 'Global' : project.name, list: own ?? [] },
    ...(globalId ? [{ value: 'global' as View, label: 'Global', list: shared }] : []),
    { value: 'today', label: 'Used today', list: today },
  ];
  const current = views.find((v) => v.value === view) ?? views[0];
  const shown = filterSecrets(current.list, filter);
  const selectedSecret = all.find((s) => s.id === selected) ?? null;

  const hide = (id: string) => {
    clearTimeout(timers.current.get(id));
    timers.current.delete(id);
    setRevealed((r) => {
      const next = { ...r };
      delete next[id];
      return next;
    });
  };

  const toggleReveal = async (s: SecretMeta) => {
    if (revealed[s.id] !== undefined) return hide(s.id);
    try {
      const value = (await ops.RevealSecret?.(s.id)) ?? '';
      setRevealed((r) => ({ ...r, [s.id]: value }));
      clearTimeout(timers.current.get(s.id));
      timers.current.set(s.id, setTimeout(() => hide(s.id), REVEAL_MS));
      void load();
    } catch (e) {
      notify(errorText(e));
    }
  };

  const copy = async (s: SecretMeta) => {
    try {
      const value = (await ops.RevealSecret?.(s.id)) ?? '';
      await ops.CopyText?.(value, CLEAR_AFTER_S);
      setCopied(s.id);
      setTimeout(() => setCopied((c) => (c === s.id ? null : c)), COPIED_MS);
      void load();
    } catch (e) {
      notify(errorText(e));
    }
  };

  const typeRun = async () => {
    const id = env.activeSession;
    if (!id) return;
    env.showSession(id);
    try {
      await ops.WriteTerminal?.(id, toBase64(EXEC_TYPED));
    } catch (e) {
      notify(errorText(e));
    }
  };

  const run = async (p: Promise<unknown> | undefined) => {
    try {
      await p;
    } catch (e) {
      notify(errorText(e));
    }
    void load();
  };

  const remove = async (s: SecretMeta) => {
    const owner = env.projects.find((p) => p.id === s.projectId);
    const links = (await ops.HostingLinksTo?.(s.projectId, s.key).catch(() => null)) ?? [];
    const ok = await confirmDialog({
      title: `Delete ${s.key}?`,
      body:
        "This can't be undone." +
        (links.length
          ? ` Linked to hosting: ${linkedVariablesText(links)}. They keep the value they have until another secret is linked or they are unlinked.`
          : '') +
        (owner?.cloudSync ? ' It will also be removed from your other devices.' : ''),
      confirm: 'Delete',
      danger: true,
    });
    if (!ok) return;
    await run(ops.DeleteSecret?.(s.id));
    if (selected === s.id) setSelected(null);
  };

  const move = (step: 1 | -1) => {
    if (!shown.length) return;
    const i = shown.findIndex((s) => s.id === selected);
    const j = i < 0 ? (step > 0 ? 0 : shown.length - 1) : Math.min(shown.length - 1, Math.max(0, i + step));
    setSelected(shown[j].id);
    requestAnimationFrame(() => document.querySelector<HTMLElement>(`[data-secret-row="${shown[j].id}"] .secret-key-button`)?.focus());
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === 'Escape' && selected && !e.defaultPrevented) {
      e.preventDefault();
      setSelected(null);
    }
  };

  const newSecret = () => setEditing({ project: view === 'global' && globalId ? globalId : project.id });

  const runTitle = (s: SecretMeta) =>
    s.disabled
      ? 'Hidden from agents, so vesk exec does not have it'
      : env.activeSession
        ? 'Start a vesk exec run in the active session'
        : 'Open a session to run a command with it';

  const empty = () => {
    if (vaultProblem) return null; // the notice above says why
    if (current.list.length && !shown.length) return <EmptyState>No secret matches that.</EmptyState>;
    if (view === 'today') return <EmptyState>Nothing used a secret today on this computer.</EmptyState>;
    if (view === 'global') return <EmptyState>Global has no secrets yet. They are shared with every project.</EmptyState>;
    return (
      <EmptyState
        title="No secrets yet"
        action={
          <Button variant="primary" onClick={newSecret} disabled={!!vaultProblem}>
            New secret
          </Button>
        }
      >
        Keep API keys, tokens and credentials here. Agents use them through vesk exec, which hands them to a command without showing the values.
      </EmptyState>
    );
  };

  return (
    <Page width="wide" className="secrets-page">
      <div onKeyDown={onKeyDown}>
        <PageHeader
          title="Secrets"
          sub={countsLine({
            loaded: own !== null,
            isGlobal: project.global,
            projectName: project.name,
            own: own?.length ?? 0,
            global: globalId ? shared.length : null,
            cloud: project.cloudSync,
          })}
          actions={
            <Button variant="primary" onClick={newSecret} disabled={!!vaultProblem} title={vaultProblem ? 'The vault is not open' : undefined}>
              New secret
            </Button>
          }
        />
        {vaultProblem ? (
          <Notice tone="danger" title="The vault is not open">
            {vaultProblem}
          </Notice>
        ) : (
          loadError && <Notice tone="danger">{loadError}</Notice>
        )}
        <SplitWithPanel
          panel={
            selectedSecret && (
              <SecretSide
                secret={selectedSecret}
                owner={ownerName(selectedSecret.projectId)}
                ownerProject={env.projects.find((p) => p.id === selectedSecret.projectId)}
                revealed={revealed[selectedSecret.id]}
                copied={copied === selectedSecret.id}
                activity={activity}
                now={now}
                sessionName={(id) => {
                  const s = env.sessions.find((x) => x.id === id);
                  return s ? sessionName(s) : undefined;
                }}
                projectName={ownerName}
                close={() => setSelected(null)}
                reveal={() => void toggleReveal(selectedSecret)}
                copy={() => void copy(selectedSecret)}
                edit={() => setEditing({ secret: selectedSecret, project: selectedSecret.projectId })}
                setDisabled={(d) => void run(ops.SetSecretDisabled?.(selectedSecret.id, d))}
                remove={() => void remove(selectedSecret)}
                markExposed={() => void run(ops.MarkSecretExposed?.(selectedSecret.id, ''))}
                dismiss={() => void run(ops.DismissSecretExposure?.(selectedSecret.id))}
              />
            )
          }
        >
          <div className="secrets-toolbar">
            <TextField
              width="medium"
              type="search"
              aria-label="Filter by name or note"
              placeholder="Filter by name or note"
              value={filter}
              onChange={(e) => setFilter(e.target.value)}
            />
          </div>
          <Tabs
            label="Which secrets"
            value={current.value}
            onChange={(v) => setView(v as View)}
            tabs={views.map((v) => ({
              value: v.value,
              label: (
                <>
                  {v.label} <span className="secrets-count">{v.list.length}</span>
                </>
              ),
            }))}
          >
            {views.map((v) => (
              <TabPanel key={v.value} value={v.value}>
                {v.value === current.value &&
                  (shown.length === 0 ? (
                    own !== null && empty()
                  ) : (
                    <table className="secrets-table" onKeyDown={(e) => {
                      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
                        e.preventDefault();
                        move(e.key === 'ArrowDown' ? 1 : -1);
                      }
                    }}>
                      <colgroup>
                        <col className="col-dot" />
                        <col className="col-name" />
                        <col className="col-value" />
                        <col className="col-used" />
                        <col className="col-tools" />
                      </colgroup>
                      <thead>
                        <tr>
                          <th className="col-name" colSpan={2}>
                            Name
                          </th>
                          <th className="col-value">Value</th>
                          <th className="col-used">Last used</th>
                          <th className="col-tools">
                            <span className="kit-visually-hidden">Tools</span>
                          </th>
                        </tr>
                      </thead>
                      <tbody>
                        {shown.map((s) => (
                          <tr
                            key={s.id}
                            data-secret-row={s.id}
                            className={s.id === selected ? 'selected' : undefined}
                            onClick={() => setSelected(s.id)}
                          >
                            <td className="col-dot">
                              <AgentDot on={!s.disabled} />
                            </td>
                            <td className="col-name">
                              <div className="secret-key-line">
                                <button className="secret-key-button" title={s.key} aria-pressed={s.id === selected} onClick={() => setSelected(s.id)}>
                                  {s.key}
                                </button>
                                {s.exposure && (
                                  <StatusBadge tone="danger" title={s.exposure.how}>
                                    exposed
                                  </StatusBadge>
                                )}
                              </div>
                              {(view === 'today' || s.description) && (
                                <div className="secret-description" title={s.description || undefined}>
                                  {view === 'today' ? `${ownerName(s.projectId)} · ` : ''}
                                  {s.description}
                                </div>
                              )}
                            </td>
                            <td className="col-value">
                              <SecretValue preview={s.preview} revealed={revealed[s.id]} />
                            </td>
                            <td className="col-used muted">{lastUseText(s, now)}</td>
                            <td className="col-tools" onClick={(e) => e.stopPropagation()}>
                              <IconButton label={copied === s.id ? 'Copied' : 'Copy the value (clears in 30 seconds)'} onClick={() => void copy(s)}>
                                {copied === s.id ? <CheckIcon /> : <CopyIcon />}
                              </IconButton>
                              <IconButton label={revealed[s.id] !== undefined ? 'Hide' : 'Reveal for 10 seconds'} onClick={() => void toggleReveal(s)}>
                                {revealed[s.id] !== undefined ? <EyeOffIcon /> : <EyeIcon />}
                              </IconButton>
                              <IconButton label={runTitle(s)} disabled={s.disabled || !env.activeSession} onClick={() => void typeRun()}>
                                <RunIcon />
                              </IconButton>
                            </td>
                          </tr>
                        ))}
                      </tbody>
                    </table>
                  ))}
              </TabPanel>
            ))}
          </Tabs>
        </SplitWithPanel>
      </div>
      {editing && (
        <SecretEditor
          project={editing.project}
          secret={editing.secret}
          close={() => setEditing(null)}
          save={async (key, value, description) => {
            await ops.PutSecret?.(editing.project, key, value, description);
            await load();
            if (!editing.secret) {
              setView(editing.project === project.id ? 'own' : 'global');
              const listed = await ops.ListSecrets?.(editing.project);
              const made = listed?.find((x) => x.key === key);
              if (made) setSelected(made.id);
            }
          }}
        />
      )}
    </Page>
  );
}

function AgentDot({ on }: { on: boolean }) {
  const label = on ? 'Agents can use it through vesk exec' : 'Hidden from agents';
  return <span className={`agent-dot${on ? ' on' : ''}`} role="img" aria-label={label} title={label} />;
}

function SecretValue({ preview, revealed }: { preview: string; revealed?: string }) {
  if (revealed !== undefined) return <code className="secret-value revealed">{revealed}</code>;
  return <code className="secret-value">{preview || '••••'}</code>;
}

// The list with the side panel beside it, or over it when the page is too narrow for both.
function SplitWithPanel({ children, panel }: { children: React.ReactNode; panel: React.ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const [boxWidth, setBoxWidth] = useState(0);
  const [width, setWidth] = useState(() => getSecretsSideWidth() ?? SIDE_DEFAULT);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setBoxWidth(el.clientWidth));
    ro.observe(el);
    setBoxWidth(el.clientWidth);
    return () => ro.disconnect();
  }, []);
  const beside = boxWidth >= SIDE_MIN + LIST_MIN;
  const shownWidth = beside ? Math.max(SIDE_MIN, Math.min(width, boxWidth - LIST_MIN)) : undefined;
  const drag = (e: React.PointerEvent) => {
    e.preventDefault();
    const startX = e.clientX;
    const start = shownWidth ?? width;
    const moveTo = (ev: PointerEvent) => {
      const w = Math.max(SIDE_MIN, Math.min(start - (ev.clientX - startX), boxWidth - LIST_MIN));
      setWidth(w);
      setSecretsSideWidth(w);
    };
    const up = () => {
      window.removeEventListener('pointermove', moveTo);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', moveTo);
    window.addEventListener('pointerup', up);
  };
  return (
    <div ref={box} className={`secrets-split${panel ? ' with-panel' : ''}${beside ? '' : ' over'}`}>
      <div className="secrets-list">{children}</div>
      {panel && (
        <aside className="secrets-side" aria-label="Secret" style={shownWidth ? { width: shownWidth } : undefined}>
          {beside && <div className="secrets-side-edge" onPointerDown={drag} aria-hidden />}
          {panel}
        </aside>
      )}
    </div>
  );
}

function SecretSide(p: {
  secret: SecretMeta;
  owner: string;
  ownerProject?: ProjectState;
  revealed?: string;
  copied: boolean;
  activity: SecretActivityEntry[];
  now: number;
  sessionName(id: string): string | undefined;
  projectName(id: string): string;
  close(): void;
  reveal(): void;
  copy(): void;
  edit(): void;
  setDisabled(d: boolean): void;
  remove(): void;
  markExposed(): void;
  dismiss(): void;
}) {
  const s = p.secret;
  const x = s.exposure;
  const recent = recentUse(s, p.activity);
  const changed = s.updatedAt ? new Date(s.updatedAt * 1000).toLocaleString() : '';
  return (
    <div className="secret-side-body">
      <div className="secret-side-head">
        <div>
          <div className="muted secret-side-label">Secret</div>
          <h2 className="secret-side-key">{s.key}</h2>
        </div>
        <IconButton label="Close (esc)" onClick={p.close}>
          ×
        </IconButton>
      </div>

      {x && (
        <Notice tone="danger" title={`Exposed ${relativeTime(x.at, p.now)}${x.count > 1 ? `, ${x.count} times` : ''}`}>
          <p className="secret-exposure-how">{x.how}</p>
          <p>
            {x.rotated
              ? 'Its value has changed since. Dismiss this once the old value is revoked where it was issued.'
              : 'Rotate it: issue a new value where it was created, revoke the old one there, and save the new value here.'}
          </p>
          <ButtonRow>
            {!x.rotated && (
              <Button size="small" variant="primary" onClick={p.edit}>
                New value
              </Button>
            )}
            <Button size="small" title="Take the warning off: the secret was rotated, or it was never a problem" onClick={p.dismiss}>
              Dismiss
            </Button>
          </ButtonRow>
        </Notice>
      )}

      <h3 className="secret-side-title">Value</h3>
      <div className="secret-side-value">
        <SecretValue preview={s.preview} revealed={p.revealed} />
        <IconButton label={p.revealed !== undefined ? 'Hide' : 'Reveal for 10 seconds'} onClick={p.reveal}>
          {p.revealed !== undefined ? <EyeOffIcon /> : <EyeIcon />}
        </IconButton>
        <IconButton label={p.copied ? 'Copied' : 'Copy the value'} onClick={p.copy}>
          {p.copied ? <CheckIcon /> : <CopyIcon />}
        </IconButton>
      </div>
      <p className="muted secret-side-note">Copies clear from the clipboard after 30 seconds.</p>

      <Switch label="Agents can use it through vesk exec" checked={!s.disabled} onChange={(on) => p.setDisabled(!on)} />

      <Facts
        items={[
          ['Scope', p.ownerProject?.global ? 'Global, shared with every project' : p.owner],
          ['Note', s.description || 'None'],
          ...(changed ? [['Changed', changed] as [string, string]] : []),
          ['Stored', p.ownerProject?.cloudSync ? 'Encrypted, synced with Vesk Cloud' : 'Encrypted on this computer'],
        ]}
      />

      <ButtonRow className="secret-side-actions">
        <Button size="small" onClick={p.edit}>
          Edit
        </Button>
        <Button size="small" onClick={() => p.setDisabled(!s.disabled)}>
          {s.disabled ? 'Let agents use it' : 'Hide from agents'}
        </Button>
        <Button size="small" onClick={p.remove}>
          Delete
        </Button>
        {!x && (
          <Button
            size="small"
            title="Its value got out (an agent said so, you pasted it somewhere): warn about it until it is rotated"
            onClick={p.markExposed}
          >
            Mark as exposed
          </Button>
        )}
      </ButtonRow>

      <h3 className="secret-side-title">Recent use</h3>
      {recent.length === 0 ? (
        <p className="muted">Nothing on this computer has used it yet.</p>
      ) : (
        <ul className="secret-uses">
          {recent.map((e) => (
            <li key={e.id}>
              <div className={e.kind === 'exec' ? 'secret-use-what code' : 'secret-use-what'}>{entryText(e, s.key)}</div>
              <div className="muted secret-use-who">
                {relativeTime(e.at, p.now)} · {entryWho(e, s.projectId, p.sessionName, p.projectName)}
              </div>
            </li>
          ))}
        </ul>
      )}
      {recent.some((e) => e.kind === 'exec') && (
        <p className="muted secret-side-note">
          A vesk exec run gets every secret of its project and of Global, so a run shows here even when it did not need this one. Runs that name the key
          are marked.
        </p>
      )}
    </div>
  );
}

function SecretEditor({ project, secret, close, save }: {
  project: string;
  secret?: SecretMeta;
  close(): void;
  save(key: string, value: string, description: string): Promise<void>;
}) {
  const [key, setKey] = useState(secret?.key ?? '');
  const [value, setValue] = useState('');
  const [description, setDescription] = useState(secret?.description ?? '');
  const { run, busy, error, setError } = useSubmit();
  const links = useHostingLinks(project, key.trim());
  const restarts = links.length > 0 && value !== '';
  const submit = () => {
    const k = key.trim();
    if (!k) return setError('Key is required.');
    if (!secret && value === '') return setError('Value is required.');
    void run(async () => {
      await save(k, value, description.trim());
      close();
    });
  };
  return (
    <FormDialog
      onClose={close}
      title={secret ? 'Edit secret' : 'New secret'}
      onSubmit={submit}
      submit={restarts ? `Save and restart ${new Set(links.map((l) => l.app)).size === 1 ? 'its app' : 'their apps'}` : secret ? 'Save' : 'Add secret'}
      busy={busy}
      error={error}
    >
      <Fields layout="stacked">
        <FormRow label="Key" help="The environment variable vesk exec sets, such as STRIPE_SECRET_KEY.">
          <TextField width="full" value={key} placeholder="API_KEY" disabled={!!secret} autoFocus={!secret} onChange={(e) => setKey(e.target.value)} />
        </FormRow>
        <FormRow label={secret ? 'Value (leave empty to keep the current one)' : 'Value'}>
          <TextField width="full" type="password" autoComplete="off" value={value} autoFocus={!!secret} onChange={(e) => setValue(e.target.value)} />
        </FormRow>
        <FormRow label="Description">
          <TextField width="full" value={description} placeholder="What is this for?" onChange={(e) => setDescription(e.target.value)} />
        </FormRow>
      </Fields>
      {restarts && (
        <Notice tone="info">
          Linked to hosting: {linkedVariablesText(links)}. The new value is sealed for them, and each app restarts with it.
        </Notice>
      )}
    </FormDialog>
  );
}

// The hosting variables linked to a key, looked up while it is typed (none without hosting).
function useHostingLinks(project: string, key: string): HostingSecretUse[] {
  const [links, setLinks] = useState<HostingSecretUse[]>([]);
  useEffect(() => {
    let live = true;
    if (!key || !ops.HostingLinksTo) {
      setLinks([]);
      return;
    }
    ops.HostingLinksTo(project, key).then(
      (l) => live && setLinks(l ?? []),
      () => live && setLinks([]),
    );
    return () => {
      live = false;
    };
  }, [project, key]);
  return links;
}
