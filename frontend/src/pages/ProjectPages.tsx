// The pages of a project that the page can fill today: home, worktrees and settings.
import { useEffect, useState } from 'react';
import { errorText, ops, type CloudSharedProject, type ProjectState, type RepoState, type Worktree } from '../api';
import {
  Button,
  ButtonRow,
  Checkbox,
  confirmDialog,
  Dialog,
  EmptyState,
  Fields,
  Form,
  FormChoices,
  FormRow,
  Notice,
  Page,
  PageHeader,
  Section,
  StatusBadge,
  Switch,
  TextArea,
  TextField,
  type Tone,
} from '../kit';
import { notify } from '../notices';
import { getFlag, setFlag } from '../prefs';

// Runs a bound call; its failure shows unchanged. Answers whether it succeeded.
export async function attempt(p: Promise<unknown> | undefined): Promise<boolean> {
  if (!p) return false;
  try {
    await p;
    return true;
  } catch (e) {
    notify(errorText(e));
    return false;
  }
}

export function ProgressBars({ bars }: { bars?: Worktree['progress'] }) {
  if (!bars?.length) return null;
  return (
    <div className="progress-list">
      {bars.map((b, i) => (
        <div key={i} className={`progress ${b.state}${b.stalled ? ' stalled' : ''}`} title={b.label}>
          <span className="progress-label">
            {b.label}
            {b.total ? ` (${b.step ?? 0}/${b.total})` : ''}
          </span>
          <span
            className="progress-track"
            role="progressbar"
            aria-label={b.label}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={b.percent >= 0 ? Math.round(b.percent) : undefined}
          >
            <span className="progress-fill" style={{ width: `${b.percent >= 0 ? b.percent : 100}%` }} data-indeterminate={b.percent < 0} />
          </span>
        </div>
      ))}
    </div>
  );
}

function worktreeStatus(w: Worktree): [string, Tone][] {
  if (w.prunable) return [['folder missing', 'danger']];
  const out: [string, Tone][] = [];
  if (w.dirty || w.untracked) out.push([`${w.dirty + w.untracked} changed`, 'warning']);
  if (w.added || w.deleted) out.push([`+${w.added} -${w.deleted}`, 'neutral']);
  if (w.ahead) out.push([`↑${w.ahead}`, 'info']);
  if (w.behind) out.push([`↓${w.behind}`, 'info']);
  if (!w.isMain && w.base) {
    if (w.merged) out.push([`merged into ${w.base}`, 'success']);
    else if (w.aheadOfBase || w.behindBase) out.push([`${w.aheadOfBase} ahead, ${w.behindBase} behind ${w.base}`, 'neutral']);
  }
  if (w.locked) out.push(['locked', 'neutral']);
  if (out.length === 0) out.push(['clean', 'success']);
  return out;
}

export function WorktreeRow({ w, children }: { w: Worktree; children?: React.ReactNode }) {
  return (
    <li className="worktree" data-path={w.path}>
      <div className="worktree-line">
        <span className="branch">{w.detached ? `detached at ${w.head.slice(0, 7)}` : w.branch}</span>
        {w.isMain && <StatusBadge>main worktree</StatusBadge>}
        {w.claude?.active && <StatusBadge tone="accent">Claude {w.claude.lastAction || 'working'}</StatusBadge>}
        {w.card && <StatusBadge tone="info">{w.card.cardRef}</StatusBadge>}
        <span className="status">
          {worktreeStatus(w).map(([text, tone]) => (
            <StatusBadge key={text} tone={tone}>
              {text}
            </StatusBadge>
          ))}
        </span>
        {children && <span className="row-actions">{children}</span>}
      </div>
      <div className="worktree-path" title={w.path}>
        {w.path}
      </div>
      {w.lastCommit && (
        <div className="commit">
          <code>{w.lastCommit.shortHash}</code> {w.lastCommit.subject}
        </div>
      )}
      <ProgressBars bars={w.progress} />
    </li>
  );
}

