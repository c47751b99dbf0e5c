// The context page of a project: its context files in the user's order beside the open file,
// whose title, description, switch and text are edited in place.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, ops, type ContextMeta, type ProjectState } from '../api';
import { on } from '../bridge';
import {
  Button,
  confirmDialog,
  ContextMenu,
  EmptyState,
  Fields,
  FormDialog,
  FormRow,
  IconButton,
  Menu,
  MenuItem,
  MenuSeparator,
  Page,
  PageHeader,
  StatusBadge,
  Switch,
  TextField,
} from '../kit';
import { notify } from '../notices';
import { usePageEnv } from '../pageEnv';
import { applyOrder, getOrder, setOrder } from '../prefs';
import { useSubmit } from '../useSubmit';
import { MoreIcon } from './icons';
import { NoteEditor } from './NoteEditor';
import { relativeTime } from './secretsLogic';
import './ContextPage.css';

const RELOAD_AFTER_SAVE_MS = 1500;
const DRAG_START_PX = 5;

// Every run of white space one blank, the ends trimmed.
export function tidyTitle(s: string): string {
  return s.replace(/\s+/g, ' ').trim();
}

// Moves id before or after another id in the order of the listed ids.
export function reorder(ids: string[], id: string, target: string, after: boolean): string[] {
  if (id === target) return ids;
  const rest = ids.filter((x) => x !== id);
  const i = rest.indexOf(target);
  if (i < 0) return ids;
  rest.splice(after ? i + 1 : i, 0, id);
  return rest;
}

export function ContextPage({ project, item }: { project: ProjectState; item?: string }) {
  const env = usePageEnv();
  const orderKey = 'ctx-' + project.id;
  const [files, setFiles] = useState<ContextMeta[] | null>(null);
  const [order, setOrderState] = useState(() => getOrder(orderKey));
  const [open, setOpen] = useState<string | null>(item ?? null);
  const [made, setMade] = useState<string | null>(null); // the file made last, whose text takes the focus
  useEffect(() => {
    if (open !== made) setMade(null);
  }, [open, made]);
  const [creating, setCreating] = useState(false);
  const [renaming, setRenaming] = useState<ContextMeta | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const reloadTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const load = useCallback(async () => {
    try {
      const list = (await ops.ListContextFiles?.(project.id)) ?? [];
      setFiles(list);
      setNow(Date.now());
      return list;
    } catch (e) {
      notify(errorText(e));
      setFiles((f) => f ?? []);
      return null;
    }
  }, [project.id]);

  useEffect(() => {
    void load();
    const off = on('vault:changed', () => void load());
    return () => {
      off();
      clearTimeout(reloadTimer.current);
    };
  }, [load]);

  const listed = files ? applyOrder(files, (f) => f.id, order) : [];
  // Nothing opened yet: the first file.
  useEffect(() => {
    if (files && listed.length && (!open || !files.some((f) => f.id === open))) setOpen(listed[0].id);
    if (files && !listed.length && open) setOpen(null);
  }, [files]); // eslint-disable-line react-hooks/exhaustive-deps

  const openFile = files?.find((f) => f.id === open) ?? null;
  const openBeside = (f: ContextMeta) => env.openBeside({ kind: 'project', project: project.id, page: 'context', item: f.id });

  const act = async (p: Promise<unknown> | undefined) => {
    try {
      await p;
    } catch (e) {
      notify(errorText(e));
    }
    await load();
  };

  const remove = async (f: ContextMeta) => {
    const ok = await confirmDialog({
      title: `Delete ${f.name}?`,
      body: "This can't be undone." + (project.cloudSync ? ' It will also be removed from your other devices.' : ''),
      confirm: 'Delete',
      danger: true,
    });
    if (!ok) return;
    if (open === f.id) setOpen(null);
    await act(ops.DeleteContextFile?.(f.id));
  };

  const saved = () => {
    clearTimeout(reloadTimer.current);
    reloadTimer.current = setTimeout(() => void load(), RELOAD_AFTER_SAVE_MS);
  };

  const moveTo = (id: string, target: string, after: boolean) => {
    const next = reorder(
      listed.map((f) => f.id),
      id,
      target,
      after,
    );
    setOrder(orderKey, next);
    setOrderState(next);
  };

  const about =
    "Agents see each file's name and description, and read a file in full when they need it. A file turned off stays here, out of their reach." +
    (project.global ? ' Global files reach agents in every project.' : '');

  const menuItems = (f: ContextMeta) => (
    <>
      <MenuItem onSelect={() => setRenaming(f)}>Rename…</MenuItem>
      <MenuItem onSelect={() => void act(ops.SetContextDisabled?.(f.id, !f.disabled))}>
        {f.disabled ? 'Turn on for agents' : 'Turn off for agents'}
      </MenuItem>
      <MenuItem onSelect={() => openBeside(f)}>Open beside</MenuItem>
      <MenuSeparator />
      <MenuItem danger onSelect={() => void remove(f)}>
        Delete…
      </MenuItem>
    </>
  );

  return (
    <Page width="wide" className="context-page">
      <PageHeader
        title="Context"
        sub={project.name}
        actions={
          <Button variant="primary" onClick={() => setCreating(true)}>
            New context file
          </Button>
        }
      />
      {files && files.length === 0 ? (
        <EmptyState
          action={
            <Button variant="primary" onClick={() => setCreating(true)}>
              New file
            </Button>
          }
        >
          {about}
        </EmptyState>
      ) : (
        <div className="context-split">
          <nav className="context-list" aria-label="Context files">
            <h2 className="context-list-head">
              Files <span className="muted">{files?.length ?? ''}</span>
            </h2>
            <FileRows
              files={listed}
              open={open}
              now={now}
              choose={(f, beside) => (beside ? openBeside(f) : setOpen(f.id))}
              rename={setRenaming}
              menu={menuItems}
              moveTo={moveTo}
            />
            <p className="muted context-about">{about}</p>
          </nav>
          <div className="context-open">
            {openFile && (
              <OpenFile
                key={openFile.id}
                file={openFile}
                now={now}
                setDisabled={(d) => void act(ops.SetContextDisabled?.(openFile.id, d))}
                reload={load}
                saved={saved}
                fresh={openFile.id === made}
              />
            )}
          </div>
        </div>
      )}
      {creating && (
        <NewFileDialog
          close={() => setCreating(false)}
          create={async (name) => {
            await ops.AddContextFile?.(project.id, name, `# ${name}\n\n`, '');
            const list = await load();
            const file = list?.find((f) => f.name === name);
            if (file) {
              setMade(file.id);
              setOpen(file.id);
            }
          }}
        />
      )}
      {renaming && <RenameDialog file={renaming} close={() => setRenaming(null)} done={() => void load()} />}
    </Page>
  );
}

