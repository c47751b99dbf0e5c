// The notes page of a project: its pages as a tree beside the open page. Pages are made, renamed
// in place, given an icon, dragged to a new place (before, after or inside another page) and
// deleted with or without the pages they hold.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { DndContext, PointerSensor, pointerWithin, useDraggable, useDroppable, useSensor, useSensors, type DragEndEvent, type DragMoveEvent } from '@dnd-kit/core';
import { errorText, ops, type NoteMeta, type ProjectState } from '../api';
import { Button, confirmDialog, Dialog, EmptyState, IconButton, Menu, MenuItem, MenuSeparator, Page, PageHeader, StatusBadge } from '../kit';
import { notify } from '../notices';
import { getMap, setMapEntry } from '../prefs';
import { reloadStickyNotes } from '../StickyNotes';
import { MoreIcon, PinIcon } from './icons';
import { NoteEditor } from './NoteEditor';
import { ancestors, buildTree, dropZone, iconSymbol, movesForDrop, nodeIndex, noteIcons, pickOpen, visibleRows, type DropZone, type NoteNode } from './notesLogic';
import { relativeTime } from './secretsLogic';
import './NotesPage.css';

const RELOAD_AFTER_SAVE_MS = 1500;
const DRAG_START_PX = 5;

export function NotesPage({ project }: { project: ProjectState }) {
  const [notes, setNotes] = useState<NoteMeta[] | null>(null);
  const [open, setOpenState] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [renaming, setRenaming] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<NoteMeta | null>(null);
  const [picking, setPicking] = useState<NoteMeta | null>(null);
  const [drop, setDrop] = useState<{ target: string; zone: DropZone } | null>(null);
  const [dragging, setDragging] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const reloadTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const [fresh, setFresh] = useState<string | null>(null);

  const load = useCallback(async () => {
    try {
      const list = (await ops.ListNotes?.(project.id)) ?? [];
      setNotes(list);
      setNow(Date.now());
      return list;
    } catch (e) {
      notify(errorText(e));
      setNotes((n) => n ?? []);
      return null;
    }
  }, [project.id]);

  useEffect(() => {
    void load();
    return () => clearTimeout(reloadTimer.current);
  }, [load]);

  const roots = useMemo(() => buildTree(notes ?? []), [notes]);
  const index = useMemo(() => nodeIndex(roots), [roots]);
  const rows = visibleRows(roots, (id) => expanded.has(id));

  const setOpen = useCallback(
    (id: string | null) => {
      setOpenState(id);
      setMapEntry('lastNote', project.id, id ?? '');
    },
    [project.id],
  );

  // The page to show: the one asked for, the last one opened here, else the first; the pages
  // above it are opened.
  useEffect(() => {
    if (!notes) return;
    if (open && notes.some((n) => n.id === open)) return;
    const id = pickOpen(roots, notes, open ? undefined : getMap('lastNote')[project.id]);
    setOpen(id);
    if (id) setExpanded((s) => new Set([...s, ...ancestors(notes, id)]));
  }, [notes]); // eslint-disable-line react-hooks/exhaustive-deps

  const act = async (p: Promise<unknown> | undefined) => {
    try {
      await p;
    } catch (e) {
      notify(errorText(e));
    }
    void reloadStickyNotes(); // pins and deletes show beside the sessions too
    return load();
  };

  const newPage = async (parent: NoteMeta | null) => {
    try {
      const n = await ops.AddNotePage?.(project.id, parent?.id ?? '', '');
      if (!n) return;
      if (parent) setExpanded((s) => new Set([...s, parent.id]));
      await load();
      setFresh(n.id);
      setOpen(n.id);
      setRenaming(null);
    } catch (e) {
      notify(errorText(e));
    }
  };

  const rename = async (n: NoteMeta, name: string) => {
    setRenaming(null);
    if (name.trim() === n.name) return;
    await act(ops.UpdateNoteMeta?.(n.id, name));
  };

  const remove = async (n: NoteMeta) => {
    const kids = index.get(n.id)?.children.length ?? 0;
    if (kids) return setDeleting(n);
    const ok = await confirmDialog({
      title: `Delete ${n.name}?`,
      body: "This can't be undone." + (project.cloudSync ? ' It will also be removed from your other devices.' : ''),
      confirm: 'Delete',
      danger: true,
    });
    if (ok) await act(ops.DeleteNotePage?.(n.id, false));
  };

  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: DRAG_START_PX } }));
  const zoneOf = (e: DragMoveEvent) => {
    const over = e.over;
    if (!over || over.id === e.active.id) return null;
    const start = e.activatorEvent as PointerEvent;
    const y = start.clientY + e.delta.y;
    return { target: String(over.id), zone: dropZone(y, over.rect.top, over.rect.height) };
  };
  const dragEnd = async (e: DragEndEvent) => {
    const at = zoneOf(e);
    setDrop(null);
    setDragging(null);
    if (!at || !notes) return;
    const moves = movesForDrop(notes, String(e.active.id), at.target, at.zone);
    if (!moves.length) return;
    try {
      for (const m of moves) await ops.MoveNote?.(m.id, m.parentId, m.order);
      if (at.zone === 'inside') setExpanded((s) => new Set([...s, at.target]));
    } catch (err) {
      notify(errorText(err));
    }
    await load();
  };

  const saved = () => {
    clearTimeout(reloadTimer.current);
    reloadTimer.current = setTimeout(() => void load(), RELOAD_AFTER_SAVE_MS);
  };

  const menu = (n: NoteMeta) => (
    <>
      <MenuItem onSelect={() => void newPage(n)}>New page inside</MenuItem>
      <MenuItem onSelect={() => setRenaming(n.id)}>Rename</MenuItem>
      <MenuItem onSelect={() => setPicking(n)}>Choose icon…</MenuItem>
      {n.stickyPath && <MenuItem onSelect={() => void act(ops.SetNoteSticky?.(n.id, ''))}>Unpin from its folder</MenuItem>}
      <MenuSeparator />
      <MenuItem danger onSelect={() => void remove(n)}>
        Delete…
      </MenuItem>
    </>
  );

  const openNote = notes?.find((n) => n.id === open) ?? null;
  const newButton = (
    <Button variant="primary" onClick={() => void newPage(null)}>
      New page
    </Button>
  );

  return (
    <Page width="wide" className="notes-page">
      <PageHeader title="Notes" sub={project.name} actions={newButton} />
      {notes && notes.length === 0 ? (
        <EmptyState action={newButton}>
          {project.global
            ? 'Pages of no one project: notes of your own, and sticky notes of folders outside every project.'
            : 'Pages you write for this project: plans, findings, how-tos.'}{' '}
          Pages can hold pages of their own.
        </EmptyState>
      ) : (
        <div className="notes-split">
          <nav className="notes-tree" aria-label="Pages">
            <DndContext
              sensors={sensors}
              collisionDetection={pointerWithin}
              onDragStart={(e) => setDragging(String(e.active.id))}
              onDragMove={(e) => setDrop(zoneOf(e))}
              onDragOver={(e) => setDrop(zoneOf(e as DragMoveEvent))}
              onDragEnd={(e) => void dragEnd(e)}
              onDragCancel={() => {
                setDrop(null);
                setDragging(null);
              }}
            >
              <ul className="notes-rows">
                {rows.map((node) => (
                  <TreeRow
                    key={node.note.id}
                    node={node}
                    open={node.note.id === open}
                    expanded={expanded.has(node.note.id)}
                    renaming={renaming === node.note.id}
                    drop={drop?.target === node.note.id ? drop.zone : null}
                    dragging={dragging === node.note.id}
                    choose={() => {
                      setFresh(null);
                      setOpen(node.note.id);
                    }}
                    toggle={() =>
                      setExpanded((s) => {
                        const next = new Set(s);
                        if (!next.delete(node.note.id)) next.add(node.note.id);
                        return next;
                      })
                    }
                    startRename={() => setRenaming(node.note.id)}
                    rename={(name) => void rename(node.note, name)}
                    cancelRename={() => setRenaming(null)}
                    menu={menu(node.note)}
                  />
                ))}
              </ul>
            </DndContext>
            <p className="muted notes-about">Drag a page onto another to put it inside, or to its top or bottom edge to put it before or after.</p>
          </nav>
          <div className="notes-open">
            {openNote && (
              <OpenPage
                key={openNote.id}
                note={openNote}
                now={now}
                fresh={fresh === openNote.id}
                rename={(name) => void rename(openNote, name)}
                pickIcon={() => setPicking(openNote)}
                unpin={() => void act(ops.SetNoteSticky?.(openNote.id, ''))}
                saved={saved}
              />
            )}
          </div>
        </div>
      )}
      {deleting && (
        <DeleteWithPages
          note={deleting}
          count={index.get(deleting.id)?.children.length ?? 0}
          close={() => setDeleting(null)}
          remove={(withPages) => {
            const n = deleting;
            setDeleting(null);
            void act(ops.DeleteNotePage?.(n.id, withPages));
          }}
        />
      )}
      {picking && (
        <IconPicker
          note={picking}
          close={() => setPicking(null)}
          pick={(icon) => {
            const n = picking;
            setPicking(null);
            void act(ops.SetNoteIcon?.(n.id, icon));
          }}
        />
      )}
    </Page>
  );
}

