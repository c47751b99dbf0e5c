// The main window's side column: projects with their sessions and pages, or every session in one
// list with the user's groups.
import { useState } from 'react';
import { ops, type Progress, type ProjectState, type TermSession } from './api';
import { titleBand } from './chrome';
import { Button, ContextMenu, IconButton, StatusBadge } from './kit';
import { projectPages, projectPageTitles, type ProjectPage } from './pages';
import type { PageRef } from './panes';
import { getMap, getTreeOpen, setMap, setTreeOpen, type SideMode } from './prefs';
import type { TabMarks } from './terminal';
import { distinctNames, projectOfPath, sessionColor, sessionName } from './workspace';

export interface SideProps {
  mode: SideMode;
  setMode(m: SideMode): void;
  width: number;
  collapsed: boolean;
  setCollapsed(c: boolean): void;
  projects: ProjectState[];
  sessions: TermSession[]; // main-window sessions in the user's order
  progress: Progress[];
  activePage: PageRef | null;
  activeSession: string | null;
  hostingAvailable: boolean;
  openPage(p: PageRef): void;
  showSession(id: string, split: boolean): void;
  sessionMenu(s: TermSession): React.ReactNode; // the items of its right-click menu
  tabAccounts?: Record<string, string>; // tab id -> alias of the Claude account it runs on
  newProject(): void;
  newSession(dir: string): void;
  reorder(ids: string[]): void;
  detach(id: string, x: number, y: number): void;
  projectCount: number; // projects last seen, for the rows shown while loading
  loaded: boolean;
  onResizeStart(e: React.PointerEvent): void;
  marks?: TabMarks; // attention, the shell's titles and failed streams, by tab id
  names?: Record<string, string>; // the sessions' names, told apart
}

function ProjectIcon({ p }: { p?: ProjectState }) {
  if (p?.icon) return <img className="project-icon" src={p.icon} alt="" />;
  return <span className="project-icon letter" aria-hidden>{(p?.name ?? '?').slice(0, 1).toUpperCase()}</span>;
}

function SessionRow({ s, project, props, showProject, drag }: {
  s: TermSession;
  project?: ProjectState;
  props: SideProps;
  showProject: boolean;
  drag?: { onDragStart(e: React.DragEvent): void; onDrop(e: React.DragEvent): void };
}) {
  const colour = sessionColor(s);
  const bar = props.progress.find((b) => b.session === s.id && (b.state === 'running' || b.state === 'waiting'));
  const account = props.tabAccounts?.[s.id];
  const attention = !!props.marks?.attention.has(s.id);
  const failure = props.marks?.failures[s.id];
  return (
    <ContextMenu content={props.sessionMenu(s)}>
      <li
        className={`session${props.activeSession === s.id ? ' active' : ''}${s.exited ? ' exited' : ''}${failure ? ' failed' : ''}`}
        data-session={s.id}
        data-attention={attention || undefined}
        title={failure || undefined}
        draggable={!!drag}
        onDragStart={drag?.onDragStart}
        onDragEnd={(e) => {
          const side = (e.currentTarget as Element).closest('.side')?.getBoundingClientRect();
          const out = side && (e.clientX < side.left || e.clientX > side.right || e.clientY < side.top || e.clientY > side.bottom);
          if (out && e.dataTransfer.dropEffect === 'none') props.detach(s.id, e.screenX, e.screenY);
        }}
        onDragOver={(e) => drag && e.preventDefault()}
        onDrop={drag?.onDrop}
        onClick={(e) => props.showSession(s.id, e.altKey)}
        // a right-click leaves the focus where it is, so that the menu gives it back there
        onMouseDown={(e) => e.button === 2 && e.preventDefault()}
      >
        <span className="dot" style={colour ? { background: colour } : undefined} data-busy={s.busy} />
        <span className="session-text">
          <span className="session-name">
            {props.names?.[s.id] ?? sessionName(s, undefined, props.marks?.titles[s.id])}
            {account && account !== 'default' && (
              <>
                {' '}
                <StatusBadge tone="accent" title={`Claude runs on the account ${account}`}>
                  {account}
                </StatusBadge>
              </>
            )}
          </span>
          {bar && (
            <span className="session-bar" title={bar.label}>
              <span style={{ width: `${bar.percent >= 0 ? bar.percent : 100}%` }} />
            </span>
          )}
          {(showProject || s.card?.cardRef) && (
            <span className="session-sub">
              {showProject && (
                <>
                  <ProjectIcon p={project} /> {project?.name ?? s.path}
                </>
              )}
              {s.card?.cardRef && (
                <>
                  {' '}
                  <StatusBadge tone="accent" title={`This tab works on card ${s.card.cardRef}`}>
                    {s.card.cardRef}
                  </StatusBadge>
                </>
              )}
            </span>
          )}
        </span>
        {attention && <span className="attention" role="img" aria-label="A long command finished" title="A long command finished" />}
      </li>
    </ContextMenu>
  );
}

