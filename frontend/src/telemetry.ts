// Usage events the page reports: fixed names with fixed page ids only, never paths, names, keys
// or values. The back end sends them only while the user has allowed usage data.
import { ops } from './api';
import { projectPageTitles, settingsPages } from './pages';

const settingsIds = new Set(settingsPages.map((p) => p.id));

export function trackPageView(kind: 'settings' | 'project', page: string): void {
  const known = kind === 'settings' ? settingsIds.has(page) : page in projectPageTitles;
  if (!known) return;
  void ops.TrackEvent?.('page_viewed', JSON.stringify({ kind, page })).catch(() => {});
}