function TreeRow({ node, open, expanded, renaming, drop, dragging, choose, toggle, startRename, rename, cancelRename, menu }: {
  node: NoteNode;
  open: boolean;
  expanded: boolean;
  renaming: boolean;
  drop: DropZone | null;
  dragging: boolean;
  choose(): void;
  toggle(): void;
  startRename(): void;
  rename(name: string): void;
  cancelRename(): void;
  menu: React.ReactNode;
}) {
  const n = node.note;
  const drag = useDraggable({ id: n.id, disabled: renaming });
  const target = useDroppable({ id: n.id });
  const ref = (el: HTMLLIElement | null) => {
    drag.setNodeRef(el);
    target.setNodeRef(el);
  };
  const cls = ['notes-row', open && 'open', dragging && 'dragging', drop && `drop-${drop}`].filter(Boolean).join(' ');
  return (
    <li ref={ref} className={cls} data-note={n.id} style={{ paddingLeft: `calc(${node.depth} * var(--space-4))` }} {...drag.listeners}>
      {node.children.length ? (
        <button className="notes-toggle" aria-expanded={expanded} aria-label={`${expanded ? 'Close' : 'Open'} ${n.name}`} onClick={toggle}>
          {expanded ? '▾' : '▸'}
        </button>
      ) : (
        <span className="notes-toggle" aria-hidden />
      )}
      <span className={`notes-row-icon${iconSymbol(n.icon) ? '' : ' none'}`} aria-hidden>
        {iconSymbol(n.icon) || iconSymbol('page')}
      </span>
      {renaming ? (
        <RenameField name={n.name} label="Page name" className="notes-row-rename" done={rename} cancel={cancelRename} />
      ) : (
        <button className="notes-row-name" aria-current={open ? 'page' : undefined} onClick={choose} onDoubleClick={startRename}>
          {n.name}
        </button>
      )}
      {n.stickyPath && (
        <span className="notes-row-pin" title={`Pinned to ${n.stickyPath}`}>
          <PinIcon />
          <span className="kit-visually-hidden">pinned</span>
        </span>
      )}
      <Menu
        trigger={
          <IconButton label={`More for ${n.name}`} className="notes-row-menu">
            <MoreIcon />
          </IconButton>
        }
      >
        {menu}
      </Menu>
    </li>
  );
}