function ProjectsTree({ props }: { props: SideProps }) {
  const [open, setOpen] = useState(() => new Set(getTreeOpen()));
  const toggle = (id: string) => {
    const next = new Set(open);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setOpen(next);
    setTreeOpen([...next]);
  };
  const isActive = (p: ProjectState, page: ProjectPage) =>
    props.activePage?.kind === 'project' && props.activePage.project === p.id && props.activePage.page === page;
  if (!props.loaded && props.projects.length === 0) {
    return (
      <ul className="tree loading">
        {Array.from({ length: Math.min(props.projectCount, 20) }, (_, i) => (
          <li key={i} className="project-row placeholder" />
        ))}
      </ul>
    );
  }
  if (props.loaded && !props.projects.some((p) => !p.global)) {
    return (
      <>
        <ul className="tree">{props.projects.map((p) => projectNode(p))}</ul>
        <p className="muted side-empty">
          No projects yet. New project below makes one. To make one from a repository's folder with vesk init, install the vesk command first:
          Settings, General, Integrations, Command line, Install.
        </p>
      </>
    );
  }
  return <ul className="tree">{props.projects.map((p) => projectNode(p))}</ul>;

  function projectNode(p: ProjectState) {
    const sessions = props.sessions.filter((s) => projectOfPath(props.projects, s.path)?.id === p.id);
    const expanded = open.has(p.id);
    return (
      <li key={p.id} className="project-node" data-project={p.id}>
        <div className="project-row">
          <button className="project-toggle" aria-expanded={expanded} onClick={() => toggle(p.id)}>
            <span className={`chevron${expanded ? ' open' : ''}`} aria-hidden>
              ›
            </span>
            <ProjectIcon p={p} />
            <span className="project-name">{p.name}</span>
          </button>
          {p.repos[0] && (
            <IconButton
              label={`New session in ${p.name}`}
              className="row-tool"
              onClick={(e) => {
                e.stopPropagation();
                props.newSession(p.repos[0].path);
              }}
            >
              +
            </IconButton>
          )}
        </div>
        {expanded && (
          <ul className="project-children">
            {sessions.map((s) => (
              <SessionRow
                key={s.id}
                s={s}
                project={p}
                props={props}
                showProject={false}
                drag={{
                  onDragStart: (e) => e.dataTransfer.setData(`text/x-vesk-session-${p.id}`, s.id),
                  onDrop: (e) => {
                    // within its project only
                    const id = e.dataTransfer.getData(`text/x-vesk-session-${p.id}`);
                    if (!id || id === s.id) return;
                    e.preventDefault();
                    const ids = props.sessions.map((x) => x.id).filter((x) => x !== id);
                    ids.splice(ids.indexOf(s.id), 0, id);
                    props.reorder(ids);
                  },
                }}
              />
            ))}
            {projectPages(p, props.hostingAvailable).map((page) => (
              <li key={page} className="page-item">
                <button
                  className={`page-link${isActive(p, page) ? ' active' : ''}`}
                  aria-current={isActive(p, page) ? 'page' : undefined}
                  onClick={() => props.openPage({ kind: 'project', project: p.id, page })}
                >
                  {projectPageTitles[page]}
                </button>
              </li>
            ))}
          </ul>
        )}
      </li>
    );
  }
}

