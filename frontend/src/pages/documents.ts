// The documents page's logic: labels, sizes, what a row offers and what a drop added.
import type { DocumentMeta, DroppedFile, OpenDocumentEvent } from '../api';
import type { FilesDropped } from '../windows/windows';

// "999 bytes", "1 KB", "1.0 MB", "1.0 GB": decimal units, as the back end writes them.
export function sizeText(bytes: number): string {
  if (bytes > 999_999_999) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes > 999_999) return `${(bytes / 1e6).toFixed(1)} MB`;
  if (bytes < 1000) return `${bytes} bytes`;
  return `${Math.floor(bytes / 1000)} KB`;
}

export function kindLabel(source: string): string {
  switch (source) {
    case 'page':
      return 'Published page';
    case 'doc':
      return 'Claude Doc';
    case 'file':
      return 'File';
  }
  return source || 'Document';
}

// Only what Claude made can be saved again; a file added by hand is kept as it is.
export const canSave = (d: DocumentMeta) => d.source !== 'file';
export const hasWebLink = (d: DocumentMeta) => d.source !== 'file' && d.url !== '';

// A row's title: an untitled capture reads by its first file, else by its kind.
export function titleOf(d: DocumentMeta): string {
  return d.title.trim() || d.files[0]?.name || `Untitled ${kindLabel(d.source).toLowerCase()}`;
}

export const DROP_TARGET = 'documents';

// Files dropped on this project's drop zone.
export function dropFor(drop: FilesDropped, projectId: string): string[] {
  const t = drop.target ?? {};
  return t['data-drop-target'] === DROP_TARGET && t['data-project'] === projectId ? drop.paths : [];
}

// What a drop did, in a line, and the files that did not go in.
export function dropSummary(results: DroppedFile[]): { line: string; failed: Required<DroppedFile>[] } {
  const failed = results.filter((r) => r.error).map((r) => ({ name: r.name, error: r.error ?? '' }));
  const added = results.length - failed.length;
  const line =
    added === 0
      ? results.length === 1
        ? 'The file was not added.'
        : 'No file was added.'
      : added === 1
        ? 'Added 1 document.'
        : `Added ${added} documents.`;
  return { line, failed };
}

// The data of `vesk:open-document`, checked: a target, or the error to show.
export function openDocumentTarget(d: unknown): OpenDocumentEvent {
  const o = (d ?? {}) as Record<string, unknown>;
  if (typeof o.error === 'string') return { error: o.error };
  if (typeof o.projectId === 'string' && typeof o.id === 'string' && o.projectId && o.id) return { projectId: o.projectId, id: o.id };
  return { error: 'The link named no document.' };
}
