// Projects and sessions as the page shows them: the snapshot from the back end, kept current by
// its events, and which project a session belongs to.
import { useCallback, useEffect, useState } from 'react';
import { on } from './bridge';
import { errorText, ops, type ClaudeAccountConfig, type Progress, type ProjectState, type TermSession } from './api';
import { notify } from './notices';
import { applyOrder, getMap, getOrder } from './prefs';

function inside(path: string, folder: string): boolean {
  if (!folder) return false;
  const f = folder.endsWith('/') ? folder.slice(0, -1) : folder;
  return path === f || path.startsWith(f + '/');
}

// The project a folder belongs to: the first project, in order, with a repository folder or one
// of its worktrees equal to the folder or holding it.
export function projectOfPath(projects: ProjectState[], path: string): ProjectState | undefined {
  return projects.find((p) =>
    p.repos.some((r) => inside(path, r.path) || (r.worktrees ?? []).some((w) => inside(path, w.path))),
  );
}

// The name the user gave, else the title of the folder the shell is in, else of its first folder.
export function sessionName(s: TermSession, names = getMap('tabNames'), shellTitle = ''): string {
  return names[s.id] || s.customTitle || shellTitle || s.title || s.path;
}

// Names of the sessions that tell them apart: the second and later sessions of one name (three
// tabs of one repository) get " 2", " 3" … in the given order.
export function distinctNames(sessions: TermSession[], titles: Record<string, string> = {}, names = getMap('tabNames')): Record<string, string> {
  const seen = new Map<string, number>();
  const out: Record<string, string> = {};
  for (const s of sessions) {
    const name = sessionName(s, names, titles[s.id]);
    const n = (seen.get(name) ?? 0) + 1;
    seen.set(name, n);
    out[s.id] = n > 1 ? `${name} ${n}` : name;
  }
  return out;
}

export function sessionColor(s: TermSession, colors = getMap('tabColors')): string {
  return colors[s.id] || s.color || '';
}

// Sessions of the main window in the user's order.
export function orderedSessions(all: TermSession[]): TermSession[] {
  return applyOrder(
    all.filter((s) => !s.window || s.window === 'main'),
    (s) => s.id,
    getOrder('sessions'),
  );
}

export interface Workspace {
  projects: ProjectState[];
  loaded: boolean;
  sessions: TermSession[];
  progress: Progress[];
  // The Claude accounts added in Vesk, and the account each tab's Claude runs on (tab id ->
  // alias, or "default"); both empty while no account is added.
  claudeAccounts: ClaudeAccountConfig[];
  tabAccounts: Record<string, string>;
  reloadSessions(): void;
  reloadProjects(): void;
}

export function useWorkspace(): Workspace {
  const [projects, setProjects] = useState<ProjectState[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [sessions, setSessions] = useState<TermSession[]>([]);
  const [progress, setProgress] = useState<Progress[]>([]);
  const [sessionTick, setSessionTick] = useState(0);
  const [claudeAccounts, setClaudeAccounts] = useState<ClaudeAccountConfig[]>([]);
  const [tabAccounts, setTabAccounts] = useState<Record<string, string>>({});
  const [accountTick, setAccountTick] = useState(0);
  const reloadProjects = useCallback(() => {
    ops
      .GetState?.()
      .then((p) => {
        setProjects(p ?? []);
        setLoaded(true);
      })
      .catch((e) => notify(errorText(e)));
  }, []);

  useEffect(() => {
    const offs = [
      on('vesk:state', (d) => {
        setProjects((d as ProjectState[] | null) ?? []);
        setLoaded(true);
      }),
      on('vesk:progress', (d) => setProgress((d as Progress[] | null) ?? [])),
      on('term:sessions', () => setSessionTick((n) => n + 1)),
      on('claude-accounts:changed', () => setAccountTick((n) => n + 1)),
    ];
    reloadProjects();
    ops
      .ListProgress?.()
      .then((p) => setProgress(p ?? []))
      .catch(() => {});
    return () => offs.forEach((off) => off());
  }, []);

  useEffect(() => {
    let live = true;
    ops
      .ListTerminalSessions?.()
      .then((s) => live && setSessions(s ?? []))
      .catch((e) => notify(errorText(e)));
    return () => {
      live = false;
    };
  }, [sessionTick]);

  useEffect(() => {
    let live = true;
    ops
      .ClaudeAccountsConfigured?.()
      .then((a) => live && setClaudeAccounts(a ?? []))
      .catch(() => {});
    ops
      .ClaudeTabAccounts?.()
      .then((m) => live && setTabAccounts(m ?? {}))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [accountTick, sessionTick]);

  const reloadSessions = useCallback(() => setSessionTick((n) => n + 1), []);
  return { projects, loaded, sessions, progress, claudeAccounts, tabAccounts, reloadSessions, reloadProjects };
}
