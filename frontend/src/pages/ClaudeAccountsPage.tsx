// Claude accounts: Claude Code's own (default) account and the ones added in Vesk, each with its
// login, usage and command; adding, editing, removing, logging in and out.
import { useCallback, useEffect, useState } from 'react';
import { errorText, ops, type ClaudeAccountStatus, type ClaudeUsageWindow } from '../api';
import { on } from '../bridge';
import { Button, CodeBlock, confirmDialog, Dialog, EmptyState, Fields, FormRow, Notice, Page, PageHeader, Section, StatusBadge, TextField } from '../kit';
import { notify } from '../notices';

const POLL_MS = 3000;
const POLL_FOR_MS = 10 * 60 * 1000;

// The command proposed for an alias: "Work Laptop!" -> "claude-work-laptop"; empty for a blank alias.
export function commandForAlias(alias: string): string {
  const slug = alias
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9._-]+/g, '-')
    .replace(/^-+|-+$/g, '');
  return alias.trim() ? 'claude-' + slug : '';
}

function capitalised(s: string): string {
  return s ? s[0].toUpperCase() + s.slice(1) : s;
}

// "in 2 hours" style is not wanted here: the time of a reset, or its day when a day or more away.
export function resetText(resetsAt: string, now = new Date()): string {
  const at = new Date(resetsAt);
  if (!resetsAt || isNaN(at.getTime())) return '';
  if (at.getTime() - now.getTime() < 24 * 3600 * 1000) return at.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  return at.toLocaleDateString(undefined, { weekday: 'short', day: 'numeric', month: 'short' });
}

