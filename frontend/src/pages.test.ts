import { describe, expect, it } from 'vitest';
import { projectPages, projectPageTitles, type ProjectKind } from './pages';

describe('pages of a project', () => {
  const cases: [string, ProjectKind, boolean, string[]][] = [
    ['the Global project', { global: true, role: 'owner' }, true, ['Home', 'Notes', 'Secrets', 'Context', 'Databases', 'Settings']],
    ['a shared project as editor', { global: false, role: 'editor' }, true, ['Home', 'Board', 'Worktrees', 'Settings']],
    ['a shared project as viewer', { global: false, role: 'viewer' }, false, ['Home', 'Board', 'Worktrees', 'Settings']],
    ['an owned project with hosting', { global: false, role: 'owner' }, true,
      ['Home', 'Notes', 'Secrets', 'Worktrees', 'Context', 'Databases', 'Hosting', 'Board', 'Documents', 'Settings']],
    ['an owned project without hosting', { global: false, role: 'owner' }, false,
      ['Home', 'Notes', 'Secrets', 'Worktrees', 'Context', 'Databases', 'Board', 'Documents', 'Settings']],
    ['a project with no recorded role', { global: false, role: '' }, false,
      ['Home', 'Notes', 'Secrets', 'Worktrees', 'Context', 'Databases', 'Board', 'Documents', 'Settings']],
  ];
  it.each(cases)('%s', (_, kind, hosting, titles) => {
    expect(projectPages(kind, hosting).map((p) => projectPageTitles[p])).toEqual(titles);
  });

  it('never lists the buckets page, which the hosting page reaches', () => {
    for (const [, kind] of cases) expect(projectPages(kind, true)).not.toContain('buckets');
  });
});