// Sessions in one list. Dropping a session on another makes a group, on a group's header joins
// it, between rows moves it.
function SessionsList({ props }: { props: SideProps }) {
  // Groups by tab id; the back end keeps them too, so that they survive a restart.
  const [local, setLocal] = useState(() => getMap('tabGroups'));
  const [renaming, setRenaming] = useState<string | null>(null);
  const groups: Record<string, string> = {};
  for (const s of props.sessions) {
    const g = s.id in local ? local[s.id] : s.group;
    if (g) groups[s.id] = g;
  }
  const saveGroups = (g: Record<string, string>) => {
    const next: Record<string, string> = {};
    for (const s of props.sessions) {
      next[s.id] = g[s.id] ?? '';
      if (next[s.id] !== (groups[s.id] ?? '')) void ops.SetSessionGroup?.(s.id, next[s.id]).catch(() => {});
    }
    setLocal(next);
    setMap('tabGroups', Object.fromEntries(Object.entries(next).filter(([, v]) => v)));
  };
  const dragged = (e: React.DragEvent) => e.dataTransfer.getData('text/x-vesk-session');
  const start = (id: string) => (e: React.DragEvent) => e.dataTransfer.setData('text/x-vesk-session', id);
  const newGroupName = () => {
    const used = new Set(Object.values(groups));
    let n = 1;
    while (used.has(`Group ${n}`)) n++;
    return `Group ${n}`;
  };
  // Moves sessions (one, or a dragged group's members) before another one, or to the end.
  const moveBefore = (moved: string[], before: string) => {
    const ids = props.sessions.map((s) => s.id).filter((x) => !moved.includes(x));
    const at = ids.indexOf(before);
    ids.splice(at < 0 ? ids.length : at, 0, ...moved);
    props.reorder(ids);
  };
  const members = (group: string) => props.sessions.filter((s) => groups[s.id] === group).map((s) => s.id);

  const grouped = new Map<string, TermSession[]>();
  const loose: TermSession[] = [];
  for (const s of props.sessions) {
    const g = groups[s.id];
    if (g) grouped.set(g, [...(grouped.get(g) ?? []), s]);
    else loose.push(s);
  }
  const row = (s: TermSession) => (
    <SessionRow
      key={s.id}
      s={s}
      project={projectOfPath(props.projects, s.path)}
      props={props}
      showProject
      drag={{
        onDragStart: start(s.id),
        onDrop: (e) => {
          e.preventDefault();
          e.stopPropagation();
          const group = e.dataTransfer.getData('text/x-vesk-group');
          if (group) return moveBefore(members(group), s.id);
          const id = dragged(e);
          if (!id || id === s.id) return;
          // near a row's edge: between rows; on its middle: together in a group
          const r = e.currentTarget.getBoundingClientRect();
          const y = (e.clientY - r.top) / (r.height || 1);
          if (y < 0.25 || y > 0.75) {
            const after = props.sessions[props.sessions.findIndex((x) => x.id === s.id) + 1];
            const g = { ...groups };
            if (groups[s.id]) g[id] = groups[s.id];
            else delete g[id];
            saveGroups(g);
            return moveBefore([id], y < 0.25 ? s.id : (after?.id ?? ''));
          }
          const g = groups[s.id] || newGroupName();
          saveGroups({ ...groups, [s.id]: g, [id]: g });
        },
      }}
    />
  );
  return (
    <div className="sessions-list">
      {[...grouped].map(([name, list]) => (
        <div key={name} className="group" data-group={name}>
          <div
            className="group-header"
            draggable
            onDragStart={(e) => e.dataTransfer.setData('text/x-vesk-group', name)}
            onDragOver={(e) => e.preventDefault()}
            onDrop={(e) => {
              e.preventDefault();
              e.stopPropagation();
              const id = dragged(e);
              if (id) saveGroups({ ...groups, [id]: name });
            }}
          >
            {renaming === name ? (
              <input
                autoFocus
                aria-label="Group name"
                className="kit-input"
                defaultValue={name}
                onBlur={(e) => {
                  const to = e.target.value.trim();
                  setRenaming(null);
                  if (!to || to === name) return;
                  saveGroups(Object.fromEntries(Object.entries(groups).map(([k, v]) => [k, v === name ? to : v])));
                }}
                onKeyDown={(e) => e.key === 'Enter' && (e.target as HTMLInputElement).blur()}
              />
            ) : (
              <span className="group-name">{name}</span>
            )}
            <IconButton label="Rename the group" onClick={() => setRenaming(name)}>
              ✎
            </IconButton>
            <IconButton label="Ungroup" onClick={() => saveGroups(Object.fromEntries(Object.entries(groups).filter(([, v]) => v !== name)))}>
              ×
            </IconButton>
          </div>
          <ul className="session-rows">{list.map(row)}</ul>
        </div>
      ))}
      <ul
        className="session-rows"
        onDragOver={(e) => e.preventDefault()}
        onDrop={(e) => {
          // dropped between rows: out of its group, to the end
          const id = dragged(e);
          if (!id) return;
          e.preventDefault();
          if (groups[id]) saveGroups(Object.fromEntries(Object.entries(groups).filter(([k]) => k !== id)));
          moveBefore([id], '');
        }}
      >
        {loose.map(row)}
      </ul>
      {props.sessions.length === 0 && <p className="muted side-empty">No sessions.</p>}
    </div>
  );
}

export function SideColumn(props: SideProps) {
  if (props.collapsed) {
    return (
      <aside className="side collapsed">
        <IconButton label="Show the side column" onClick={() => props.setCollapsed(false)}>
          »
        </IconButton>
      </aside>
    );
  }
  const named = { ...props, names: distinctNames(props.sessions, props.marks?.titles) };
  return (
    <aside className="side" style={{ width: props.width }}>
      <div className="side-top" {...titleBand('main')}>
        <div className="mode-switch" role="tablist">
          <button role="tab" aria-selected={props.mode === 'projects'} onClick={() => props.setMode('projects')}>
            Projects
          </button>
          <button role="tab" aria-selected={props.mode === 'sessions'} onClick={() => props.setMode('sessions')}>
            Sessions
          </button>
        </div>
        <IconButton label="Hide the side column" onClick={() => props.setCollapsed(true)}>
          «
        </IconButton>
      </div>
      <div className="side-body">{props.mode === 'projects' ? <ProjectsTree props={named} /> : <SessionsList props={named} />}</div>
      <div className="side-bottom">
        <Button size="small" onClick={props.newProject}>
          New project
        </Button>
        <Button size="small" onClick={() => props.openPage({ kind: 'settings', page: 'general' })}>
          Settings
        </Button>
      </div>
      <div className="side-resize" onPointerDown={props.onResizeStart} />
    </aside>
  );
}