// A name edited in place: Enter or leaving the field keeps it, Escape goes back. The page's title
// (keepOpen) stays a field afterwards; a row's field closes.
function RenameField({ name, label, className, done, cancel, keepOpen, autoSelect, onEnter }: {
  name: string;
  onEnter?(): void; // after Enter kept the name (the page's title: the text below takes the typing)
  label: string;
  className: string;
  done(name: string): void;
  cancel(): void;
  keepOpen?: boolean;
  autoSelect?: boolean;
}) {
  const [value, setValue] = useState(name);
  const skip = useRef(false); // the blur after Escape, or after a row's field was finished
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => setValue(name), [name]);
  useEffect(() => {
    if (!autoSelect && keepOpen) return;
    input.current?.focus();
    input.current?.select();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const commit = () => {
    if (!keepOpen) skip.current = true;
    if (value.trim() && value !== name) done(value);
    else {
      setValue(name);
      if (!keepOpen) cancel();
    }
  };
  return (
    <input
      ref={input}
      className={className}
      aria-label={label}
      value={value}
      onChange={(e) => setValue(e.target.value)}
      onPointerDown={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          if (keepOpen) {
            input.current?.blur();
            onEnter?.();
          } else commit();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          skip.current = true;
          setValue(name);
          cancel();
          if (keepOpen) input.current?.blur();
        }
      }}
      onBlur={() => {
        if (skip.current) {
          if (keepOpen) skip.current = false;
          return;
        }
        commit();
      }}
    />
  );
}

