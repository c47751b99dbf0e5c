import { describe, expect, it } from 'vitest';
import type { ClaudeAccountStatus } from '../api';
import { accountLine, agoText, commandForAlias, usageText } from './ClaudeAccountsPage';

const base: ClaudeAccountStatus = {
  id: 'abcdefabcdef', alias: 'Work', command: 'work', default: false, loggedIn: true, email: 'me@work.example',
  plan: 'max', org: 'Acme', commandInstalled: true, usageFetchedAt: 0,
};

describe('the command proposed for an alias', () => {
  it.each([
    ['Work Laptop!', 'claude-work-laptop'],
    ['  Second  ', 'claude-second'],
    ['Équipe Nord', 'claude-quipe-nord'],
    ['a.b_c', 'claude-a.b_c'],
    ['!!!', 'claude-'],
    ['   ', ''],
  ])('%s', (alias, command) => expect(commandForAlias(alias)).toBe(command));
});

describe('an account row', () => {
  it('joins e-mail, plan and organisation, or says why not', () => {
    expect(accountLine(base)).toBe('me@work.example · Max · Acme');
    expect(accountLine({ ...base, org: '' })).toBe('me@work.example · Max');
    expect(accountLine({ ...base, loggedIn: false })).toBe('Not logged in');
    expect(accountLine({ ...base, error: 'Claude Code was not found on this computer' })).toBe(
      'Claude Code is not installed, so this account cannot log in yet.',
    );
    expect(accountLine({ ...base, error: 'claude auth status: timed out' })).toBe('claude auth status: timed out');
  });

  it('shows the usage with its resets and when it was seen', () => {
    const now = new Date('2026-12-15T10:00:00Z');
    const soon = new Date(now.getTime() + 2 * 3600e3);
    const a = {
      ...base,
      fiveHour: { percent: 42, resetsAt: soon.toISOString() },
      sevenDay: { percent: 12, resetsAt: '2026-12-18T10:00:00Z' },
      usageFetchedAt: now.getTime() / 1000 - 180,
    };
    const text = usageText(a, now);
    const hhmm = soon.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
    const day = new Date('2026-12-18T10:00:00Z').toLocaleDateString(undefined, { weekday: 'short', day: 'numeric', month: 'short' });
    expect(text).toBe(`5 hours 42%, resets ${hhmm} · 7 days 12%, resets ${day} (seen 3 minutes ago)`);
    expect(usageText({ ...base, sevenDay: { percent: 5, resetsAt: '' } }, now)).toBe('7 days 5%');
    expect(usageText(base, now)).toBe('');
  });

  it.each([
    [10, 'just now'],
    [60, '1 minute ago'],
    [3 * 3600, '3 hours ago'],
    [86400, 'yesterday'],
    [5 * 86400, '5 days ago'],
  ])('%d seconds back reads %s', (back, text) => expect(agoText(1000000 - back, 1000000 * 1000)).toBe(text));
});
