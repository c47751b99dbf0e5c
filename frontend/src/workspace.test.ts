import { describe, expect, it } from 'vitest';
import type { ProjectState, RepoState } from './api';
import type { TermSession } from './terminal/types';
import { distinctNames, projectOfPath } from './workspace';

const repo = (path: string, worktrees: string[] = []): RepoState => ({
  path,
  name: path.split('/').pop()!,
  isGit: true,
  error: '',
  worktrees: worktrees.map((p, i) => ({ path: p, isMain: i === 0 }) as never),
});
const project = (id: string, repos: RepoState[]): ProjectState =>
  ({ id, name: id, description: '', icon: '', global: false, cloudSync: false, cloudProjectId: '', role: 'owner', branchPrefix: '', repos }) as ProjectState;

describe('the project of a session folder', () => {
  const projects = [
    project('a', [repo('/src/app', ['/src/app', '/src/app-wt/fix'])]),
    project('b', [repo('/src/lib/')]),
    project('c', [repo('/src/app')]),
  ];
  const cases: [string, string | undefined][] = [
    ['/src/app', 'a'],
    ['/src/app/pkg/x', 'a'],
    ['/src/app-wt/fix/sub', 'a'],
    ['/src/apple', undefined],
    ['/src/lib', 'b'],
    ['/src/lib/x', 'b'],
    ['/elsewhere', undefined],
  ];
  it.each(cases)('%s belongs to %s', (path, want) => {
    expect(projectOfPath(projects, path)?.id).toBe(want);
  });
});

describe('session names in the side column', () => {
  const tab = (id: string, title: string, customTitle = ''): TermSession =>
    ({ id, path: '/src/' + title, title, customTitle, cols: 80, rows: 24, createdAt: 0, exited: false, busy: false, window: 'main', color: '', group: '' });
  it('numbers the later tabs of one name, in order, and leaves distinct names alone', () => {
    const tabs = [tab('a', 'shop'), tab('b', 'harbour'), tab('c', 'shop'), tab('d', 'shop', 'api'), tab('e', 'shop')];
    expect(distinctNames(tabs, { b: 'vim' }, {})).toEqual({ a: 'shop', b: 'vim', c: 'shop 2', d: 'api', e: 'shop 3' });
  });
});