function RepoBlock({ repo, children, actions }: { repo: RepoState; children?: React.ReactNode; actions?: React.ReactNode }) {
  return (
    <Section title={repo.name} description={<span className="repo-path">{repo.path}</span>} actions={actions} className="repo">
      {repo.error && <p className="error">{repo.error}</p>}
      {!repo.error && !repo.isGit && <p className="muted">Not a git repository.</p>}
      {children}
    </Section>
  );
}

function NoRepos({ project }: { project: ProjectState }) {
  if (project.global) {
    return (
      <EmptyState title="Shared by every project">
        The Global project holds secrets, context and notes that ride along with every project. It has no repositories of its own.
      </EmptyState>
    );
  }
  return (
    <EmptyState
      action={
        ops.AddRepoToProject && (
          <Button variant="primary" onClick={() => attempt(ops.AddRepoToProject?.(project.id))}>
            Add a repository folder…
          </Button>
        )
      }
    >
      {project.repos.length ? 'None of these folders is a git repository.' : 'No repositories yet.'} Add the folder of a git repository to see its
      worktrees and start sessions in it.
    </EmptyState>
  );
}

export function ProjectHome({ project }: { project: ProjectState }) {
  return (
    <Page>
      <PageHeader title={project.name} sub={project.description || undefined} />
      {!project.repos.some((r) => r.isGit) && <NoRepos project={project} />}
      {project.repos.map((r) => (
        <RepoBlock key={r.path} repo={r}>
          <ul className="worktrees">
            {(r.worktrees ?? []).map((w) => (
              <WorktreeRow key={w.path} w={w} />
            ))}
          </ul>
        </RepoBlock>
      ))}
    </Page>
  );
}

export function NewWorktreeDialog({ repo, open, onClose }: { repo: RepoState; open: boolean; onClose(): void }) {
  const [branch, setBranch] = useState('');
  const [path, setPath] = useState('');
  const [pathEdited, setPathEdited] = useState(false);
  const [newBranch, setNewBranch] = useState(true);
  const [baseRef, setBaseRef] = useState('');
  const [copyEnv, setCopyEnv] = useState(getFlag('worktreeCopyEnv'));
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (open) ops.SuggestBranch?.(repo.path).then(setBranch, () => {});
  }, [repo.path, open]);
  useEffect(() => {
    if (pathEdited || !branch) return;
    let live = true;
    ops.DefaultWorktreePath?.(repo.path, branch).then((p) => live && setPath(p), () => {});
    return () => {
      live = false;
    };
  }, [repo.path, branch, pathEdited]);

  const submit = async () => {
    setBusy(true);
    setFlag('worktreeCopyEnv', copyEnv);
    const ok = await attempt(ops.CreateWorktree?.({ repoPath: repo.path, path, branch, newBranch, baseRef: newBranch ? baseRef : '', copyEnv }));
    setBusy(false);
    if (ok) onClose();
  };

  return (
    <Dialog
      open={open}
      onClose={onClose}
      title="New worktree"
      description={repo.path}
      width="large"
      onSubmit={submit}
      footer={
        <>
          <Button onClick={onClose}>Cancel</Button>
          <Button type="submit" variant="primary" disabled={busy || !branch.trim() || !path.trim()}>
            Create worktree
          </Button>
        </>
      }
    >
      <Fields>
        <FormRow label="Branch">
          <TextField width="long" value={branch} onChange={(e) => setBranch(e.target.value)} required autoFocus />
        </FormRow>
        <FormChoices>
          <Checkbox checked={newBranch} onChange={setNewBranch} label="Create the branch" />
        </FormChoices>
        {newBranch && (
          <FormRow label="Start from" help="A branch, tag or commit; empty starts from the current HEAD.">
            <TextField width="long" value={baseRef} placeholder="current HEAD" onChange={(e) => setBaseRef(e.target.value)} />
          </FormRow>
        )}
        <FormRow label="Folder">
          <TextField
            width="full"
            className="w-path"
            value={path}
            onChange={(e) => {
              setPath(e.target.value);
              setPathEdited(true);
            }}
            required
          />
        </FormRow>
        <FormChoices>
          <Checkbox checked={copyEnv} onChange={setCopyEnv} label="Copy the main worktree's .env" />
        </FormChoices>
      </Fields>
    </Dialog>
  );
}

