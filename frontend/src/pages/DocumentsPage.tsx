// A project's documents: what Claude published or wrote in its tabs and the files added by hand,
// newest first. Files dropped on the drop zone become documents; thumbnails load as rows come
// into view, so the list never waits for them.
import { useEffect, useRef, useState } from 'react';
import { errorText, ops, type DocumentMeta, type DroppedFile, type ProjectState } from '../api';
import { useLoaded } from '../useLoaded';
import { Button, ButtonRow, confirmDialog, cx, EmptyState, Notice, Page, PageHeader, Section, StatusBadge } from '../kit';
import { notify } from '../notices';
import { useFileDrops } from '../windows';
import { attempt } from './ProjectPages';
import { CLAUDE_NOT_FOUND } from './ClaudeAccountsPage';
import { canSave, dropFor, dropSummary, DROP_TARGET, hasWebLink, kindLabel, sizeText, titleOf } from './documents';
import './documents.css';

export function DocumentsPage({ project, item }: { project: ProjectState; item?: string }) {
  const { list, failure } = useLoaded<DocumentMeta>(() => ops.ListDocuments?.(project.id), 'documents:changed', project.id);
  const [account, setAccount] = useState('');
  const [claudeMissing, setClaudeMissing] = useState(false);
  const [dropped, setDropped] = useState<DroppedFile[] | null>(null);

  useEffect(() => {
    ops.ClaudeAccount?.().then((a) => {
      setAccount(a);
      // no account: is Claude Code there at all?
      if (!a) ops.ClaudeAccountStatusOf?.('').then((s) => setClaudeMissing(s.error === CLAUDE_NOT_FOUND), () => {});
    }, () => {});
  }, []);

  useFileDrops('main', (drop) => {
    const paths = dropFor(drop, project.id);
    if (paths.length === 0) return;
    ops.AddDocumentFiles?.(project.id, paths).then(
      (r) => setDropped(r ?? []),
      (e) => notify(errorText(e)),
    );
  });

  // The same for the keyboard: the system's file chooser (nothing chosen, nothing said).
  const [choosing, setChoosing] = useState(false);
  const choose = async () => {
    setChoosing(true);
    try {
      const r = await ops.ChooseDocumentFiles!(project.id);
      if (r?.length) setDropped(r);
    } catch (e) {
      notify(errorText(e));
    } finally {
      setChoosing(false);
    }
  };

  // The document a link asked for: brought into view once the list holds it.
  const shown = useRef('');
  useEffect(() => {
    if (!item || !list || shown.current === item) return;
    const row = document.getElementById(`document-${item}`);
    if (!row) return;
    shown.current = item;
    row.scrollIntoView({ block: 'center' });
    row.focus({ preventScroll: true });
  }, [item, list]);

  const summary = dropped && dropSummary(dropped);
  return (
    <Page>
      <PageHeader title="Documents" sub={project.name} />
      {failure && (
        <Notice tone="danger" title="The documents could not be read.">
          {failure}
        </Notice>
      )}
      <Section
        title="Add files"
        description="Files kept here are sealed in the vault and travel with the project. Agents find them through Vesk's tools."
      >
        <div className="doc-drop" {...{ 'data-drop-target': DROP_TARGET, 'data-project': project.id }}>
          <span>Drop files here to add them, up to 25 MB each, or</span>
          {ops.ChooseDocumentFiles && (
            <Button disabled={choosing} onClick={() => void choose()}>
              {choosing ? 'Adding…' : 'Choose files…'}
            </Button>
          )}
        </div>
        {summary && (
          <Notice
            tone={summary.failed.length ? 'warning' : 'success'}
            title={summary.line}
            action={
              <Button size="small" variant="ghost" onClick={() => setDropped(null)}>
                Dismiss
              </Button>
            }
          >
            {summary.failed.length > 0 && (
              <ul className="doc-drop-failures">
                {summary.failed.map((f, i) => (
                  <li key={i}>
                    <strong>{f.name}</strong>: {f.error}
                  </li>
                ))}
              </ul>
            )}
          </Notice>
        )}
        <p className="doc-account">
          {account ? (
            <>
              Documents Claude makes in your tabs are saved with Claude Code's account <strong>{account}</strong>.
            </>
          ) : claudeMissing ? (
            'Claude Code is not installed on this computer, so documents Claude makes cannot be saved again. Settings, Claude accounts says how to install it.'
          ) : (
            'Claude Code is not logged in on this computer, so documents Claude makes cannot be saved again.'
          )}
        </p>
      </Section>
      {list && list.length === 0 && (
        <EmptyState title="No documents yet">
          Pages Claude publishes and Claude Docs it writes in this project's tabs appear here, and so do files you drop above.
        </EmptyState>
      )}
      {list && list.length > 0 && (
        <Section title="Documents">
          <ul className="doc-list">
            {list.map((d) => (
              <DocumentRow key={d.id} doc={d} current={d.id === item} />
            ))}
          </ul>
        </Section>
      )}
    </Page>
  );
}