function FileRows({ files, open, now, choose, rename, menu, moveTo }: {
  files: ContextMeta[];
  open: string | null;
  now: number;
  choose(f: ContextMeta, beside: boolean): void;
  rename(f: ContextMeta): void;
  menu(f: ContextMeta): React.ReactNode;
  moveTo(id: string, target: string, after: boolean): void;
}) {
  const [dragging, setDragging] = useState<string | null>(null);
  const [drop, setDrop] = useState<{ id: string; after: boolean } | null>(null);
  const dragged = useRef(false);

  const startDrag = (e: React.PointerEvent, id: string) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest('[data-row-menu]')) return;
    const startY = e.clientY;
    const startX = e.clientX;
    let target: { id: string; after: boolean } | null = null;
    dragged.current = false;
    const move = (ev: PointerEvent) => {
      if (!dragged.current && Math.hypot(ev.clientX - startX, ev.clientY - startY) < DRAG_START_PX) return;
      dragged.current = true;
      setDragging(id);
      const row = document.elementFromPoint(ev.clientX, ev.clientY)?.closest<HTMLElement>('[data-ctx-row]');
      const over = row?.dataset.ctxRow;
      if (!row || !over || over === id) {
        target = null;
      } else {
        const box = row.getBoundingClientRect();
        target = { id: over, after: ev.clientY > box.top + box.height / 2 };
      }
      setDrop(target);
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      if (dragged.current && target) moveTo(id, target.id, target.after);
      setDragging(null);
      setDrop(null);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  return (
    <ul className="context-rows">
      {files.map((f) => (
        <ContextMenu key={f.id} content={menu(f)}>
          <li
            data-ctx-row={f.id}
            className={[
              'context-row',
              f.id === open && 'open',
              f.id === dragging && 'dragging',
              drop?.id === f.id && (drop.after ? 'drop-after' : 'drop-before'),
            ]
              .filter(Boolean)
              .join(' ')}
            onPointerDown={(e) => startDrag(e, f.id)}
          >
            <button
              className="context-row-main"
              aria-current={f.id === open ? 'true' : undefined}
              onClick={(e) => {
                if (dragged.current) return;
                choose(f, e.altKey);
              }}
              onDoubleClick={() => rename(f)}
            >
              <span className="context-row-line">
                <span className="context-row-name">{f.name}</span>
                {f.disabled && <StatusBadge>off</StatusBadge>}
                <span className="context-row-time muted">{relativeTime(f.updatedAt, now)}</span>
              </span>
              {f.description && <span className="context-row-description muted">{f.description}</span>}
            </button>
            <span data-row-menu>
              <Menu
                trigger={
                  <IconButton label="Rename, turn off, delete" className="context-row-menu">
                    <MoreIcon />
                  </IconButton>
                }
              >
                {menu(f)}
              </Menu>
            </span>
          </li>
        </ContextMenu>
      ))}
    </ul>
  );
}