function OpenPage({ note, now, fresh, rename, pickIcon, unpin, saved }: {
  note: NoteMeta;
  now: number;
  fresh: boolean; // just made: its title takes the typing
  rename(name: string): void;
  pickIcon(): void;
  unpin(): void;
  saved(): void;
}) {
  const body = useRef<HTMLElement>(null);
  return (
    <article className="notes-page-body" aria-label={note.name} ref={body}>
      <div className="notes-title-line">
        <IconButton label="Choose icon" className={`notes-title-icon${iconSymbol(note.icon) ? '' : ' none'}`} onClick={pickIcon}>
          <span aria-hidden>{iconSymbol(note.icon) || iconSymbol('page')}</span>
        </IconButton>
        <RenameField name={note.name} label="Page title" className="notes-title" done={rename}
          cancel={() => {}}
          keepOpen
          autoSelect={fresh}
          onEnter={() => body.current?.querySelector<HTMLElement>('.note-editor-text')?.focus()}
        />
      </div>
      <div className="notes-facts muted">
        <span>Edited {relativeTime(note.updatedAt, now)}</span>
        {note.stickyPath && (
          <span className="notes-pinned">
            <StatusBadge tone="info">Pinned to {note.stickyPath}</StatusBadge>
            <Button variant="link" onClick={unpin}>
              Unpin
            </Button>
          </span>
        )}
      </div>
      <NoteEditor
        docKey={note.id}
        label={`Text of ${note.name}`}
        load={async () => (await ops.GetNoteContent?.(note.id)) ?? ''}
        save={async (c) => {
          await ops.SaveNoteContent?.(note.id, c);
        }}
        onSaved={saved}
      />
    </article>
  );
}

function DeleteWithPages({ note, count, close, remove }: { note: NoteMeta; count: number; close(): void; remove(withPages: boolean): void }) {
  return (
    <Dialog
      open
      width="small"
      onClose={close}
      title={`Delete ${note.name}?`}
      footer={
        <>
          <Button onClick={close}>Cancel</Button>
          <Button onClick={() => remove(false)}>Keep its pages</Button>
          <Button variant="danger" onClick={() => remove(true)}>
            Delete its pages too
          </Button>
        </>
      }
    >
      <p>
        {note.name} holds {count === 1 ? 'a page' : `${count} pages`}. Delete {count === 1 ? 'it' : 'them'} too, or keep {count === 1 ? 'it' : 'them'} where
        this page was? This can&apos;t be undone.
      </p>
    </Dialog>
  );
}

function IconPicker({ note, close, pick }: { note: NoteMeta; close(): void; pick(icon: string): void }) {
  return (
    <Dialog
      open
      width="small"
      onClose={close}
      title={`Icon of ${note.name}`}
      footer={
        <>
          <Button onClick={() => pick('')}>No icon</Button>
          <Button onClick={close}>Cancel</Button>
        </>
      }
    >
      <div className="notes-icons" role="group" aria-label="Icons">
        {noteIcons.map(([name, symbol]) => (
          <button
            key={name}
            className={`notes-icon-choice${note.icon === name ? ' chosen' : ''}`}
            aria-label={name}
            aria-pressed={note.icon === name}
            onClick={() => pick(name)}
          >
            <span aria-hidden>{symbol}</span>
          </button>
        ))}
      </div>
    </Dialog>
  );
}
