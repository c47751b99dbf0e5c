// A project's saved buckets and a browser for one of them: folders first, breadcrumbs, uploads
// from a picker or dropped files, downloads, moves, deletes and signed links, with the progress
// of a running transfer and its cancel.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { PageRef } from '../panes';
import { errorText, ops, type HostingBucketEntry, type HostingBucketTransfer, type HostingBucketTransferred, type HostingSavedBucket, type ProjectState } from '../api';
import { on } from '../bridge';
import { useLoaded } from '../useLoaded';
import { Button, ButtonRow, Checkbox, confirmDialog, EmptyState, Fields, FormDialog, FormRow, Notice, Page, PageHeader, Section, Select, TextField } from '../kit';
import { notify } from '../notices';
import { bucketCrumbs, dropPaths, linkDurations, modifiedText, sizeText, transferSummary } from './bucketsLogic';
import './buckets.css';

export function BucketsPage({ project, openPage }: { project: ProjectState; openPage?(p: PageRef): void }) {
  const { list, failure } = useLoaded<HostingSavedBucket>(() => ops.HostingSavedBuckets?.(project.id), 'buckets:changed', project.id);
  const [openId, setOpenId] = useState('');
  const openHosting = openPage && (() => openPage({ kind: 'project', project: project.id, page: 'hosting' }));

  const open = list?.find((b) => b.id === openId);
  return (
    <Page width="wide">
      <PageHeader
        title="Buckets"
        sub={open ? `${project.name} · ${open.name}` : project.name}
        actions={
          <ButtonRow align="end">
            {open && <Button onClick={() => setOpenId('')}>All buckets</Button>}
            {openHosting && <Button onClick={openHosting}>Hosting</Button>}
          </ButtonRow>
        }
      />
      {failure && (
        <Notice tone="danger" title="The saved buckets could not be read.">
          {failure}
        </Notice>
      )}
      {!open && list && list.length === 0 && (
        <EmptyState title="No buckets yet" action={openHosting && <Button variant="primary" onClick={openHosting}>Open Hosting</Button>}>
          A bucket keeps an app&apos;s files: uploads, images, exports. Make one for an app on the Hosting page, or ask an agent to; its key is kept here, in the vault.
        </EmptyState>
      )}
      {!open && list && list.length > 0 && (
        <Section title="Saved buckets">
          <ul className="bucket-list">
            {list.map((b) => (
              <li key={b.id}>
                <span className="bucket-text">
                  <span className="bucket-name">{b.name}</span>
                  <span className="bucket-target">
                    {b.storeName} · {b.endpoint} · {b.region}
                  </span>
                </span>
                <ButtonRow align="end">
                  <Button size="small" variant="primary" onClick={() => setOpenId(b.id)}>
                    Browse
                  </Button>
                  <Button size="small" onClick={() => void copyKey(b)}>
                    Copy key
                  </Button>
                </ButtonRow>
              </li>
            ))}
          </ul>
        </Section>
      )}
      {open && <BucketBrowser key={open.id} bucket={open} />}
    </Page>
  );
}

async function copyKey(b: HostingSavedBucket) {
  try {
    const k = await ops.HostingRevealBucketKey!(b.id);
    await ops.CopyText?.(`${k.accessKeyId}\n${k.secretAccessKey}`, 60);
    notify(`The key of ${b.name} is copied: the key id on the first line, its secret on the second. The clipboard is cleared in a minute.`, { tone: 'success' });
  } catch (e) {
    notify(errorText(e));
  }
}

let transferSeq = 0;

