// The pages of a project that the page can fill today: home, worktrees and settings.
import { useEffect, useState } from 'react';
import { errorText, ops, type ProjectState, type RepoState, type Worktree } from '../api';
import { titleBand } from '../chrome';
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

// Pages show in the main window.
const windowName = 'main';

export function PageHeader({ title, sub }: { title: string; sub?: string }) {
  return (
    <header className="page-header" {...titleBand(windowName)}>
      <h1>{title}</h1>
      {sub && <span className="page-sub">{sub}</span>}
    </header>
  );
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
          <span className="progress-track">
            <span className="progress-fill" style={{ width: `${b.percent >= 0 ? b.percent : 100}%` }} data-indeterminate={b.percent < 0} />
          </span>
        </div>
      ))}
    </div>
  );
}

function worktreeStatus(w: Worktree): string[] {
  if (w.prunable) return ['folder missing'];
  const out: string[] = [];
  if (w.dirty || w.untracked) out.push(`${w.dirty + w.untracked} changed`);
  if (w.added || w.deleted) out.push(`+${w.added} -${w.deleted}`);
  if (w.ahead) out.push(`↑${w.ahead}`);
  if (w.behind) out.push(`↓${w.behind}`);
  if (!w.isMain && w.base) {
    if (w.merged) out.push(`merged into ${w.base}`);
    else if (w.aheadOfBase || w.behindBase) out.push(`${w.aheadOfBase} ahead, ${w.behindBase} behind ${w.base}`);
  }
  if (w.locked) out.push('locked');
  if (out.length === 0) out.push('clean');
  return out;
}

export function WorktreeRow({ w, children }: { w: Worktree; children?: React.ReactNode }) {
  return (
    <li className="worktree" data-path={w.path}>
      <div className="worktree-line">
        <span className="branch">{w.detached ? `detached at ${w.head.slice(0, 7)}` : w.branch}</span>
        {w.isMain && <span className="tag">main worktree</span>}
        {w.claude?.active && <span className="tag claude">Claude {w.claude.lastAction || 'working'}</span>}
        {w.card && <span className="tag">{w.card.cardRef}</span>}
        <span className="status">{worktreeStatus(w).join(' · ')}</span>
        {children}
      </div>
      <div className="worktree-path">{w.path}</div>
      {w.lastCommit && (
        <div className="commit">
          <code>{w.lastCommit.shortHash}</code> {w.lastCommit.subject}
        </div>
      )}
      <ProgressBars bars={w.progress} />
    </li>
  );
}

function RepoBlock({ repo, children }: { repo: RepoState; children?: React.ReactNode }) {
  return (
    <section className="repo">
      <h2 title={repo.path}>
        {repo.name} <span className="repo-path">{repo.path}</span>
      </h2>
      {repo.error && <p className="error">{repo.error}</p>}
      {!repo.error && !repo.isGit && <p className="muted">Not a git repository.</p>}
      {children}
    </section>
  );
}

