import { describe, expect, it } from 'vitest';
import type { HostingApp } from '../api';
import { appsOfProject, bucketSavedName, linkedVariablesText } from './hostingLogic';

const app = (name: string, project?: string): HostingApp => ({ name, project, environments: [] });

describe('the apps a project shows', () => {
  // Filed under this project; under another project here; under a project this computer does
  // not have, claimed through saved things or not; and a failing look-up.
  const apps = [app('shop', 'p1'), app('blog', 'p2'), app('cart', 'elsewhere'), app('wiki', 'elsewhere'), app('docs'), app('gone', 'x')];
  const saved: Record<string, string> = { cart: 'p1', wiki: 'p2', docs: 'p1', blog: 'p1' };
  const projectOf = (a: string) => (a === 'gone' ? Promise.reject(new Error('vault locked')) : Promise.resolve(saved[a] ?? ''));

  it.each([
    ['p1', ['shop', 'cart', 'docs']],
    ['p2', ['blog', 'wiki']],
    ['p3', []],
  ])('for %s', async (project, names) => {
    const mine = await appsOfProject(apps, project, new Set(['p1', 'p2', 'p3']), projectOf);
    expect(mine.map((a) => a.name)).toEqual(names);
  });

  it('asks only about apps filed under a project this computer does not have', async () => {
    const asked: string[] = [];
    await appsOfProject(apps, 'p1', new Set(['p1', 'p2']), (a) => (asked.push(a), Promise.resolve('')));
    expect(asked).toEqual(['cart', 'wiki', 'docs', 'gone']);
  });
});

describe('hosting texts', () => {
  it('names a saved bucket by app, environment and bucket', () => {
    expect(bucketSavedName('shop', 'production', 'files')).toBe('shop production files');
  });

  it('lists the variables linked to a secret', () => {
    expect(
      linkedVariablesText([
        { app: 'shop', environment: 'production', name: 'STRIPE_KEY' },
        { app: 'shop', environment: 'staging', name: 'STRIPE_KEY' },
      ]),
    ).toBe('STRIPE_KEY in shop (production), STRIPE_KEY in shop (staging)');
  });
});