function BucketBrowser({ bucket }: { bucket: HostingSavedBucket }) {
  const [folder, setFolder] = useState('');
  const [entries, setEntries] = useState<HostingBucketEntry[] | null>(null);
  const [next, setNext] = useState('');
  const [failure, setFailure] = useState('');
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [progress, setProgress] = useState<HostingBucketTransfer | null>(null);
  const [result, setResult] = useState<{ title: string; r: HostingBucketTransferred } | null>(null);
  const [dialog, setDialog] = useState<'' | 'folder' | 'move' | 'link'>('');
  const [dropping, setDropping] = useState(false);
  const running = useRef('');

  const list = useCallback(
    (token: string) => {
      ops.HostingBucketList?.(bucket.id, folder, token).then(
        (l) => {
          setEntries((old) => (token && old ? [...old, ...(l.entries ?? [])] : l.entries ?? []));
          setNext(l.next);
          setFailure('');
        },
        (e) => setFailure(errorText(e)),
      );
    },
    [bucket.id, folder],
  );
  useEffect(() => {
    setSelected(new Set());
    setEntries(null);
    list('');
  }, [list]);
  useEffect(
    () =>
      on('buckets:transfer', (d) => {
        const t = d as HostingBucketTransfer;
        if (t && t.id === running.current) setProgress(t);
      }),
    [],
  );

  const run = async (title: string, start: (id: string) => Promise<HostingBucketTransferred> | undefined) => {
    const id = `t${Date.now()}-${++transferSeq}`;
    running.current = id;
    setProgress({ id, files: 0, totalFiles: 0, bytes: 0, totalBytes: 0 });
    setResult(null);
    try {
      const r = await start(id);
      if (r) setResult({ title, r });
    } catch (e) {
      notify(errorText(e));
    } finally {
      running.current = '';
      setProgress(null);
      list('');
    }
  };
  const upload = (paths: string[]) => {
    if (paths.length) void run('Upload', (id) => ops.HostingBucketUpload?.(bucket.id, folder, paths, id));
  };
  // Files and folders have a chooser each: one dialog cannot pick both.
  const pickUpload = async (folders: boolean) => {
    try {
      upload((await (folders ? ops.HostingBucketChooseUploadFolder?.() : ops.HostingBucketChooseUpload?.())) ?? []);
    } catch (e) {
      notify(errorText(e));
    }
  };
  const keys = [...selected];
  const download = () => void run('Download', (id) => ops.HostingBucketDownload?.(bucket.id, keys, id));
  const remove = async () => {
    const folders = keys.filter((k) => k.endsWith('/')).length;
    const ok = await confirmDialog({
      title: keys.length === 1 ? `Delete ${keys[0]}?` : `Delete ${keys.length} items?`,
      body: folders ? 'Every file in the chosen folders is deleted too. This cannot be undone.' : 'This cannot be undone.',
      confirm: 'Delete',
      danger: true,
    });
    if (!ok) return;
    try {
      const n = await ops.HostingBucketDelete!(bucket.id, keys);
      notify(n === 1 ? 'Deleted 1 file.' : `Deleted ${n} files.`, { tone: 'success' });
    } catch (e) {
      notify(errorText(e));
    }
    list('');
  };
  const toggle = (key: string, on: boolean) =>
    setSelected((s) => {
      const n = new Set(s);
      if (on) n.add(key);
      else n.delete(key);
      return n;
    });
  const crumbs = useMemo(() => bucketCrumbs(folder), [folder]);
  const single = keys.length === 1 ? keys[0] : '';

  return (
    <Section
      title={bucket.bucket}
      description={`${bucket.app}, ${bucket.environment}. Files are private: hand them out through links that expire.`}
      actions={
        <ButtonRow align="end">
          <Button onClick={() => setDialog('folder')}>New folder</Button>
          <Button onClick={() => void pickUpload(true)} disabled={!!progress}>
            Upload a folder…
          </Button>
          <Button variant="primary" onClick={() => void pickUpload(false)} disabled={!!progress}>
            Upload files…
          </Button>
        </ButtonRow>
      }
    >
      <nav className="bucket-crumbs" aria-label="Folder">
        {crumbs.map((c, i) => (
          <span key={c.folder}>
            {i > 0 && <span className="bucket-crumb-sep" aria-hidden>/</span>}
            {c.folder === folder ? (
              <span aria-current="page">{c.label}</span>
            ) : (
              <Button variant="link" onClick={() => setFolder(c.folder)}>
                {c.label}
              </Button>
            )}
          </span>
        ))}
      </nav>
      <div className="bucket-toolbar" role="toolbar" aria-label="Selected items">
        <span className="bucket-count">{keys.length ? `${keys.length} selected` : 'Nothing selected'}</span>
        <Button size="small" disabled={!keys.length || !!progress} onClick={download}>
          Download…
        </Button>
        <Button size="small" disabled={!single} onClick={() => setDialog('move')}>
          Move…
        </Button>
        <Button size="small" disabled={!single || single.endsWith('/')} onClick={() => setDialog('link')}>
          Copy link…
        </Button>
        <Button size="small" variant="danger" disabled={!keys.length} onClick={() => void remove()}>
          Delete…
        </Button>
      </div>
      {progress && (
        <div className="bucket-progress" role="status">
          <progress max={Math.max(progress.totalBytes, 1)} value={progress.bytes} aria-label="Transfer progress" />
          <span>{transferSummary(progress)}</span>
          <Button size="small" onClick={() => void ops.HostingBucketCancel?.(progress.id)}>
            Cancel
          </Button>
        </div>
      )}
      {result && <TransferResult title={result.title} r={result.r} onClose={() => setResult(null)} />}
      {failure && (
        <Notice tone="danger" title="This folder could not be listed.">
          {failure}
        </Notice>
      )}
      <div
        className={`bucket-files${dropping ? ' dropping' : ''}`}
        onDragOver={(e) => {
          if (e.dataTransfer.types.includes('text/uri-list') || e.dataTransfer.types.includes('Files')) {
            e.preventDefault();
            setDropping(true);
          }
        }}
        onDragLeave={() => setDropping(false)}
        onDrop={(e) => {
          e.preventDefault();
          setDropping(false);
          upload(dropPaths(e.dataTransfer.getData('text/uri-list')));
        }}
      >
        {entries && entries.length === 0 && <EmptyState>This folder is empty. Drop files or folders here, or upload them.</EmptyState>}
        {entries && entries.length > 0 && (
          <div className="bucket-table-wrap">
          <table className="bucket-table">
            <thead>
              <tr>
                <th scope="col" className="bucket-check">
                  <span className="kit-visually-hidden">Selected</span>
                </th>
                <th scope="col">Name</th>
                <th scope="col" className="bucket-size">Size</th>
                <th scope="col" className="bucket-modified">Modified</th>
              </tr>
            </thead>
            <tbody>
              {entries.map((e) => (
                <tr key={e.key} className={selected.has(e.key) ? 'selected' : undefined}>
                  <td className="bucket-check">
                    <Checkbox label={<span className="kit-visually-hidden">Select {e.name}</span>} checked={selected.has(e.key)} onChange={(v) => toggle(e.key, v)} />
                  </td>
                  <td>
                    {e.folder ? (
                      <Button variant="link" onClick={() => setFolder(e.key)}>
                        {e.name}/
                      </Button>
                    ) : (
                      <Button variant="link" onClick={() => void ops.HostingBucketOpen?.(bucket.id, e.key).catch((x) => notify(errorText(x)))}>
                        {e.name}
                      </Button>
                    )}
                  </td>
                  <td className="bucket-size">{e.folder ? '' : sizeText(e.size)}</td>
                  <td className="bucket-modified">{e.modified ? modifiedText(e.modified) : ''}</td>
                </tr>
              ))}
            </tbody>
          </table>
          </div>
        )}
        {next && (
          <ButtonRow>
            <Button onClick={() => list(next)}>Show more</Button>
          </ButtonRow>
        )}
      </div>
      {dialog === 'folder' && <NewFolderDialog bucket={bucket} folder={folder} onClose={() => setDialog('')} onDone={() => list('')} />}
      {dialog === 'move' && single && (
        <MoveDialog
          bucket={bucket}
          from={single}
          onClose={() => setDialog('')}
          onDone={() => {
            setSelected(new Set());
            list('');
          }}
        />
      )}
      {dialog === 'link' && single && <LinkDialog bucket={bucket} keyName={single} onClose={() => setDialog('')} />}
    </Section>
  );
}