function OpenFile({ file, now, setDisabled, reload, saved, fresh }: {
  file: ContextMeta;
  fresh?: boolean; // just made: the focus goes into its text
  now: number;
  setDisabled(d: boolean): void;
  reload(): Promise<unknown>;
  saved(): void;
}) {
  const [name, setName] = useState(file.name);
  const [description, setDescription] = useState(file.description);
  const [error, setError] = useState('');
  useEffect(() => setName(file.name), [file.name]);
  useEffect(() => setDescription(file.description), [file.description]);

  const commit = async () => {
    let n = tidyTitle(name);
    if (!n) n = file.name;
    const d = description.trim();
    setName(n);
    setDescription(d);
    if (n === file.name && d === file.description) return;
    try {
      await ops.UpdateContextMeta?.(file.id, n, d);
      setError('');
    } catch (e) {
      setError(errorText(e));
      setName(file.name);
    }
    await reload();
  };
  const keys = (restore: () => void) => (e: React.KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      e.currentTarget.blur();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      restore();
      const el = e.currentTarget;
      requestAnimationFrame(() => el.blur());
    }
  };

  return (
    <div className="context-file">
      <input
        className="context-title"
        aria-label="File name"
        value={name}
        spellCheck={false}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={keys(() => setName(file.name))}
        onBlur={() => void commit()}
      />
      {error && (
        <p className="kit-error" role="alert">
          {error}
        </p>
      )}
      <input
        className="context-description"
        aria-label="Description"
        placeholder="Add a description agents read before the file"
        value={description}
        onChange={(e) => setDescription(e.target.value)}
        onKeyDown={keys(() => setDescription(file.description))}
        onBlur={() => void commit()}
      />
      <div className="context-file-facts">
        <Switch label={file.disabled ? 'Off: agents cannot read it' : 'Agents can read it'} checked={!file.disabled} onChange={(on) => setDisabled(!on)} />
        <span className="muted">Edited {relativeTime(file.updatedAt, now)}</span>
      </div>
      <NoteEditor
        docKey={file.id}
        label={`Content of ${file.name}`}
        load={async () => (await ops.GetContextContent?.(file.id)) ?? ''}
        save={async (content) => {
          await ops.SaveContextContent?.(file.id, content);
        }}
        onSaved={saved}
        autoFocus={fresh}
      />
    </div>
  );
}

function NewFileDialog({ close, create }: { close(): void; create(name: string): Promise<void> }) {
  const [name, setName] = useState('');
  const { run, error } = useSubmit();
  const created = useRef(false);
  const submit = () =>
    void run(async () => {
      await create(name);
      created.current = true;
      close();
    });
  return (
    <FormDialog
      width="small"
      onClose={close}
      title="New context file"
      onSubmit={submit}
      submit="Create"
      // a created file's text takes the focus once it shows; a cancel goes back to the button
      onCloseFocus={(e) => created.current && e.preventDefault()}
    >
      <Fields layout="stacked">
        <FormRow label="Name" error={error || undefined}>
          <TextField width="full" value={name} autoFocus onChange={(e) => setName(e.target.value)} />
        </FormRow>
      </Fields>
    </FormDialog>
  );
}

function RenameDialog({ file, close, done }: { file: ContextMeta; close(): void; done(): void }) {
  const [name, setName] = useState(file.name);
  const [description, setDescription] = useState(file.description);
  const { run, error, setError } = useSubmit();
  const submit = () => {
    const n = name.trim();
    if (!n) return setError('A file needs a name.');
    void run(async () => {
      await ops.UpdateContextMeta?.(file.id, n, description.trim());
      done();
      close();
    });
  };
  return (
    <FormDialog onClose={close} title={`Rename ${file.name}`} onSubmit={submit} submit="Save">
      <Fields layout="stacked">
        <FormRow label="Name" error={error || undefined}>
          <TextField width="full" value={name} autoFocus onChange={(e) => setName(e.target.value)} />
        </FormRow>
        <FormRow label="Description" help="One line that tells an agent when to read the file.">
          <TextField width="full" value={description} onChange={(e) => setDescription(e.target.value)} />
        </FormRow>
      </Fields>
    </FormDialog>
  );
}
