// The bucket page's small rules: breadcrumbs, sizes, dropped paths and the link durations.
import type { HostingBucketTransfer } from '../api';

export interface Crumb {
  folder: string; // the folder's key, "" for the top
  label: string;
}

// The top, then one crumb per folder level of `folder` ("a/b/").
export function bucketCrumbs(folder: string): Crumb[] {
  const out: Crumb[] = [{ folder: '', label: 'Top' }];
  let key = '';
  for (const part of folder.split('/')) {
    if (!part) continue;
    key += part + '/';
    out.push({ folder: key, label: part });
  }
  return out;
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

// Local paths of files dropped from the file manager (a text/uri-list of file:// addresses).
export function dropPaths(uriList: string): string[] {
  const out: string[] = [];
  for (const line of uriList.split(/\r?\n/)) {
    const t = line.trim();
    if (!t || t.startsWith('#') || !t.startsWith('file://')) continue;
    try {
      const u = new URL(t);
      if (u.host && u.host !== 'localhost') continue;
      out.push(decodeURIComponent(u.pathname));
    } catch {
      // not an address
    }
  }
  return out;
}

export function transferSummary(t: HostingBucketTransfer): string {
  const files = t.totalFiles === 1 ? '1 file' : `${t.totalFiles} files`;
  return `${t.files} of ${files}, ${sizeText(t.bytes)} of ${sizeText(t.totalBytes)}`;
}

export const linkDurations = [
  { value: 3600, label: 'An hour' },
  { value: 86400, label: 'A day' },
  { value: 604800, label: 'A week' },
];

// A short modification time: the time of day for today, else the date.
export function modifiedText(seconds: number, now = new Date()): string {
  const d = new Date(seconds * 1000);
  if (d.toDateString() === now.toDateString()) return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  return d.toLocaleDateString();
}
