// Picks the component of a page. Pages of parts of the app that are not here yet show only their
// title.
import { lazy, Suspense } from 'react';
import type { ProjectState } from './api';
import { Select } from './kit';
import { EmptyPage } from './EmptyPage';
import { projectPageTitles, settingsPage, settingsPages, type ProjectPage } from './pages';
import type { PageRef } from './panes';
import { ProjectHome, ProjectSettingsPage, WorktreesPage } from './pages/ProjectPages';
import { AgentTokensPage, CloudAccountPage, CloudSecurityPage, CloudStoragePage } from './pages/CloudPages';
import { FeedbackSettings, PrivacySettings } from './pages/PrivacyPages';

// Pages with editors, boards, transfers and secrets load when first opened: the first frame needs none.
const BucketsPage = lazy(() => import('./pages/BucketsPage').then((m) => ({ default: m.BucketsPage })));
const DatabasesPage = lazy(() => import('./pages/DatabasesPage').then((m) => ({ default: m.DatabasesPage })));
const DocumentsPage = lazy(() => import('./pages/DocumentsPage').then((m) => ({ default: m.DocumentsPage })));
const HostingPage = lazy(() => import('./pages/HostingPage').then((m) => ({ default: m.HostingPage })));
const ContextPage = lazy(() => import('./pages/ContextPage').then((m) => ({ default: m.ContextPage })));
const NotesPage = lazy(() => import('./pages/NotesPage').then((m) => ({ default: m.NotesPage })));
const BoardPage = lazy(() => import('./pages/BoardPage').then((m) => ({ default: m.BoardPage })));
const SecretsPage = lazy(() => import('./pages/SecretsPage').then((m) => ({ default: m.SecretsPage })));
// So do the settings pages and guides.
const ClaudeAccountsPage = lazy(() => import('./pages/ClaudeAccountsPage').then((m) => ({ default: m.ClaudeAccountsPage })));
const ClaudeGuide = lazy(() => import('./pages/GuidePages').then((m) => ({ default: m.ClaudeGuide })));
const OverviewGuide = lazy(() => import('./pages/GuidePages').then((m) => ({ default: m.OverviewGuide })));
const ProjectsGuide = lazy(() => import('./pages/GuidePages').then((m) => ({ default: m.ProjectsGuide })));
const VaultGuide = lazy(() => import('./pages/GuidePages').then((m) => ({ default: m.VaultGuide })));
const AppearanceSettings = lazy(() => import('./pages/SettingsPages').then((m) => ({ default: m.AppearanceSettings })));
const GeneralSettings = lazy(() => import('./pages/SettingsPages').then((m) => ({ default: m.GeneralSettings })));
const ShortcutList = lazy(() => import('./pages/SettingsPages').then((m) => ({ default: m.ShortcutList })));
const UninstallPage = lazy(() => import('./pages/UninstallPage').then((m) => ({ default: m.UninstallPage })));
const ProvidersSettings = lazy(() => import('./pages/ProvidersPage').then((m) => ({ default: m.ProvidersSettings })));
const ChatSettingsPage = lazy(() => import('./pages/ChatSettingsPage').then((m) => ({ default: m.ChatSettingsPage })));

export function PageView({ page, project, onThemeChange, openPage, runCommand }: {
  page: PageRef;
  project?: ProjectState;
  onThemeChange(): void;
  openPage(p: PageRef): void;
  runCommand?(command: string): void; // opens a new session running the command
}) {
  if (page.kind === 'project' && project) {
    return <Suspense fallback={null}>{projectPage(page, project, openPage)}</Suspense>;
  }
  if (page.kind === 'settings') {
    return (
      <div className="settings-layout">
        <SettingsNav current={page.page} openPage={openPage} />
        <Suspense fallback={null}>
          <SettingsBody id={page.page} onThemeChange={onThemeChange} openPage={openPage} runCommand={runCommand} />
        </Suspense>
      </div>
    );
  }
  return null;
}

function projectPage(page: Extract<PageRef, { kind: 'project' }>, project: ProjectState, openPage: (p: PageRef) => void) {
  switch (page.page) {
    case 'home':
      return <ProjectHome project={project} />;
    case 'worktrees':
      return <WorktreesPage project={project} />;
    case 'databases':
      return <DatabasesPage project={project} />;
    case 'buckets':
      return <BucketsPage key={project.id} project={project} openPage={openPage} />;
    case 'settings':
      return <ProjectSettingsPage project={project} />;
    case 'secrets':
      return <SecretsPage key={project.id} project={project} />;
    case 'notes':
      return <NotesPage key={project.id} project={project} />;
    case 'context':
      return <ContextPage key={project.id + (page.item ?? '')} project={project} item={page.item} />;
    case 'documents':
      return <DocumentsPage key={project.id} project={project} item={page.item} />;
    case 'board':
      return <BoardPage key={project.id} project={project} openPage={openPage} />;
    case 'hosting':
      return <HostingPage key={project.id} project={project} openPage={openPage} />;
  }
  return <EmptyPage title={projectPageTitles[page.page as ProjectPage] ?? ''} sub={project.name} />;
}

function SettingsBody({ id, onThemeChange, openPage, runCommand }: {
  id: string;
  onThemeChange(): void;
  openPage(p: PageRef): void;
  runCommand?(command: string): void;
}) {
  switch (id) {
    case 'ai-claude-accounts':
      return <ClaudeAccountsPage runCommand={runCommand} />;
    case 'general':
      return <GeneralSettings />;
    case 'appearance':
      return <AppearanceSettings onThemeChange={onThemeChange} />;
    case 'sessions':
      return <ShortcutList />;
    case 'uninstall':
      return <UninstallPage />;
    case 'cloud':
      return <CloudAccountPage />;
    case 'cloud-security':
      return <CloudSecurityPage />;
    case 'cloud-storage':
      return <CloudStoragePage openPage={openPage} />;
    case 'ai-providers':
      return <ProvidersSettings />;
    case 'ai':
      return <ChatSettingsPage />;
    case 'ai-tokens':
      return <AgentTokensPage />;
    case 'privacy':
      return <PrivacySettings />;
    case 'feedback':
      return <FeedbackSettings />;
    case 'overview':
      return <OverviewGuide openPage={openPage} />;
    case 'vault':
      return <VaultGuide />;
    case 'projects':
      return <ProjectsGuide />;
    case 'claude':
      return <ClaudeGuide />;
  }
  return <EmptyPage title={settingsPage(id)?.title ?? ''} />;
}

// The settings pages by group: a column beside the page, or a list above it when the pane is
// narrow.
function SettingsNav({ current, openPage }: { current: string; openPage(p: PageRef): void }) {
  const groups = [...new Set(settingsPages.map((p) => p.group))];
  const go = (id: string) => openPage({ kind: 'settings', page: id });
  return (
    <>
      <nav className="settings-nav" aria-label="Settings">
        {groups.map((g) => (
          <div key={g} role="group" aria-label={g}>
            <div className="settings-group" aria-hidden>
              {g}
            </div>
            {settingsPages
              .filter((p) => p.group === g)
              .map((p) => (
                <button
                  key={p.id}
                  className={`page-link${p.id === current ? ' active' : ''}`}
                  aria-current={p.id === current ? 'page' : undefined}
                  onClick={() => go(p.id)}
                >
                  {p.title}
                </button>
              ))}
          </div>
        ))}
      </nav>
      <div className="settings-picker">
        <Select
          label="Settings page"
          width="full"
          value={current}
          onChange={go}
          options={settingsPages.map((p) => ({ value: p.id, label: `${p.group}: ${p.title}` }))}
        />
      </div>
    </>
  );
}
