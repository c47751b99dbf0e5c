// What the secrets page computes from the listed secrets and their activity: the filter, the
// views, the last-use and recent-use texts.
import type { SecretActivityEntry, SecretMeta } from '../api';

const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// True when the command refers to the key: "$" or "${", the key, then "}", a character other
// than a letter, digit or "_", or the end.
export function namesKey(command: string, key: string): boolean {
  if (!key) return false;
  return new RegExp('\\$\\{?' + escapeRe(key) + '(?:\\}|[^A-Za-z0-9_]|$)').test(command);
}

// The secrets whose lower-cased key or description holds the trimmed, lower-cased filter.
export function filterSecrets(list: SecretMeta[], filter: string): SecretMeta[] {
  const f = filter.trim().toLowerCase();
  if (!f) return list;
  return list.filter((s) => s.key.toLowerCase().includes(f) || s.description.toLowerCase().includes(f));
}

// Unix seconds of the local midnight that began the day of `now` (milliseconds).
export function localMidnight(now: number): number {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  return Math.floor(d.getTime() / 1000);
}

// The secrets last used after today's local midnight, newest use first.
export function usedToday(list: SecretMeta[], now: number): SecretMeta[] {
  const since = localMidnight(now);
  return list.filter((s) => (s.lastUsedAt ?? 0) > since).sort((a, b) => (b.lastUsedAt ?? 0) - (a.lastUsedAt ?? 0));
}

// "now", "5 min ago", "3 h ago", "yesterday", "4 days ago", else the date.
export function relativeTime(at: number, now: number): string {
  const s = Math.max(0, Math.floor(now / 1000) - at);
  if (s < 60) return 'now';
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  const days = Math.floor(s / 86400);
  if (days === 1) return 'yesterday';
  if (days < 7) return `${days} days ago`;
  return new Date(at * 1000).toLocaleDateString();
}

const useWords: Record<string, string> = { exec: 'named in a run', reveal: 'revealed', lookup: 'looked up', read: 'read' };

// The "Last used" column of a row.
export function lastUseText(s: SecretMeta, now: number): string {
  if (s.disabled) return 'hidden from agents';
  if (!s.lastUsedAt) return 'not used yet';
  return `${relativeTime(s.lastUsedAt, now)} · ${useWords[s.lastUse ?? ''] ?? 'used'}`;
}

// The newest entries that concern a secret: a run that injected it, or a read of it. Entries of
// the project's and the Global project's activity may repeat; each counts once.
export function recentUse(secret: SecretMeta, entries: SecretActivityEntry[], limit = 5): SecretActivityEntry[] {
  const seen = new Set<string>();
  return entries
    .filter((e) => {
      if (seen.has(e.id)) return false;
      seen.add(e.id);
      return e.kind === 'exec' ? (e.secretIds ?? []).includes(secret.id) : e.secretId === secret.id;
    })
    .sort((a, b) => b.at - a.at)
    .slice(0, limit);
}

// What happened in an entry, for the secret's key.
export function entryText(e: SecretActivityEntry, key: string): string {
  switch (e.kind) {
    case 'exec': {
      let t = e.command ?? '';
      if (namesKey(t, key)) t += ` · names $${key}`;
      if (e.exitCode !== 0) t += ` · exit ${e.exitCode}`;
      return t;
    }
    case 'reveal':
      return 'Revealed or copied in Vesk';
    case 'read':
      return 'Read with vesk get --unmask';
    case 'lookup':
      return e.source === 'mcp' ? 'Looked up with get_secret' : 'Looked up with vesk get';
  }
  return e.kind;
}

// Who acted, and where: "Claude" or "You", the session, another project, the folder.
export function entryWho(
  e: SecretActivityEntry,
  secretProject: string,
  sessionName: (id: string) => string | undefined,
  projectName: (id: string) => string | undefined,
): string {
  const parts = [e.agent === 'claude' ? 'Claude' : 'You'];
  const session = e.session ? sessionName(e.session) : undefined;
  if (session) parts.push(session);
  if (e.projectId && e.projectId !== secretProject) parts.push(projectName(e.projectId) ?? e.projectId);
  if (e.cwd) parts.push(e.cwd);
  return parts.join(' · ');
}

// The header's line of counts.
export function countsLine(o: {
  loaded: boolean;
  isGlobal: boolean;
  projectName: string;
  own: number;
  global: number | null; // null without a Global project
  cloud: boolean;
}): string {
  if (!o.loaded) return 'Loading…';
  let t = o.isGlobal ? `${o.own} shared with every project · ` : `${o.own} in ${o.projectName}`;
  if (!o.isGlobal) t += o.global !== null ? ` · ${o.global} global · ` : ' · ';
  t += 'encrypted on this computer';
  if (o.cloud) t += ' and in Vesk Cloud';
  return t;
}
