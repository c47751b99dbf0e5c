// A cloud project's board: its columns with their cards as the team left them, who holds a card
// and how far it got, the project's members and the account's devices. The back end answers from
// its cached copy and pulls in the background; `vesk:board` asks for a fresh summary.
import { createContext, useCallback, useContext, useEffect, useState } from 'react';
import { errorText, ops, type BoardSummary, type BoardView, type CardView, type ColumnView, type DeviceInfo, type MemberInfo, type ProjectState } from '../api';
import { on } from '../bridge';
import { Button, EmptyState, Notice, Page, PageHeader, Section, StatusBadge, Tabs, TabPanel, VirtualList } from '../kit';
import { notify } from '../notices';
import type { PageRef } from '../panes';
import { boardBlock, boardIsEmpty, canEdit, claimText, columnCountText, doneCapText, priorityBadge, progressText } from './boardLogic';
import './board.css';

export function BoardPage({ project, openPage }: { project: ProjectState; openPage?(p: PageRef): void }) {
  const [summary, setSummary] = useState<BoardSummary | null>(null);
  const [failure, setFailure] = useState('');
  const [loading, setLoading] = useState(true);
  const [creating, setCreating] = useState(false);
  const [shown, setShown] = useState('');

  const load = useCallback(() => {
    const call = ops.ProjectBoardSummary?.(project.id);
    if (!call) {
      setLoading(false);
      return;
    }
    call.then(
      (s) => {
        setSummary(s);
        setFailure('');
        setLoading(false);
      },
      (e) => {
        setFailure(errorText(e));
        setLoading(false);
      },
    );
  }, [project.id]);
  useEffect(() => {
    setLoading(true);
    load();
    return on('vesk:board', (data) => {
      const d = data as { projectId?: string } | undefined;
      if (!d || d.projectId === project.id) load();
    });
  }, [load, project.id]);

  const createBoard = () => {
    setCreating(true);
    ops.CreateDefaultBoard?.(project.id)
      .then(load, (e) => notify(errorText(e)))
      .finally(() => setCreating(false));
  };
  const openOnWeb = () => ops.OpenBoard?.(project.id).catch((e) => notify(errorText(e)));

  const block = failure ? boardBlock(failure) : null;
  const boards = summary?.boards ?? [];
  const current = boards.find((b) => b.id === shown) ?? boards[0];
  const actions = summary && !failure && (
    <Button onClick={openOnWeb}>Open on the web</Button>
  );

  return (
    <Page width="wide" label="Board">
      <PageHeader title="Board" sub={project.name} actions={actions} />
      {loading && !summary && !failure && <p className="board-quiet" role="status">Reading the board…</p>}
      {block && <BoardSetUp block={block} openPage={openPage} />}
      {failure && !block && (
        <Notice tone="danger" title="The board could not be read." action={<Button size="small" onClick={load}>Try again</Button>}>
          {failure}
        </Notice>
      )}
      {summary && !failure && (
        <>
          {summary.unshared && (
            <Notice tone="warning" title="This project is no longer shared with you.">
              This is the last copy of its board kept on this computer. It no longer changes.
            </Notice>
          )}
          <StartContext.Provider value={{ projectId: project.id, canStart: canEdit(summary) }}>
          <div className="board-area">
            {boards.length === 0 ? (
              <EmptyState
                title="No board yet"
                action={
                  canEdit(summary) && (
                    <Button variant="primary" onClick={createBoard} disabled={creating}>
                      {creating ? 'Creating…' : 'Create the default board'}
                    </Button>
                  )
                }
              >
                {canEdit(summary)
                  ? 'A board keeps this project’s cards in columns: Backlog, In progress, Review and Done. Agents pick cards up from it.'
                  : 'Nobody has made a board for this project yet. Its owner or an editor can make one.'}
              </EmptyState>
            ) : boards.length === 1 ? (
              <BoardColumns board={boards[0]} />
            ) : (
              <Tabs value={current?.id ?? ''} onChange={setShown} tabs={boards.map((b) => ({ value: b.id, label: b.name || 'Untitled board' }))} label="Boards">
                {boards.map((b) => (
                  <TabPanel key={b.id} value={b.id}>
                    <BoardColumns board={b} />
                  </TabPanel>
                ))}
              </Tabs>
            )}
          </div>
          </StartContext.Provider>
          {!summary.unshared && <People projectId={project.id} cloudProjectId={summary.cloudProjectId} />}
        </>
      )}
    </Page>
  );
}

