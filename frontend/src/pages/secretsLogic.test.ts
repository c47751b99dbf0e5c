import { describe, expect, it } from 'vitest';
import type { SecretActivityEntry, SecretMeta } from '../api';
import { countsLine, entryText, filterSecrets, localMidnight, recentUse, usedToday } from './secretsLogic';

const secret = (over: Partial<SecretMeta>): SecretMeta => ({
  id: 's1', projectId: 'p1', key: 'API_KEY', description: '', disabled: false, preview: '', updatedAt: 0, ...over,
});
const exec = (over: Partial<SecretActivityEntry>): SecretActivityEntry => ({
  id: 'e1', kind: 'exec', projectId: 'p1', agent: 'you', source: 'cli', exitCode: 0, durationMs: 1, at: 100, secretIds: ['s1'], ...over,
});

describe('a run that names the key', () => {
  it.each([
    ['echo $API_KEY', true],
    ['echo ${API_KEY}', true],
    ['curl -H "x: $API_KEY"', true],
    ['echo $API_KEY/path', true],
    ['echo $API_KEY_2', false],
    ['echo $API_KEYS', false],
    ['echo $API_KEY9', false],
    ['echo API_KEY', false],
    ['echo ${API_KEY', true],
    ['echo $api_key', false],
  ])('%s → %s', (command, marked) => {
    expect(entryText(exec({ command }), 'API_KEY').includes(' · names $API_KEY')).toBe(marked);
  });

  it('escapes the key and adds a failed exit', () => {
    expect(entryText(exec({ command: 'echo $A.B', exitCode: 2 }), 'A.B')).toBe('echo $A.B · names $A.B · exit 2');
    expect(entryText(exec({ command: 'echo $AxB' }), 'A.B')).toBe('echo $AxB');
  });

  it('counts a run for every injected secret and marks only the named one', () => {
    const run = exec({ command: 'deploy --token $TOKEN', secretIds: ['s1', 's2'] });
    const reveal: SecretActivityEntry = { ...exec({}), id: 'e2', kind: 'reveal', secretId: 's2', secretIds: undefined, at: 50 };
    const other = secret({ id: 's2', key: 'TOKEN' });
    expect(recentUse(secret({}), [run, reveal, run])).toEqual([run]);
    expect(recentUse(other, [reveal, run]).map((e) => e.id)).toEqual(['e1', 'e2']);
    expect(entryText(run, 'API_KEY')).toBe('deploy --token $TOKEN');
    expect(entryText(run, 'TOKEN')).toBe('deploy --token $TOKEN · names $TOKEN');
  });
});

describe('the filter', () => {
  const list = [secret({ id: 'a', key: 'STRIPE_KEY', description: 'Payments' }), secret({ id: 'b', key: 'DB_URL', description: 'the stripe mirror' })];
  it.each([
    ['', ['a', 'b']],
    ['  stripe ', ['a', 'b']],
    ['PAYMENTS', ['a']],
    ['db_', ['b']],
    ['nothing', []],
  ])('%j keeps %j', (filter, ids) => {
    expect(filterSecrets(list, filter).map((s) => s.id)).toEqual(ids);
  });
});

describe('used today', () => {
  it('starts at the local midnight', () => {
    const now = new Date(2026, 11, 13, 0, 5).getTime();
    const midnight = localMidnight(now);
    expect(midnight).toBe(new Date(2026, 11, 13, 0, 0).getTime() / 1000);
    const list = [
      secret({ id: 'before', lastUsedAt: midnight - 1 }),
      secret({ id: 'at', lastUsedAt: midnight }),
      secret({ id: 'after', lastUsedAt: midnight + 1 }),
      secret({ id: 'later', lastUsedAt: midnight + 200 }),
      secret({ id: 'never' }),
    ];
    expect(usedToday(list, now).map((s) => s.id)).toEqual(['later', 'after']);
    // One minute before midnight the day before counts instead.
    const lateEvening = new Date(2026, 11, 12, 23, 59).getTime();
    expect(usedToday(list, lateEvening).map((s) => s.id)).toEqual(['later', 'after', 'at', 'before']);
  });
});

describe('the header line', () => {
  it.each([
    [{ loaded: false, isGlobal: false, projectName: 'Acme', own: 0, global: 0, cloud: false }, 'Loading…'],
    [{ loaded: true, isGlobal: false, projectName: 'Acme', own: 3, global: 2, cloud: false }, '3 in Acme · 2 global · encrypted on this computer'],
    [{ loaded: true, isGlobal: false, projectName: 'Acme', own: 3, global: null, cloud: true }, '3 in Acme · encrypted on this computer and in Vesk Cloud'],
    [{ loaded: true, isGlobal: true, projectName: 'Global', own: 4, global: null, cloud: false }, '4 shared with every project · encrypted on this computer'],
  ])('%j', (o, want) => {
    expect(countsLine(o)).toBe(want);
  });
});