export function ProjectHome({ project }: { project: ProjectState }) {
  return (
    <div className="page">
      <PageHeader title={project.name} sub={project.description} />
      {project.repos.length === 0 && <p className="muted">No repositories yet. Add one in the project's settings.</p>}
      {project.repos.map((r) => (
        <RepoBlock key={r.path} repo={r}>
          <ul className="worktrees">
            {(r.worktrees ?? []).map((w) => (
              <WorktreeRow key={w.path} w={w} />
            ))}
          </ul>
        </RepoBlock>
      ))}
    </div>
  );
}

function NewWorktreeForm({ repo, onDone }: { repo: RepoState; onDone(): void }) {
  const [branch, setBranch] = useState('');
  const [path, setPath] = useState('');
  const [pathEdited, setPathEdited] = useState(false);
  const [newBranch, setNewBranch] = useState(true);
  const [baseRef, setBaseRef] = useState('');
  const [copyEnv, setCopyEnv] = useState(getFlag('worktreeCopyEnv'));
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    ops.SuggestBranch?.(repo.path).then(setBranch, () => {});
  }, [repo.path]);
  useEffect(() => {
    if (pathEdited || !branch) return;
    let live = true;
    ops.DefaultWorktreePath?.(repo.path, branch).then((p) => live && setPath(p), () => {});
    return () => {
      live = false;
    };
  }, [repo.path, branch, pathEdited]);

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setFlag('worktreeCopyEnv', copyEnv);
    const ok = await attempt(ops.CreateWorktree?.({ repoPath: repo.path, path, branch, newBranch, baseRef: newBranch ? baseRef : '', copyEnv }));
    setBusy(false);
    if (ok) onDone();
  };

  return (
    <form className="form" onSubmit={submit}>
      <label>
        Branch <input value={branch} onChange={(e) => setBranch(e.target.value)} required />
      </label>
      <label>
        <input type="checkbox" checked={newBranch} onChange={(e) => setNewBranch(e.target.checked)} /> Create the branch
      </label>
      {newBranch && (
        <label>
          Start from <input value={baseRef} placeholder="current HEAD" onChange={(e) => setBaseRef(e.target.value)} />
        </label>
      )}
      <label>
        Folder{' '}
        <input
          value={path}
          onChange={(e) => {
            setPath(e.target.value);
            setPathEdited(true);
          }}
          required
        />
      </label>
      <label>
        <input type="checkbox" checked={copyEnv} onChange={(e) => setCopyEnv(e.target.checked)} /> Copy the main worktree's .env
      </label>
      <div className="actions">
        <button type="submit" className="primary" disabled={busy}>
          Create worktree
        </button>
        <button type="button" onClick={onDone}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function RepoWorktrees({ repo }: { repo: RepoState }) {
  const [adding, setAdding] = useState(false);
  const [forceFor, setForceFor] = useState<string | null>(null);

  const remove = async (w: Worktree, force: boolean) => {
    if (!force && !window.confirm(`Remove the worktree ${w.path}? Its branch stays.`)) return;
    const ok = await attempt(ops.RemoveWorktree?.(repo.path, w.path, force));
    setForceFor(ok || force ? null : w.path);
  };

  return (
    <RepoBlock repo={repo}>
      {repo.isGit && (
        <>
          <ul className="worktrees">
            {(repo.worktrees ?? []).map((w) => (
              <WorktreeRow key={w.path} w={w}>
                {!w.isMain && (
                  <span className="row-actions">
                    <button onClick={() => remove(w, false)}>Remove</button>
                    {forceFor === w.path && (
                      <button className="danger" onClick={() => remove(w, true)}>
                        Remove anyway
                      </button>
                    )}
                  </span>
                )}
              </WorktreeRow>
            ))}
          </ul>
          <div className="actions">
            {ops.CreateWorktree && !adding && <button onClick={() => setAdding(true)}>New worktree</button>}
            {ops.PruneWorktrees && <button onClick={() => attempt(ops.PruneWorktrees?.(repo.path))}>Prune missing worktrees</button>}
            {ops.FetchRepo && <button onClick={() => attempt(ops.FetchRepo?.(repo.path))}>Fetch</button>}
          </div>
          {adding && <NewWorktreeForm repo={repo} onDone={() => setAdding(false)} />}
        </>
      )}
    </RepoBlock>
  );
}

export function WorktreesPage({ project }: { project: ProjectState }) {
  return (
    <div className="page">
      <PageHeader title="Worktrees" sub={project.name} />
      {project.repos.length === 0 && <p className="muted">No repositories yet.</p>}
      {project.repos.map((r) => (
        <RepoWorktrees key={r.path} repo={r} />
      ))}
    </div>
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

  const save = (e: React.FormEvent) => {
    e.preventDefault();
    void attempt(ops.UpdateProject?.(project.id, name, description));
  };

  return (
    <div className="page">
      <PageHeader title="Settings" sub={project.name} />
      {ops.UpdateProject && (
        <form className="form" onSubmit={save}>
          <label>
            Name <input value={name} onChange={(e) => setName(e.target.value)} />
          </label>
          <label>
            Description <textarea value={description} onChange={(e) => setDescription(e.target.value)} rows={3} />
          </label>
          <div className="actions">
            <button type="submit" className="primary">
              Save
            </button>
          </div>
        </form>
      )}
      {ops.ChooseProjectIcon && (
        <section>
          <h2>Icon</h2>
          <div className="actions">
            {project.icon && <img className="project-icon large" src={project.icon} alt="" />}
            <button onClick={() => attempt(ops.ChooseProjectIcon?.(project.id))}>Choose a logo…</button>
            {project.icon && <button onClick={() => attempt(ops.ClearProjectIcon?.(project.id))}>Remove the logo</button>}
          </div>
        </section>
      )}
      {!project.global && ops.SetBranchPrefix && (
        <form
          className="form"
          onSubmit={(e) => {
            e.preventDefault();
            void attempt(ops.SetBranchPrefix?.(project.id, prefix));
          }}
        >
          <h2>Worktree branches</h2>
          <label>
            Branch prefix <input value={prefix} placeholder="wip/" onChange={(e) => setPrefix(e.target.value)} />
          </label>
          <div className="actions">
            <button type="submit">Save prefix</button>
          </div>
        </form>
      )}
      {!project.global && (
        <section>
          <h2>Repositories</h2>
          <ul className="plain">
            {project.repos.map((r) => (
              <li key={r.path}>
                <span className="repo-path">{r.path}</span>
                {ops.RemoveRepoFromProject && (
                  <button onClick={() => attempt(ops.RemoveRepoFromProject?.(project.id, r.path))}>Remove</button>
                )}
              </li>
            ))}
          </ul>
          {ops.AddRepoToProject && (
            <button onClick={() => attempt(ops.AddRepoToProject?.(project.id))}>Add a repository folder…</button>
          )}
        </section>
      )}
      {!project.global && ops.DeleteProject && (
        <section>
          <h2>Remove the project</h2>
          <p className="muted">Removes the project with its secrets, context files and notes from this computer. Its folders stay.</p>
          <button
            className="danger"
            onClick={() => {
              if (window.confirm(`Remove the project ${project.name}?`)) void attempt(ops.DeleteProject?.(project.id));
            }}
          >
            Remove project
          </button>
        </section>
      )}
    </div>
  );
}