function RepoWorktrees({ repo }: { repo: RepoState }) {
  const [adding, setAdding] = useState(false);
  const [fetching, setFetching] = useState(false);
  const [forceFor, setForceFor] = useState<string | null>(null);

  const remove = async (w: Worktree, force: boolean) => {
    if (!force && !(await confirmDialog({ title: 'Remove the worktree?', body: `${w.path} is removed. Its branch stays.`, confirm: 'Remove', danger: true })))
      return;
    const ok = await attempt(ops.RemoveWorktree?.(repo.path, w.path, force));
    setForceFor(ok || force ? null : w.path);
    // sticky notes pinned to the folder that went stay as notes, unpinned
    if (ok) void ops.ClearStickyForPath?.(w.path).catch(() => {});
  };

  return (
    <RepoBlock
      repo={repo}
      actions={
        repo.isGit && (
          <>
            {ops.FetchRepo && (
              <Button
                size="small"
                disabled={fetching}
                onClick={async () => {
                  setFetching(true);
                  if (await attempt(ops.FetchRepo?.(repo.path))) notify(`Fetched ${repo.name}: its branches show what the remote has.`, { tone: 'success' });
                  setFetching(false);
                }}
              >
                {fetching ? 'Fetching…' : 'Fetch'}
              </Button>
            )}
            {ops.PruneWorktrees && (
              <Button size="small" onClick={() => attempt(ops.PruneWorktrees?.(repo.path))}>
                Prune missing worktrees
              </Button>
            )}
            {ops.CreateWorktree && (
              <Button size="small" variant="primary" onClick={() => setAdding(true)}>
                New worktree
              </Button>
            )}
          </>
        )
      }
    >
      {repo.isGit && (
        <>
          <ul className="worktrees">
            {(repo.worktrees ?? []).map((w) => (
              <WorktreeRow key={w.path} w={w}>
                {!w.isMain && (
                  <>
                    <Button size="small" onClick={() => remove(w, false)}>
                      Remove
                    </Button>
                    {forceFor === w.path && (
                      <Button size="small" variant="danger" onClick={() => remove(w, true)}>
                        Remove anyway
                      </Button>
                    )}
                  </>
                )}
              </WorktreeRow>
            ))}
          </ul>
          {ops.CreateWorktree && adding && <NewWorktreeDialog repo={repo} open={adding} onClose={() => setAdding(false)} />}
        </>
      )}
    </RepoBlock>
  );
}

export function WorktreesPage({ project }: { project: ProjectState }) {
  return (
    <Page>
      <PageHeader title="Worktrees" sub={project.name} />
      {!project.repos.some((r) => r.isGit) && <NoRepos project={project} />}
      {project.repos.map((r) => (
        <RepoWorktrees key={r.path} repo={r} />
      ))}
    </Page>
  );
}

// The project's cloud sync switch; turning it on runs the first sync at once.
function CloudSyncSection({ project }: { project: ProjectState }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const flip = async (on: boolean) => {
    setBusy(true);
    setError('');
    try {
      await ops.SetProjectCloudSync!(project.id, on);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Section title="Cloud sync" description="Secrets, context files, notes and documents reach your other computers, end-to-end encrypted.">
      <Switch
        label={busy ? 'Syncing…' : 'Sync this project with Vesk Cloud'}
        help={project.cloudSync ? 'Turning it off keeps the cloud copy; it only stops syncing this computer.' : undefined}
        checked={project.cloudSync}
        disabled={busy}
        onChange={(on) => void flip(on)}
      />
      {error && <Notice tone="danger">{error}</Notice>}
    </Section>
  );
}

function roleName(role: string): string {
  return role ? role[0].toUpperCase() + role.slice(1) : '';
}

function SharedProjectSection({ project }: { project: ProjectState }) {
  const [info, setInfo] = useState<CloudSharedProject | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    setError('');
    ops.CloudSharedProject?.(project.id).then(setInfo, (e) => setError(errorText(e)));
  }, [project.id, project.cloudProjectId]);
  const owner = info?.owner;
  return (
    <Section title="Shared with you" description="The owner decides who takes part; your role sets what you can change.">
      <p className="shared-project">
        <StatusBadge tone={project.role === 'viewer' ? 'neutral' : 'info'}>{roleName(project.role)}</StatusBadge>{' '}
        {owner ? (
          <span>
            Owned by <strong>{owner}</strong>
          </span>
        ) : info && !info.shared ? (
          <span>No longer shared with you. This copy stays on this computer.</span>
        ) : (
          <span className="muted">Owner not known yet</span>
        )}
      </p>
      {error && <Notice tone="danger">{error}</Notice>}
    </Section>
  );
}

