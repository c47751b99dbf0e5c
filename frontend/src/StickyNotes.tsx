// Sticky notes: notes pinned to a folder, shown beside the session they were stuck to (or, once
// that session is gone, beside the first session in that folder).
import { lazy, Suspense, useEffect, useState } from 'react';
import { errorText, ops, type NoteMeta, type TermSession } from './api';
import { confirmDialog, IconButton } from './kit';
import { notify } from './notices';
import { getMap, setMapEntry } from './prefs';
import { stickyFor } from './pages/notesLogic';
import { PinIcon } from './pages/icons';
import './StickyNotes.css';

// The editor comes with the first pinned note, not with the page.
const NoteEditor = lazy(() => import('./pages/NoteEditor').then((m) => ({ default: m.NoteEditor })));

let notes: NoteMeta[] = [];
let loading: Promise<void> | null = null;
const listeners = new Set<(n: NoteMeta[]) => void>();

export function reloadStickyNotes(): Promise<void> {
  if (!ops.ListStickyNotes) return Promise.resolve();
  loading ??= ops
    .ListStickyNotes()
    .then((list) => {
      notes = list ?? [];
      listeners.forEach((fn) => fn(notes));
    })
    // A background list: without the vault there are simply no sticky notes to show.
    .catch(() => {
      notes = [];
      listeners.forEach((fn) => fn(notes));
    })
    .finally(() => {
      loading = null;
    });
  return loading;
}

function useStickyNotes(): NoteMeta[] {
  const [list, setList] = useState(notes);
  useEffect(() => {
    listeners.add(setList);
    if (listeners.size === 1) void reloadStickyNotes();
    return () => {
      listeners.delete(setList);
    };
  }, []);
  return list;
}

// "Stick a note" in a session's menu: a new note pinned to the session's folder.
export async function stickNote(s: TermSession): Promise<void> {
  try {
    const n = await ops.CreateStickyNote?.(s.path);
    if (!n) return;
    setMapEntry('stickyOwners', n.id, s.id);
    await reloadStickyNotes();
  } catch (e) {
    notify(errorText(e));
  }
}

async function change(n: NoteMeta, p: Promise<unknown> | undefined) {
  try {
    await p;
    setMapEntry('stickyOwners', n.id, '');
  } catch (e) {
    notify(errorText(e));
  }
  await reloadStickyNotes();
}

// The notes beside one session; nothing when it has none.
export function StickyColumn({ s, sessions }: { s: TermSession; sessions: TermSession[] }) {
  const all = useStickyNotes();
  const mine = stickyFor(s.id, sessions, all, getMap('stickyOwners'));
  if (!mine.length) return null;
  return (
    <aside className="sticky-column" aria-label="Sticky notes">
      {mine.map((n) => (
        <section key={n.id} className="sticky-note" aria-label={n.name} data-note={n.id}>
          <header className="sticky-note-head">
            <span className="sticky-note-name" title={n.name}>
              {n.name}
            </span>
            <IconButton label={`Unpin ${n.name}`} onClick={() => void change(n, ops.SetNoteSticky?.(n.id, ''))}>
              <PinIcon />
            </IconButton>
            <IconButton
              label={`Delete ${n.name}`}
              onClick={async () => {
                const ok = await confirmDialog({ title: `Delete ${n.name}?`, body: "This can't be undone.", confirm: 'Delete', danger: true });
                if (ok) await change(n, ops.DeleteNote?.(n.id));
              }}
            >
              <span aria-hidden>×</span>
            </IconButton>
          </header>
          <Suspense fallback={null}>
            <NoteEditor
              compact
              docKey={n.id}
              label={`Text of ${n.name}`}
              load={async () => (await ops.GetNoteContent?.(n.id)) ?? ''}
              save={async (c) => {
                await ops.SaveNoteContent?.(n.id, c);
              }}
            />
          </Suspense>
        </section>
      ))}
    </aside>
  );
}
