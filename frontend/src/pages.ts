// Which pages a project offers and which settings pages exist.

export const projectPageTitles = {
  home: 'Home',
  notes: 'Notes',
  secrets: 'Secrets',
  worktrees: 'Worktrees',
  context: 'Context',
  databases: 'Databases',
  hosting: 'Hosting',
  buckets: 'Buckets',
  board: 'Board',
  documents: 'Documents',
  settings: 'Settings',
} as const;

export type ProjectPage = keyof typeof projectPageTitles;

export interface ProjectKind {
  global: boolean;
  role: string; // "owner" when the project records none
}

// The pages of a project in the side column's order, its home page first. The buckets page is
// reached from the hosting page and is not listed.
export function projectPages(p: ProjectKind, hostingAvailable: boolean): ProjectPage[] {
  if (p.global) return ['home', 'notes', 'secrets', 'context', 'databases', 'settings'];
  if (p.role !== '' && p.role !== 'owner') return ['home', 'board', 'worktrees', 'settings'];
  const all: ProjectPage[] = ['home', 'notes', 'secrets', 'worktrees', 'context', 'databases', 'hosting', 'board', 'documents', 'settings'];
  return hostingAvailable ? all : all.filter((x) => x !== 'hosting');
}

export interface SettingsPage {
  id: string;
  title: string;
  group: string;
}

export const settingsPages: SettingsPage[] = [
  { id: 'general', title: 'General', group: 'App' },
  { id: 'appearance', title: 'Appearance', group: 'App' },
  { id: 'ai', title: 'Chat', group: 'AI & Agents' },
  { id: 'ai-providers', title: 'Model providers', group: 'AI & Agents' },
  { id: 'ai-claude-accounts', title: 'Claude accounts', group: 'AI & Agents' },
  { id: 'ai-tokens', title: 'Agent tokens', group: 'AI & Agents' },
  { id: 'cloud', title: 'Account', group: 'Cloud' },
  { id: 'cloud-security', title: 'Security', group: 'Cloud' },
  { id: 'cloud-storage', title: 'Storage', group: 'Cloud' },
  { id: 'privacy', title: 'Privacy', group: 'App' },
  { id: 'feedback', title: 'Feedback', group: 'App' },
  { id: 'uninstall', title: 'Uninstall', group: 'App' },
  { id: 'overview', title: 'Overview', group: 'Guide' },
  { id: 'sessions', title: 'Sessions', group: 'Guide' },
  { id: 'vault', title: 'Vault', group: 'Guide' },
  { id: 'projects', title: 'Projects', group: 'Guide' },
  { id: 'claude', title: 'Claude Code', group: 'Guide' },
];

export function settingsPage(id: string): SettingsPage | undefined {
  return settingsPages.find((p) => p.id === id);
}