export function ProjectSettingsPage({ project }: { project: ProjectState }) {
  const [name, setName] = useState(project.name);
  const [description, setDescription] = useState(project.description);
  const [prefix, setPrefix] = useState(project.branchPrefix);
  useEffect(() => {
    setName(project.name);
    setDescription(project.description);
    setPrefix(project.branchPrefix);
  }, [project.id, project.name, project.description, project.branchPrefix]);

  return (
    <Page>
      <PageHeader title="Settings" sub={project.name} />
      {ops.UpdateProject && (
        <Section title="Project">
          <Form onSubmit={() => void attempt(ops.UpdateProject?.(project.id, name, description))}>
            <FormRow label="Name">
              <TextField width="medium" value={name} onChange={(e) => setName(e.target.value)} />
            </FormRow>
            <FormRow label="Description">
              <TextArea value={description} onChange={(e) => setDescription(e.target.value)} rows={3} />
            </FormRow>
            <ButtonRow>
              <Button type="submit" variant="primary">
                Save
              </Button>
            </ButtonRow>
          </Form>
        </Section>
      )}
      {ops.ChooseProjectIcon && (
        <Section title="Icon" description="Shown in the side column and beside the project's sessions.">
          <ButtonRow>
            {project.icon && <img className="project-icon large" src={project.icon} alt={`${project.name} logo`} />}
            <Button onClick={() => attempt(ops.ChooseProjectIcon?.(project.id))}>Choose a logo…</Button>
            {project.icon && <Button onClick={() => attempt(ops.ClearProjectIcon?.(project.id))}>Remove the logo</Button>}
          </ButtonRow>
        </Section>
      )}
      {(project.role === '' || project.role === 'owner') && ops.SetProjectCloudSync && <CloudSyncSection project={project} />}
      {project.role !== '' && project.role !== 'owner' && <SharedProjectSection project={project} />}
      {!project.global && ops.SetBranchPrefix && (
        <Section title="Worktree branches">
          <Form onSubmit={() => void attempt(ops.SetBranchPrefix?.(project.id, prefix))}>
            <FormRow label="Branch prefix" help="Put in front of the branch names suggested for new worktrees.">
              <TextField width="short" value={prefix} placeholder="wip/" onChange={(e) => setPrefix(e.target.value)} />
            </FormRow>
            <ButtonRow>
              <Button type="submit">Save prefix</Button>
            </ButtonRow>
          </Form>
        </Section>
      )}
      {!project.global && (
        <Section
          title="Repositories"
          actions={
            ops.AddRepoToProject && (
              <Button size="small" onClick={() => attempt(ops.AddRepoToProject?.(project.id))}>
                Add a repository folder…
              </Button>
            )
          }
        >
          {project.repos.length === 0 && <p className="muted">No repositories yet.</p>}
          <ul className="plain repo-list">
            {project.repos.map((r) => (
              <li key={r.path}>
                <span className="repo-path" title={r.path}>
                  {r.path}
                </span>
                {ops.RemoveRepoFromProject && (
                  <Button size="small" onClick={() => attempt(ops.RemoveRepoFromProject?.(project.id, r.path))}>
                    Remove
                  </Button>
                )}
              </li>
            ))}
          </ul>
        </Section>
      )}
      {!project.global && ops.DeleteProject && (
        <Section title="Remove the project" description="Removes the project with its secrets, context files and notes from this computer. Its folders stay.">
          <Button
            variant="danger"
            onClick={async () => {
              if (await confirmDialog({ title: `Remove the project ${project.name}?`, body: 'Its folders stay on this computer.', confirm: 'Remove project', danger: true }))
                void attempt(ops.DeleteProject?.(project.id));
            }}
          >
            Remove project
          </Button>
        </Section>
      )}
    </Page>
  );
}
