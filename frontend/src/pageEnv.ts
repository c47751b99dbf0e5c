// What a page may use of the main window around it: the projects, the sessions, the session a
// page acts on (the most recently focused one), and ways to show a session or open a page beside.
import { createContext, useContext } from 'react';
import type { ProjectState, TermSession } from './api';
import type { PageRef } from './panes';

export interface PageEnv {
  projects: ProjectState[];
  sessions: TermSession[];
  activeSession: string | null;
  showSession(id: string): void;
  openBeside(page: PageRef): void;
  reloadProjects(): void;
}

export const PageEnvContext = createContext<PageEnv>({
  projects: [],
  sessions: [],
  activeSession: null,
  showSession: () => {},
  openBeside: () => {},
  reloadProjects: () => {},
});

export const usePageEnv = () => useContext(PageEnvContext);