// Why no board shows, and where to fix it.
function BoardSetUp({ block, openPage }: { block: 'sign-in' | 'not-synced'; openPage?(p: PageRef): void }) {
  if (block === 'sign-in')
    return (
      <EmptyState
        title="Sign in to see this board"
        action={openPage && <Button variant="primary" onClick={() => openPage({ kind: 'settings', page: 'cloud' })}>Open Cloud account</Button>}
      >
        Boards live in Vesk Cloud, where the whole team sees the same cards. Sign in under Settings, Cloud account, and the board of every synced project shows here.
      </EmptyState>
    );
  return (
    <EmptyState
      title="This project is not synced yet"
      action={openPage && <Button variant="primary" onClick={() => openPage({ kind: 'settings', page: 'cloud' })}>Open Cloud account</Button>}
    >
      A board belongs to a project kept in Vesk Cloud. Sign in under Settings, Cloud account, then turn on cloud sync in this project’s settings; its board shows here once the first sync is done.
    </EmptyState>
  );
}

function BoardColumns({ board }: { board: BoardView }) {
  return (
    <>
      {board.columns.length > 0 && boardIsEmpty(board) && <WhereCardsComeFrom />}
      <div className="board-columns" role="group" aria-label={board.name || 'Board'}>
        {board.columns.map((c) => (
          <BoardColumn key={c.id} column={c} />
        ))}
        {board.columns.length === 0 && <p className="board-quiet">This board has no columns.</p>}
      </div>
    </>
  );
}

// What a new board says until its first card: where cards come from.
function WhereCardsComeFrom() {
  return (
    <Notice tone="info" title="No cards yet">
      <p>
        Cards are the work to do. Ask Claude in a session of this project to plan the work as cards, add one from a
        terminal with <code>vesk card create &quot;Fix the login page&quot;</code>, or add them on the web with Open on
        the web. New cards start in Backlog; Start on a card opens a worktree and a session for it on this computer.
      </p>
    </Notice>
  );
}

function BoardColumn({ column }: { column: ColumnView }) {
  const cap = doneCapText(column);
  const over = column.wipLimit > 0 && column.count > column.wipLimit;
  return (
    <section className="board-column" aria-label={`${column.name}, ${columnCountText(column)}`}>
      <header className="board-column-head">
        <h2>{column.name || 'Untitled column'}</h2>
        <StatusBadge tone={over ? 'warning' : 'neutral'}>{columnCountText(column)}</StatusBadge>
      </header>
      {cap && <p className="board-quiet">{cap}</p>}
      {column.cards.length === 0 ? (
        <p className="board-quiet board-column-empty">No cards</p>
      ) : (
        <VirtualList
          className="board-cards"
          items={column.cards}
          rowHeight={96}
          getKey={(c) => c.id}
          label={`Cards in ${column.name}`}
          render={(c) => <BoardCard card={c} />}
        />
      )}
    </section>
  );
}

// The project whose cards the board's Start buttons start, and whether this user may start them.
const StartContext = createContext<{ projectId: string; canStart: boolean }>({ projectId: '', canStart: false });