export function agoText(unixSeconds: number, now = Date.now()): string {
  const s = Math.max(0, Math.round(now / 1000 - unixSeconds));
  if (s < 60) return 'just now';
  const m = Math.floor(s / 60);
  if (m < 60) return m === 1 ? '1 minute ago' : `${m} minutes ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return h === 1 ? '1 hour ago' : `${h} hours ago`;
  const d = Math.floor(h / 24);
  return d === 1 ? 'yesterday' : `${d} days ago`;
}

export function usageText(a: ClaudeAccountStatus, now = new Date()): string {
  const part = (label: string, w?: ClaudeUsageWindow) => {
    if (!w) return '';
    const reset = resetText(w.resetsAt, now);
    return `${label} ${w.percent}%` + (reset ? `, resets ${reset}` : '');
  };
  const parts = [part('5 hours', a.fiveHour), part('7 days', a.sevenDay)].filter(Boolean);
  if (!parts.length) return '';
  return parts.join(' · ') + (a.usageFetchedAt > 0 ? ` (seen ${agoText(a.usageFetchedAt, now.getTime())})` : '');
}

// The back end's words for a computer without Claude Code: no row can log in then.
export const CLAUDE_NOT_FOUND = 'Claude Code was not found on this computer';
export const CLAUDE_INSTALL = 'npm install -g @anthropic-ai/claude-code';
export const claudeMissing = (a: ClaudeAccountStatus) => a.error === CLAUDE_NOT_FOUND;

export function accountLine(a: ClaudeAccountStatus): string {
  if (claudeMissing(a)) return 'Claude Code is not installed, so this account cannot log in yet.';
  if (a.error) return a.error;
  if (!a.loggedIn) return 'Not logged in';
  return [a.email, capitalised(a.plan), a.org].filter(Boolean).join(' · ');
}

const accountName = (a: ClaudeAccountStatus) => (a.default ? 'Default' : a.alias);

// Logins being watched, by account id. They live outside the page, so a page that is drawn
// again (a pane split beside it) keeps watching; pages listen for the reload.
const polls = new Map<string, number>();
const reloaders = new Set<() => void>();

// Asks for the account every 3 seconds for up to 10 minutes and reloads the pages once it is
// logged in; a new request for the same account replaces the earlier one.
function watchLogin(id: string) {
  const old = polls.get(id);
  if (old !== undefined) window.clearInterval(old);
  const until = Date.now() + POLL_FOR_MS;
  const stop = () => {
    window.clearInterval(timer);
    if (polls.get(id) === timer) polls.delete(id);
  };
  const timer = window.setInterval(async () => {
    if (Date.now() > until) return stop();
    try {
      const s = await ops.ClaudeAccountStatusOf?.(id);
      if (s?.loggedIn) {
        stop();
        reloaders.forEach((reload) => reload());
      }
    } catch {
      // the next round asks again
    }
  }, POLL_MS);
  polls.set(id, timer);
}

export function ClaudeAccountsPage({ runCommand }: { runCommand?(command: string): void }) {
  const [accounts, setAccounts] = useState<ClaudeAccountStatus[] | null>(null);
  const [loadError, setLoadError] = useState('');
  const [editing, setEditing] = useState<ClaudeAccountStatus | 'new' | null>(null);

  const load = useCallback(async () => {
    if (!ops.ListClaudeAccounts) return;
    try {
      setAccounts((await ops.ListClaudeAccounts()) ?? []);
      setLoadError('');
    } catch (e) {
      setLoadError(errorText(e));
    }
  }, []);

  useEffect(() => {
    void load();
    const off = on('claude-accounts:changed', () => void load());
    const onFocus = () => void load();
    window.addEventListener('focus', onFocus);
    const reload = () => void load();
    reloaders.add(reload);
    return () => {
      off();
      window.removeEventListener('focus', onFocus);
      reloaders.delete(reload);
    };
  }, [load]);

  const logIn = async (a: ClaudeAccountStatus) => {
    try {
      const command = (await ops.ClaudeAccountLoginCommand?.(a.id)) ?? '';
      if (!command) return;
      runCommand?.(command);
      watchLogin(a.id);
    } catch (e) {
      notify(errorText(e));
    }
  };

  const act = async (fn: () => Promise<unknown> | undefined) => {
    try {
      await fn();
    } catch (e) {
      notify(errorText(e));
    }
    void load();
  };

  const logOut = async (a: ClaudeAccountStatus) => {
    const ok = await confirmDialog({
      title: `Log ${accountName(a)} out?`,
      body: a.default
        ? 'This logs Claude Code itself out. Run claude auth login, or Log in here, to come back.'
        : `Sessions started with ${a.command} will ask you to log in again.`,
      confirm: 'Log out',
    });
    if (ok) await act(() => ops.LogOutClaudeAccount?.(a.id));
  };

  const remove = async (a: ClaudeAccountStatus) => {
    const ok = await confirmDialog({
      title: `Remove ${a.alias}?`,
      body: `Vesk logs it out and removes the ${a.command} command. Settings, memory and session history stay with the default account.`,
      confirm: 'Remove',
      danger: true,
    });
    if (ok) await act(() => ops.RemoveClaudeAccount?.(a.id));
  };

  const added = (accounts ?? []).filter((a) => !a.default);

  return (
    <Page>
      <PageHeader
        title="Claude Code"
        sub={
          <>
            Run more than one Claude subscription on this computer. <code>claude</code> stays the default account; each account you add gets
            its own command. Every account shares the settings, memory, skills, MCP servers and session history; only the login differs.
          </>
        }
      />
      <Section
        title="Accounts"
        actions={
          ops.AddClaudeAccount && (
            <Button variant="primary" onClick={() => setEditing('new')}>
              Add account
            </Button>
          )
        }
      >
        {loadError ? (
          <Notice tone="danger">{loadError}</Notice>
        ) : !accounts ? (
          <p className="muted">Checking your Claude logins…</p>
        ) : (
          <>
            {accounts.some(claudeMissing) && (
              <div data-claude-missing>
                <Notice tone="info" title="Claude Code is not installed">
                  These accounts need Claude Code on this computer. Install it with npm (Node.js 18 or newer), then come back: this page checks again
                  when the window gets the focus.
                </Notice>
                <CodeBlock code={CLAUDE_INSTALL} />
              </div>
            )}
          <ul className="plain claude-accounts">
            {accounts.map((a) => {
              const usage = a.loggedIn ? usageText(a) : '';
              const missing = !a.default && !a.commandInstalled;
              const state = claudeMissing(a) ? 'not-installed' : a.error ? 'failed' : a.loggedIn ? 'logged-in' : 'logged-out';
              return (
                <li key={a.id || 'default'} className="claude-account" data-account={a.id || 'default'} data-state={state}>
                  <div className="claude-account-text">
                    <div className="claude-account-head">
                      <strong>{accountName(a)}</strong> <code>{a.command}</code>
                      {missing && <StatusBadge tone="warning">command missing</StatusBadge>}
                      {claudeMissing(a) ? (
                        <StatusBadge tone="warning">Not installed</StatusBadge>
                      ) : a.error ? (
                        <StatusBadge tone="danger">Failed</StatusBadge>
                      ) : (
                        <StatusBadge tone={a.loggedIn ? 'success' : 'neutral'}>{a.loggedIn ? 'Logged in' : 'Not logged in'}</StatusBadge>
                      )}
                    </div>
                    <div className={a.error && !claudeMissing(a) ? 'claude-account-line failed' : 'claude-account-line muted'}>{accountLine(a)}</div>
                    {usage && <div className="claude-account-line muted">{usage}</div>}
                  </div>
                  <div className="claude-account-actions">
                    {missing && (
                      <Button size="small" onClick={() => void act(() => ops.ReinstallClaudeAccountCommand?.(a.id))}>
                        Put command back
                      </Button>
                    )}
                    {a.loggedIn ? (
                      <Button size="small" onClick={() => void logOut(a)}>
                        Log out
                      </Button>
                    ) : claudeMissing(a) ? null : (
                      <Button size="small" onClick={() => void logIn(a)}>
                        Log in
                      </Button>
                    )}
                    {!a.default && (
                      <>
                        <Button size="small" onClick={() => setEditing(a)}>
                          Edit
                        </Button>
                        <Button size="small" variant="danger" onClick={() => void remove(a)}>
                          Remove
                        </Button>
                      </>
                    )}
                  </div>
                </li>
              );
            })}
          </ul>
          </>
        )}
      </Section>
      {accounts &&
        (added.length ? (
          <Section title="Working with accounts">
            <p className="muted">
              Right-click a tab running Claude and pick Continue on another account to move the conversation, while Claude is waiting for you. Saving a
              Claude Doc runs on the account that made it.
            </p>
            <p className="muted">Usage is what Claude Code last saw for an account, so it moves while a session runs on it.</p>
          </Section>
        ) : (
          <EmptyState>Add an account to run it with a command of its own, beside claude.</EmptyState>
        ))}
      {editing && (
        <AccountDialog
          account={editing === 'new' ? null : editing}
          close={() => setEditing(null)}
          saved={(id, command) => {
            setEditing(null);
            void load();
            if (command) {
              runCommand?.(command + ' auth login');
              watchLogin(id);
            }
          }}
        />
      )}
    </Page>
  );
}

// The add and edit dialog. A new account's command follows its alias until edited by hand.
function AccountDialog({ account, close, saved }: {
  account: ClaudeAccountStatus | null;
  close(): void;
  saved(id: string, loginCommand: string): void;
}) {
  const [alias, setAlias] = useState(account?.alias ?? '');
  const [command, setCommand] = useState(account?.command ?? '');
  const [byHand, setByHand] = useState(!!account);
  const [errors, setErrors] = useState<{ alias?: string; command?: string }>({});
  const [busy, setBusy] = useState(false);

  const submit = async () => {
    if (busy) return;
    setBusy(true);
    setErrors({});
    try {
      if (account) {
        await ops.UpdateClaudeAccount?.(account.id, alias, command);
        saved(account.id, '');
      } else {
        const made = await ops.AddClaudeAccount?.(alias, command);
        if (made) saved(made.id, made.command);
      }
    } catch (e) {
      const text = errorText(e);
      setErrors(/^(an alias|there is already an account)/.test(text) ? { alias: text } : { command: text });
      setBusy(false);
    }
  };

  return (
    <Dialog
      open
      onClose={close}
      title={account ? `Edit ${account.alias}` : 'Add a Claude account'}
      onSubmit={() => void submit()}
      footer={
        <>
          <Button onClick={close}>Cancel</Button>
          <Button type="submit" variant="primary" disabled={busy}>
            {account ? 'Save' : 'Add and log in'}
          </Button>
        </>
      }
    >
      <Fields layout="stacked">
        <FormRow label="Alias" help="What Vesk calls this account, on its tabs and here." error={errors.alias}>
          <TextField
            autoFocus
            width="full"
            placeholder="second"
            value={alias}
            onChange={(e) => {
              setAlias(e.target.value);
              if (!byHand) setCommand(commandForAlias(e.target.value));
            }}
          />
        </FormRow>
        <FormRow label="Command" help="What you type to start Claude on this account. It works in any terminal." error={errors.command}>
          <TextField
            width="full"
            value={command}
            onChange={(e) => {
              setByHand(true);
              setCommand(e.target.value);
            }}
          />
        </FormRow>
      </Fields>
      {!account && <p className="muted">Next, a tab opens with Claude Code's login. Log in there with the other account.</p>}
    </Dialog>
  );
}