function TransferResult({ title, r, onClose }: { title: string; r: HostingBucketTransferred; onClose(): void }) {
  const failed = r.failed ?? [];
  const files = r.files === 1 ? '1 file' : `${r.files} files`;
  const line = r.cancelled ? `${title} cancelled after ${files}.` : `${title} done: ${files}, ${sizeText(r.bytes)}.`;
  return (
    <Notice
      tone={failed.length ? 'warning' : 'success'}
      title={line}
      action={
        <ButtonRow>
          {r.path && ops.HostingBucketReveal && (
            <Button size="small" onClick={() => void ops.HostingBucketReveal?.(r.path).catch((e) => notify(errorText(e)))}>
              Show in folder
            </Button>
          )}
          <Button size="small" variant="ghost" onClick={onClose}>
            Dismiss
          </Button>
        </ButtonRow>
      }
    >
      {failed.length > 0 && (
        <ul className="bucket-failed">
          {failed.map((f) => (
            <li key={f}>{f}</li>
          ))}
        </ul>
      )}
    </Notice>
  );
}

function NewFolderDialog({ bucket, folder, onClose, onDone }: { bucket: HostingSavedBucket; folder: string; onClose(): void; onDone(): void }) {
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const submit = async () => {
    setBusy(true);
    try {
      await ops.HostingBucketNewFolder!(bucket.id, folder, name);
      onDone();
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <FormDialog title="New folder" onClose={onClose} onSubmit={() => void submit()} submit="Make folder" busy={busy} error={error}>
      <Fields>
        <FormRow label="Name" help={folder ? `Inside ${folder}` : 'At the top of the bucket'}>
          <TextField value={name} onChange={(e) => setName(e.target.value)} autoFocus />
        </FormRow>
      </Fields>
    </FormDialog>
  );
}

function MoveDialog({ bucket, from, onClose, onDone }: { bucket: HostingSavedBucket; from: string; onClose(): void; onDone(): void }) {
  const [to, setTo] = useState(from.endsWith('/') ? from.slice(0, -1) : from);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const submit = async () => {
    setBusy(true);
    try {
      const n = await ops.HostingBucketMove!(bucket.id, from, to);
      notify(n === 1 ? 'Moved 1 file.' : `Moved ${n} files.`, { tone: 'success' });
      onDone();
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <FormDialog title={`Move ${from}`} onClose={onClose} onSubmit={() => void submit()} submit="Move" busy={busy} error={error}>
      <Fields>
        <FormRow label="To" help="A new path in this bucket. A path ending in / keeps the file's name there.">
          <TextField width="long" value={to} onChange={(e) => setTo(e.target.value)} autoFocus />
        </FormRow>
      </Fields>
    </FormDialog>
  );
}

function LinkDialog({ bucket, keyName, onClose }: { bucket: HostingSavedBucket; keyName: string; onClose(): void }) {
  const [seconds, setSeconds] = useState(String(linkDurations[1].value));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const submit = async () => {
    setBusy(true);
    try {
      const link = await ops.HostingBucketLink!(bucket.id, keyName, Number(seconds));
      await ops.CopyText?.(link, 0);
      notify('The link is copied. Anyone who has it can download the file until it expires.', { tone: 'success' });
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <FormDialog title={`Link to ${keyName}`} onClose={onClose} onSubmit={() => void submit()} submit="Copy link" busy={busy} error={error}>
      <Fields>
        <FormRow label="Works for">
          <Select value={seconds} onChange={setSeconds} options={linkDurations.map((d) => ({ value: String(d.value), label: d.label }))} />
        </FormRow>
      </Fields>
    </FormDialog>
  );
}