function DocumentRow({ doc, current }: { doc: DocumentMeta; current: boolean }) {
  const title = titleOf(doc);
  const remove = async () => {
    const ok = await confirmDialog({
      title: `Delete ${title}?`,
      body: 'Its files are deleted from this computer, and from the cloud when the project is synced.',
      confirm: 'Delete',
      danger: true,
    });
    if (ok) await attempt(ops.DeleteDocument?.(doc.id));
  };
  const first = doc.files[0];
  return (
    <li id={`document-${doc.id}`} tabIndex={-1} className={cx('doc-row', current && 'current', doc.disabled && 'off')}>
      <Thumbnail doc={doc} />
      <div className="doc-text">
        <div className="doc-title">
          <span className="doc-name">{title}</span>
          <StatusBadge tone="neutral">{kindLabel(doc.source)}</StatusBadge>
          {doc.disabled && <StatusBadge tone="warning">off for agents</StatusBadge>}
          {doc.saving && <StatusBadge tone="info">Saving…</StatusBadge>}
        </div>
        {doc.description && <div className="doc-description">{doc.description}</div>}
        <div className="doc-meta">
          {[doc.account && `Made with ${doc.account}`, doc.addedBy && `Added by ${doc.addedBy}`].filter(Boolean).join(' · ')}
        </div>
        {doc.files.length > 0 ? (
          <ul className="doc-files" aria-label={`Files of ${title}`}>
            {doc.files.map((f) => (
              <li key={f.id}>
                <Button size="small" variant="link" onClick={() => void attempt(ops.OpenDocumentFile?.(doc.id, f.id))}>
                  {f.name}
                </Button>
                <span className="doc-size">{sizeText(f.size)}</span>
              </li>
            ))}
          </ul>
        ) : (
          <div className="doc-meta">{canSave(doc) ? 'Not saved yet: Save keeps a copy of its files here.' : 'No files.'}</div>
        )}
        {doc.saveError && (
          <Notice tone="danger" title="The last save did not finish.">
            {doc.saveError}
          </Notice>
        )}
      </div>
      <ButtonRow align="end">
        {canSave(doc) && (
          <Button size="small" disabled={doc.saving} onClick={() => void attempt(ops.SaveDocument?.(doc.id))}>
            {doc.saving ? 'Saving…' : 'Save'}
          </Button>
        )}
        {first && (
          <Button size="small" variant="primary" onClick={() => void attempt(ops.OpenDocumentFile?.(doc.id, first.id))} aria-label={`Open ${title}`}>
            Open
          </Button>
        )}
        {hasWebLink(doc) && (
          <Button size="small" onClick={() => void attempt(ops.OpenDocumentLink?.(doc.id))}>
            Open link
          </Button>
        )}
        <Button size="small" variant="ghost" onClick={() => void attempt(ops.SetDocumentDisabled?.(doc.id, !doc.disabled))}>
          {doc.disabled ? 'Turn on for agents' : 'Turn off for agents'}
        </Button>
        <Button size="small" variant="ghost" onClick={() => void remove()} aria-label={`Delete ${title}`}>
          Delete
        </Button>
      </ButtonRow>
    </li>
  );
}

// The first file's thumbnail, asked for once the row comes into view.
function Thumbnail({ doc }: { doc: DocumentMeta }) {
  const el = useRef<HTMLDivElement>(null);
  const [src, setSrc] = useState('');
  const [visible, setVisible] = useState(false);
  const file = doc.files[0];
  useEffect(() => {
    const node = el.current;
    if (!node || visible) return;
    if (typeof IntersectionObserver === 'undefined') return setVisible(true);
    const seen = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setVisible(true);
    }, { rootMargin: '200px' });
    seen.observe(node);
    return () => seen.disconnect();
  }, [visible]);
  useEffect(() => {
    if (!visible || !file) return setSrc('');
    let live = true;
    ops.DocumentPreview?.(doc.id, file.id).then(
      (url) => live && setSrc(url),
      () => live && setSrc(''),
    );
    return () => {
      live = false;
    };
  }, [visible, doc.id, file?.id, file?.savedAt]);
  return (
    <div ref={el} className="doc-thumb" aria-hidden={!src}>
      {src ? <img src={src} alt={`First page of ${file?.name ?? ''}`} /> : <span>{(file?.name.split('.').pop() ?? kindLabel(doc.source)).slice(0, 4).toUpperCase()}</span>}
    </div>
  );
}
