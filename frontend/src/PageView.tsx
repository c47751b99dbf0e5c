// Picks the component of a page. Pages of parts of the app that are not here yet show only their
// title.
import type { ProjectState } from './api';
import { projectPageTitles, settingsPage, type ProjectPage } from './pages';
import type { PageRef } from './panes';
import { PageHeader, ProjectHome, ProjectSettingsPage, WorktreesPage } from './pages/ProjectPages';
import { AppearanceSettings, GeneralSettings, ShortcutList } from './pages/SettingsPages';

export function EmptyPage({ title, sub }: { title: string; sub?: string }) {
  return (
    <div className="page empty-page">
      <PageHeader title={title} sub={sub} />
    </div>
  );
}

export function PageView({ page, project, onThemeChange }: { page: PageRef; project?: ProjectState; onThemeChange(): void }) {
  if (page.kind === 'project' && project) {
    switch (page.page) {
      case 'home':
        return <ProjectHome project={project} />;
      case 'worktrees':
        return <WorktreesPage project={project} />;
      case 'settings':
        return <ProjectSettingsPage project={project} />;
    }
    return <EmptyPage title={projectPageTitles[page.page as ProjectPage] ?? ''} sub={project.name} />;
  }
  if (page.kind === 'settings') {
    switch (page.page) {
      case 'general':
        return <GeneralSettings />;
      case 'appearance':
        return <AppearanceSettings onThemeChange={onThemeChange} />;
      case 'sessions':
        return <ShortcutList />;
    }
    return <EmptyPage title={settingsPage(page.page)?.title ?? ''} />;
  }
  return null;
}