function BoardCard({ card }: { card: CardView }) {
  const { projectId, canStart } = useContext(StartContext);
  const claim = claimText(card);
  const progress = progressText(card);
  const priority = priorityBadge(card);
  const [starting, setStarting] = useState(false);
  const open = () => ops.OpenCardRef?.(card.cardRef).catch((e) => notify(errorText(e)));
  const start = () => {
    setStarting(true);
    ops
      .StartCardLocally?.(projectId, card.id)
      .catch((e) => notify(errorText(e)))
      .finally(() => setStarting(false));
  };
  return (
    <div className={canStart && !card.claimedBy && !card.tab ? 'board-card-wrap startable' : 'board-card-wrap'}>
    {canStart && !card.claimedBy && !card.tab && (
      <Button size="small" className="board-card-start" onClick={start} disabled={starting} aria-label={`Start ${card.cardRef} on this computer`}>
        {starting ? 'Starting…' : 'Start'}
      </Button>
    )}
    <button type="button" className="board-card" onClick={open} title={`Open ${card.cardRef} on the web`}>
      <span className="board-card-ref">
        {card.cardRef}
        {priority && <StatusBadge tone={priority.tone}>{priority.label}</StatusBadge>}
      </span>
      <span className="board-card-title">{card.title || 'Untitled card'}</span>
      {claim && (
        <span className="board-card-line">
          {card.claimedBy?.mine ? <StatusBadge tone="accent">This computer</StatusBadge> : null}
          <span>Claimed by {claim}</span>
        </span>
      )}
      {progress && (
        <span className="board-card-line">
          {card.progress && card.progress.percent >= 0 && (
            <span className="board-progress" role="progressbar" aria-valuenow={card.progress.percent} aria-valuemin={0} aria-valuemax={100} aria-label={`${card.cardRef} progress`}>
              <span style={{ width: `${Math.min(100, card.progress.percent)}%` }} />
            </span>
          )}
          <span>{progress}</span>
        </span>
      )}
      {card.work?.branch && <span className="board-card-meta">{card.work.branch}</span>}
    </button>
    </div>
  );
}

// The project's members and the account's devices, each read once per visit.
function People({ projectId, cloudProjectId }: { projectId: string; cloudProjectId: string }) {
  const [members, setMembers] = useState<MemberInfo[] | null>(null);
  const [devices, setDevices] = useState<DeviceInfo[] | null>(null);
  const [failure, setFailure] = useState('');
  useEffect(() => {
    ops.ProjectMembers?.(projectId).then((m) => setMembers(m ?? []), (e) => setFailure(errorText(e)));
    ops.ListMyDevices?.().then((d) => setDevices(d ?? []), (e) => setFailure(errorText(e)));
  }, [projectId]);
  return (
    <>
      <Section title="Members" description="Everyone who sees this board.">
        {failure && <Notice tone="warning">{failure}</Notice>}
        {members && (
          <ul className="board-people">
            {members.map((m) => (
              <li key={m.userId}>
                <span className="board-person">{m.displayName || m.email}</span>
                <span className="board-quiet">{m.email}</span>
                <StatusBadge>{m.role}</StatusBadge>
                {m.fingerprint && <span className="board-quiet">Key {m.fingerprint}</span>}
                {m.pinned && <StatusBadge tone="success">Key confirmed</StatusBadge>}
              </li>
            ))}
          </ul>
        )}
      </Section>
      <Section title="Your devices" description="Computers signed in to your account. A card can be started on those that take card starts.">
        {devices && devices.length === 0 && <p className="board-quiet">No devices yet.</p>}
        {devices && devices.length > 0 && (
          <ul className="board-people">
            {devices.map((d) => (
              <li key={d.id}>
                <span className="board-person">{d.name || 'Unnamed device'}</span>
                {d.thisDevice && <StatusBadge tone="accent">This computer</StatusBadge>}
                <StatusBadge tone={d.online ? 'success' : 'neutral'}>{d.online ? 'Online' : 'Offline'}</StatusBadge>
                {d.startCard && d.projects.includes(cloudProjectId) && <span className="board-quiet">Starts this project’s cards</span>}
              </li>
            ))}
          </ul>
        )}
      </Section>
    </>
  );
}
