// Picks the component of a page. Pages of parts of the app that are not here yet show only their
// title.
import type { ProjectState } from './api';
import { projectPageTitles, settingsPage, settingsPages, type ProjectPage } from './pages';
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

export function PageView({ page, project, onThemeChange, openPage }: {
  page: PageRef;
  project?: ProjectState;
  onThemeChange(): void;
  openPage(p: PageRef): void;
}) {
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
    return (
      <div className="settings-layout">
        <SettingsNav current={page.page} openPage={openPage} />
        <SettingsBody id={page.page} onThemeChange={onThemeChange} />
      </div>
    );
  }
  return null;
}

function SettingsBody({ id, onThemeChange }: { id: string; onThemeChange(): void }) {
  switch (id) {
    case 'general':
      return <GeneralSettings />;
    case 'appearance':
      return <AppearanceSettings onThemeChange={onThemeChange} />;
    case 'sessions':
      return <ShortcutList />;
  }
  return <EmptyPage title={settingsPage(id)?.title ?? ''} />;
}

function SettingsNav({ current, openPage }: { current: string; openPage(p: PageRef): void }) {
  const groups = [...new Set(settingsPages.map((p) => p.group))];
  return (
    <nav className="settings-nav">
      {groups.map((g) => (
        <div key={g}>
          <div className="settings-group">{g}</div>
          {settingsPages
            .filter((p) => p.group === g)
            .map((p) => (
              <button
                key={p.id}
                className={`page-link${p.id === current ? ' active' : ''}`}
                onClick={() => openPage({ kind: 'settings', page: p.id })}
              >
                {p.title}
              </button>
            ))}
        </div>
      ))}
    </nav>
  );
}
