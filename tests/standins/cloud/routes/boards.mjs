// Boards of cloud projects: boards, columns, tags, cards, comments, activity and the change feed.
// Every row a write touches gets the project's next board version, so the feed can page by
// version; each write request sends one board_updated to the project's owner and members.
import { ApiError, badRequest, notFound, conflict, roleRequired } from '../lib/errors.mjs';
import { newId, isBase64 } from '../lib/util.mjs';
import { projectAudience, roleOf } from '../lib/model.mjs';
import { userArg } from './admin.mjs';

const KINDS = ['backlog', 'todo', 'in_progress', 'review', 'done', 'custom'];
const PRIORITIES = ['urgent', 'high', 'medium', 'low'];
const OUTCOMES = ['review', 'done', 'stopped', 'failed', 'waiting'];
const STATES = ['running', 'waiting', 'done', 'failed'];
const DEFAULT_COLUMNS = { backlog: 'Backlog', in_progress: 'In progress', review: 'Review', done: 'Done' };
const TABLES = { boards: 'boards', columns: 'columns', tags: 'tags', cards: 'cards', comments: 'comments', activity: 'activity' };

export const cardRef = (key, seq) => (seq <= 0 ? '' : key ? `${key}-${seq}` : `#${seq}`);

// Finds a row of a kind by id across projects, with its project.
function findRow(app, table, id) {
  for (const p of app.state.projects.values()) {
    const row = p.board[table].get(id);
    if (row) return { p, row };
  }
  return null;
}

function bytesOpt(b, name) {
  const v = b[name];
  if (v === undefined || v === null) return '';
  if (!isBase64(v)) throw badRequest(`${name} must be standard base64`, { field: name });
  return v;
}

function textOrNull(b, name, { nonEmpty = false } = {}) {
  const v = b[name];
  if (v === undefined) return undefined;
  if (v === null) return null;
  if (typeof v !== 'string') throw badRequest(`${name} must be a string`, { field: name });
  if (nonEmpty && !v.trim()) throw badRequest(`${name} must not be empty`, { field: name });
  return v;
}

function checklistOf(v) {
  if (v === undefined || v === null) return v;
  if (!Array.isArray(v)) throw badRequest('checklist must be a list', { field: 'checklist' });
  return v.map((it, i) => {
    if (!it || typeof it.text !== 'string') throw badRequest(`checklist[${i}] needs a text`, { field: 'checklist' });
    return { id: typeof it.id === 'string' && it.id ? it.id : newId(), text: it.text, done: !!it.done };
  });
}

function linksOf(v) {
  if (v === undefined || v === null) return v;
  if (!Array.isArray(v)) throw badRequest('links must be a list', { field: 'links' });
  return v.map((l, i) => {
    if (!l || typeof l.url !== 'string' || !l.url) throw badRequest(`links[${i}] needs a url`, { field: 'links' });
    return { label: typeof l.label === 'string' ? l.label : '', url: l.url };
  });
}

const WORK_KEYS = ['repo', 'branch', 'worktree', 'commit', 'pr_url'];
function workOf(v) {
  if (v === undefined || v === null) return v;
  if (typeof v !== 'object' || Array.isArray(v)) throw badRequest('work must be an object', { field: 'work' });
  const out = {};
  for (const k of WORK_KEYS) {
    if (v[k] === undefined || v[k] === '') continue;
    if (typeof v[k] !== 'string') throw badRequest(`work.${k} must be a string`, { field: 'work' });
    out[k] = v[k];
  }
  return out;
}

export function register(app) {
  const r = app.router;
  const now = () => app.nowIso();

  function stamp(p, row) {
    p.boardVersion++;
    row.version = p.boardVersion;
    if ('updated_at' in row) row.updated_at = now();
    return row;
  }
  const changed = (p) => app.events.publish(projectAudience(p), 'board_updated', { project_id: p.id, version: p.boardVersion });

  // Who writes: a person through a session, or an agent (a token, or a body naming one).
  function actor(ctx, b = {}) {
    return {
      actor_user_id: ctx.user.id,
      actor_kind: ctx.agentToken || b.agent ? 'agent' : 'user',
      agent: typeof b.agent === 'string' ? b.agent : ctx.agentToken?.name ?? '',
      device_id: typeof b.device_id === 'string' && b.device_id ? b.device_id : null,
    };
  }

  function activity(p, card, ctx, type, data = null, b = {}) {
    const a = {
      id: newId(),
      card_id: card.id,
      project_id: p.id,
      ...actor(ctx, b),
      type,
      data,
      label: null,
      label_ct: '',
      key_epoch: p.keyEpoch,
      version: 0,
      created_at: now(),
    };
    p.board.activity.set(a.id, stamp(p, a));
  }

  function claimedBy(app, card) {
    if (!card.claimed_session && !card.claimed_by_user_id) return null;
    const u = app.state.users.get(card.claimed_by_user_id);
    const d = card.claimed_device_id ? app.state.devices.get(card.claimed_device_id) : null;
    return {
      user_id: card.claimed_by_user_id ?? '',
      display_name: u?.displayName ?? '',
      device_id: card.claimed_device_id,
      device_name: d?.name ?? '',
      agent: card.claimed_agent,
      session: card.claimed_session,
    };
  }

  const cardWire = (card, moved = false) => ({ ...card, claimed_by: claimedBy(app, card), moved });

  function boardAccess(ctx, p, write) {
    const role = roleOf(p, ctx.user.id);
    if (ctx.agentToken && ctx.agentToken.projectId !== p.id) throw new ApiError(401, 'INVALID_SESSION', 'Your session is not valid. Sign in again.');
    if (!role || p.deleted) throw notFound('No such project.');
    if (write && role === 'viewer') throw roleRequired('Viewers cannot change the board.');
    return role;
  }

  function get(ctx, table, id, { write = false, code = 'NOT_FOUND', what = 'row' } = {}) {
    const f = findRow(app, table, id);
    if (!f || f.row.deleted_at) {
      if (f) boardAccess(ctx, f.p, false);
      throw notFound(`No such ${what}.`, code);
    }
    boardAccess(ctx, f.p, write);
    return f;
  }

  const liveColumns = (p, boardId) =>
    [...p.board.columns.values()].filter((c) => c.board_id === boardId && !c.deleted_at).sort((a, b) => a.position - b.position || (a.id < b.id ? -1 : 1));
  const firstOfKind = (p, boardId, kind) => liveColumns(p, boardId).find((c) => c.kind === kind);
  const endOf = (rows) => rows.reduce((m, x) => Math.max(m, x.position), 0) + 1024;

  function newColumn(p, boardId, name, kind, extra = {}) {
    const col = {
      id: newId(),
      board_id: boardId,
      project_id: p.id,
      name,
      name_ct: extra.name_ct ?? '',
      key_epoch: p.keyEpoch,
      kind,
      position: extra.position ?? endOf(liveColumns(p, boardId)),
      wip_limit: extra.wip_limit ?? null,
      version: 0,
      created_at: now(),
      updated_at: now(),
      deleted_at: null,
    };
    p.board.columns.set(col.id, stamp(p, col));
    return col;
  }

  function newBoard(p, ctx, b) {
    const boards = [...p.board.boards.values()].filter((x) => !x.deleted_at);
    const board = {
      id: newId(),
      project_id: p.id,
      name: b.name === undefined ? null : b.name,
      description: b.description ?? null,
      name_ct: bytesOpt(b, 'name_ct'),
      key_epoch: p.keyEpoch,
      color: typeof b.color === 'string' ? b.color : '',
      position: endOf(boards),
      version: 0,
      created_by: ctx ? ctx.user.id : p.ownerId,
      created_at: now(),
      updated_at: now(),
      archived_at: null,
      deleted_at: null,
    };
    p.board.boards.set(board.id, stamp(p, board));
    return board;
  }

  // --- reading -------------------------------------------------------------------------------

  r.add('GET', '/v1/projects/:p/boards', (ctx) => {
    const p = app.state.projects.get(ctx.params.p);
    if (!p) throw notFound('No such project.');
    boardAccess(ctx, p, false);
    const live = (m) => [...m.values()].filter((x) => !x.deleted_at).sort((a, b) => a.position - b.position || (a.id < b.id ? -1 : 1));
    ctx.send(200, { version: p.boardVersion, boards: live(p.board.boards), columns: live(p.board.columns), tags: live(p.board.tags) });
  }, { auth: 'board' });

  r.add('GET', '/v1/projects/:p/board/changes', (ctx) => {
    const p = app.state.projects.get(ctx.params.p);
    if (!p) throw notFound('No such project.');
    boardAccess(ctx, p, false);
    const since = Number(ctx.query.get('since') ?? 0);
    const limitText = ctx.query.get('limit');
    if (!Number.isInteger(since) || since < 0) throw badRequest('since must be a whole number', { field: 'since' });
    let limit = app.state.config.boardPageSize;
    if (limitText !== null) {
      limit = Number(limitText);
      if (!Number.isInteger(limit) || limit < 1) throw badRequest('limit must be a whole number above 0', { field: 'limit' });
    }
    if (app.state.config.boardEndlessNext) {
      const out = { version: since, next: since + 1 };
      for (const t of Object.keys(TABLES)) out[t] = [];
      ctx.send(200, out);
      return;
    }
    const rows = [];
    for (const table of Object.keys(TABLES)) for (const row of p.board[table].values()) if (row.version > since) rows.push([table, row]);
    rows.sort((a, b) => a[1].version - b[1].version);
    const page = rows.slice(0, limit);
    const more = rows.length > page.length;
    const out = { version: more ? page[page.length - 1][1].version : Math.max(p.boardVersion, since), next: more ? page[page.length - 1][1].version : null };
    for (const t of Object.keys(TABLES)) out[t] = [];
    for (const [t, row] of page) out[t].push(t === 'cards' ? cardWire(row) : row);
    ctx.send(200, out);
  }, { auth: 'board' });

  r.add('GET', '/v1/projects/:p/board/context', (ctx) => {
    const p = app.state.projects.get(ctx.params.p);
    if (!p) throw notFound('No such project.');
    const role = boardAccess(ctx, p, false);
    const claims = [...p.board.cards.values()].filter((c) => !c.deleted_at && c.claimed_by_user_id === ctx.user.id).map((c) => cardRef(c.project_key, c.seq));
    const members = [[p.ownerId, 'owner'], ...[...p.members].map(([uid, m]) => [uid, m.role])].map(([uid, rl]) => {
      const u = app.state.users.get(uid);
      return { user_id: uid, display_name: u?.displayName ?? '', avatar_color: u?.avatarColor ?? '', role: rl };
    });
    const devices = [...app.state.devices.values()].filter((d) => d.userId === ctx.user.id).map((d) => ({ id: d.id, name: d.name, online: app.events.online(d.id) }));
    ctx.send(200, { user_id: ctx.user.id, kind: ctx.agentToken ? 'agent' : 'user', agent: ctx.agentToken?.name ?? '', role, my_claims: claims, devices, members });
  }, { auth: 'board' });

  r.add('GET', '/v1/boards/:b/cards', (ctx) => {
    const { p, row: board } = get(ctx, 'boards', ctx.params.b, { what: 'board' });
    const archived = ctx.query.get('archived') === '1';
    const cards = [...p.board.cards.values()]
      .filter((c) => c.board_id === board.id && !c.deleted_at && !!c.archived_at === archived)
      .sort((a, b) => a.position - b.position || a.seq - b.seq);
    ctx.send(200, { version: p.boardVersion, cards: cards.map((c) => cardWire(c)) });
  }, { auth: 'board' });

  function detail(p, card) {
    const comments = [...p.board.comments.values()].filter((c) => c.card_id === card.id && !c.deleted_at).sort((a, b) => a.version - b.version);
    const acts = [...p.board.activity.values()].filter((a) => a.card_id === card.id).sort((a, b) => b.version - a.version);
    return { card: cardWire(card), comments, activity: acts, activity_total: acts.length };
  }

  r.add('GET', '/v1/cards/:id', (ctx) => {
    const { p, row } = get(ctx, 'cards', ctx.params.id, { what: 'card' });
    ctx.send(200, detail(p, row));
  }, { auth: 'board' });

  r.add('GET', '/v1/projects/:p/cards/:n', (ctx) => {
    const p = app.state.projects.get(ctx.params.p);
    if (!p) throw notFound('No such project.');
    boardAccess(ctx, p, false);
    const n = Number(ctx.params.n);
    const card = [...p.board.cards.values()].find((c) => c.seq === n && !c.deleted_at);
    if (!card) throw notFound(`No card ${cardRef(p.cardKey, n) || ctx.params.n} in this project.`);
    ctx.send(200, detail(p, card));
  }, { auth: 'board' });

  // --- boards, columns, tags --------------------------------------------------------------

  r.add('POST', '/v1/projects/:p/boards', (ctx) => {
    const p = app.state.projects.get(ctx.params.p);
    if (!p) throw notFound('No such project.');
    boardAccess(ctx, p, true);
    if (!p.shareable) throw conflict('NOT_SHAREABLE', 'This project cannot hold boards.');
    const b = ctx.json;
    const name = textOrNull(b, 'name');
    if ((name === undefined || name === null) && !b.name_ct) throw badRequest('name is required', { field: 'name' });
    let names = b.default_column_names;
    if (names === undefined || names === null) names = DEFAULT_COLUMNS;
    if (typeof names !== 'object' || Array.isArray(names)) throw badRequest('default_column_names must be an object', { field: 'default_column_names' });
    for (const [k, v] of Object.entries(names)) {
      if (!KINDS.includes(k)) throw badRequest(`${k} is not a column kind`, { field: 'default_column_names' });
      if (typeof v !== 'string' || !v) throw badRequest(`the ${k} column needs a name`, { field: 'default_column_names' });
    }
    const board = newBoard(p, ctx, { ...b, name });
    const columns = KINDS.filter((k) => names[k]).map((k) => newColumn(p, board.id, names[k], k));
    changed(p);
    ctx.send(201, { board, columns });
  }, { auth: 'board' });

  r.add('PATCH', '/v1/boards/:id', (ctx) => {
    const { p, row } = get(ctx, 'boards', ctx.params.id, { write: true, what: 'board' });
    const b = ctx.json;
    const name = textOrNull(b, 'name', { nonEmpty: true });
    if (name !== undefined) row.name = name;
    const description = textOrNull(b, 'description');
    if (description !== undefined) row.description = description;
    if (typeof b.color === 'string') row.color = b.color;
    if (typeof b.position === 'number') row.position = b.position;
    if (typeof b.archived === 'boolean') row.archived_at = b.archived ? now() : null;
    stamp(p, row);
    changed(p);
    ctx.send(200, row);
  }, { auth: 'board' });

  function kindOf(v) {
    const k = typeof v === 'string' ? v : '';
    if (!KINDS.includes(k)) throw badRequest(`${JSON.stringify(v)} is not a column kind`, { field: 'kind', kinds: KINDS }, 'INVALID_KIND');
    return k;
  }
  function wipOf(v) {
    if (v === null) return null;
    if (!Number.isInteger(v) || v < 1) throw badRequest('wip_limit must be a whole number of 1 or more, or null', { field: 'wip_limit' });
    return v;
  }

  r.add('POST', '/v1/boards/:b/columns', (ctx) => {
    const { p, row: board } = get(ctx, 'boards', ctx.params.b, { write: true, what: 'board' });
    const b = ctx.json;
    const name = textOrNull(b, 'name', { nonEmpty: true });
    if ((name === undefined || name === null) && !b.name_ct) throw badRequest('a column needs a name', { field: 'name' });
    const kind = b.kind === undefined ? 'custom' : kindOf(b.kind);
    const extra = { name_ct: bytesOpt(b, 'name_ct') };
    if (b.wip_limit !== undefined) extra.wip_limit = wipOf(b.wip_limit);
    if (b.position !== undefined && b.position !== null) {
      if (typeof b.position !== 'number') throw badRequest('position must be a number', { field: 'position' });
      extra.position = b.position;
    }
    const col = newColumn(p, board.id, name ?? null, kind, extra);
    changed(p);
    ctx.send(201, col);
  }, { auth: 'board' });

  r.add('PATCH', '/v1/columns/:id', (ctx) => {
    const { p, row } = get(ctx, 'columns', ctx.params.id, { write: true, code: 'COLUMN_NOT_FOUND', what: 'column' });
    const b = ctx.json;
    const name = textOrNull(b, 'name', { nonEmpty: true });
    if (name !== undefined) row.name = name;
    if (b.kind !== undefined) row.kind = kindOf(b.kind);
    if (b.wip_limit !== undefined) row.wip_limit = wipOf(b.wip_limit);
    if (b.position !== undefined) {
      if (typeof b.position !== 'number') throw badRequest('position must be a number', { field: 'position' });
      row.position = b.position;
    }
    stamp(p, row);
    changed(p);
    ctx.send(200, row);
  }, { auth: 'board' });

  r.add('DELETE', '/v1/columns/:id', (ctx) => {
    const { p, row } = get(ctx, 'columns', ctx.params.id, { write: true, code: 'COLUMN_NOT_FOUND', what: 'column' });
    const count = [...p.board.cards.values()].filter((c) => c.column_id === row.id && !c.deleted_at).length;
    if (count > 0) throw conflict('COLUMN_NOT_EMPTY', `The column still holds ${count} cards.`, { card_count: count });
    row.deleted_at = now();
    stamp(p, row);
    changed(p);
    ctx.sendEmpty();
  }, { auth: 'board' });

  r.add('PATCH', '/v1/tags/:id', (ctx) => {
    const { p, row } = get(ctx, 'tags', ctx.params.id, { write: true, what: 'tag' });
    const b = ctx.json;
    const name = textOrNull(b, 'name', { nonEmpty: true });
    if (name !== undefined) row.name = name;
    if (typeof b.color === 'string') row.color = b.color;
    stamp(p, row);
    changed(p);
    ctx.send(200, row);
  }, { auth: 'board' });

  // --- cards --------------------------------------------------------------------------------

  function targetColumn(ctx, p, columnId) {
    const f = findRow(app, 'columns', columnId);
    if (!f || f.p !== p) throw notFound('No such column on this project\u2019s boards.', 'COLUMN_NOT_FOUND');
    if (f.row.deleted_at) throw conflict('COLUMN_DELETED', 'That column was deleted.');
    return f.row;
  }

  r.add('POST', '/v1/boards/:b/cards', (ctx) => {
    const { p, row: board } = get(ctx, 'boards', ctx.params.b, { write: true, what: 'board' });
    const b = ctx.json;
    if (typeof b.client_id === 'string' && b.client_id) {
      const same = [...p.board.cards.values()].find((c) => c.client_id === b.client_id);
      if (same) return ctx.send(200, cardWire(same));
    }
    const title = textOrNull(b, 'title', { nonEmpty: true });
    if ((title === undefined || title === null) && !b.content_ct) throw badRequest('a card needs a title', { field: 'title' });
    let column;
    if (b.column_id !== undefined && b.column_id !== null) column = targetColumn(ctx, p, b.column_id);
    else {
      const cols = liveColumns(p, board.id);
      if (!cols.length) throw conflict('NO_COLUMNS', 'This board has no columns.');
      column = cols.find((c) => c.kind === 'backlog') ?? cols[0];
    }
    if (column.board_id !== board.id) throw notFound('No such column on this board.', 'COLUMN_NOT_FOUND');
    if (b.priority !== undefined && b.priority !== null && !PRIORITIES.includes(b.priority)) throw badRequest('priority must be urgent, high, medium or low', { field: 'priority' });
    const inColumn = [...p.board.cards.values()].filter((c) => c.column_id === column.id && !c.deleted_at);
    p.cardSeq++;
    const card = {
      id: newId(),
      client_id: typeof b.client_id === 'string' ? b.client_id : null,
      project_id: p.id,
      board_id: board.id,
      column_id: column.id,
      seq: p.cardSeq,
      project_key: p.cardKey,
      title: title ?? null,
      description: textOrNull(b, 'description') ?? null,
      checklist: checklistOf(b.checklist) ?? null,
      links: linksOf(b.links) ?? null,
      content_ct: bytesOpt(b, 'content_ct'),
      content_version: 1,
      work: workOf(b.work) ?? null,
      work_ct: bytesOpt(b, 'work_ct'),
      work_version: 1,
      key_epoch: p.keyEpoch,
      position: endOf(inColumn),
      priority: b.priority ?? null,
      color: '',
      due_at: null,
      parent_card_id: null,
      assignee_user_id: null,
      claimed_by_user_id: null,
      claimed_device_id: null,
      claimed_agent: '',
      claimed_session: '',
      claimed_at: null,
      progress_percent: null,
      progress_state: '',
      progress_label: null,
      progress_label_ct: '',
      progress_updated_at: null,
      version: 0,
      created_by: ctx.user.id,
      created_at: now(),
      updated_at: now(),
      archived_at: null,
      deleted_at: null,
      tag_ids: [],
    };
    p.board.cards.set(card.id, stamp(p, card));
    activity(p, card, ctx, 'created', null, b);
    changed(p);
    ctx.send(201, cardWire(card));
  }, { auth: 'board' });

  function refuseArchived(card) {
    if (card.archived_at) throw conflict('CARD_ARCHIVED', 'That card is archived.', { card: cardWire(card) });
  }
  // A card whose column was deleted (by the web) takes no change but a move to a live column.
  function refuseDeletedColumn(p, card) {
    if (p.board.columns.get(card.column_id)?.deleted_at) throw conflict('COLUMN_DELETED', 'The column this card sat in was deleted.', { card: cardWire(card) });
  }

  r.add('PATCH', '/v1/cards/:id', (ctx) => {
    const { p, row: card } = get(ctx, 'cards', ctx.params.id, { write: true, what: 'card' });
    const b = ctx.json;
    const only = Object.keys(b).filter((k) => !['agent', 'agent_model', 'device_id'].includes(k));
    if (card.archived_at && !(only.length === 1 && b.archived === false)) refuseArchived(card);
    if (b.column_id === undefined) refuseDeletedColumn(p, card);
    const contentKeys = ['title', 'description', 'checklist', 'links'].filter((k) => b[k] !== undefined);
    if (contentKeys.length && b.if_content_version !== undefined && b.if_content_version !== card.content_version) {
      throw conflict('VERSION_CONFLICT', 'The card\u2019s content changed meanwhile.', { card: cardWire(card) });
    }
    if (b.work !== undefined && b.if_work_version !== undefined && b.if_work_version !== card.work_version) {
      throw conflict('VERSION_CONFLICT', 'The card\u2019s work record changed meanwhile.', { card: cardWire(card) });
    }
    const title = textOrNull(b, 'title', { nonEmpty: true });
    const description = textOrNull(b, 'description');
    const checklist = checklistOf(b.checklist);
    const links = linksOf(b.links);
    const work = workOf(b.work);
    if (b.priority !== undefined && b.priority !== null && !PRIORITIES.includes(b.priority)) throw badRequest('priority must be urgent, high, medium or low, or null', { field: 'priority' });
    if (b.archived !== undefined && typeof b.archived !== 'boolean') throw badRequest('archived must be true or false', { field: 'archived' });
    let column;
    if (b.column_id !== undefined) column = targetColumn(ctx, p, b.column_id);
    if (contentKeys.length) {
      if (title !== undefined) card.title = title;
      if (description !== undefined) card.description = description;
      if (checklist !== undefined) card.checklist = checklist;
      if (links !== undefined) card.links = links;
      card.content_version++;
    }
    if (b.work !== undefined) {
      card.work = work;
      card.work_version++;
    }
    if (b.priority !== undefined) card.priority = b.priority;
    if (b.archived !== undefined) card.archived_at = b.archived ? now() : null;
    let moved = false;
    if (column && column.id !== card.column_id) {
      const inColumn = [...p.board.cards.values()].filter((c) => c.column_id === column.id && !c.deleted_at);
      card.column_id = column.id;
      card.board_id = column.board_id;
      card.position = endOf(inColumn);
      moved = true;
    }
    stamp(p, card);
    activity(p, card, ctx, moved ? 'moved' : 'updated', { keys: only }, b);
    changed(p);
    ctx.send(200, cardWire(card, moved));
  }, { auth: 'board' });

  function moveToKind(p, card, kind) {
    const col = firstOfKind(p, card.board_id, kind);
    if (!col || col.id === card.column_id) return false;
    const inColumn = [...p.board.cards.values()].filter((c) => c.column_id === col.id && !c.deleted_at);
    card.column_id = col.id;
    card.position = endOf(inColumn);
    return true;
  }

  r.add('POST', '/v1/cards/:id/claim', (ctx) => {
    const { p, row: card } = get(ctx, 'cards', ctx.params.id, { write: true, what: 'card' });
    const b = ctx.json;
    if (typeof b.session !== 'string' || !b.session) throw badRequest('session is required', { field: 'session' });
    refuseArchived(card);
    refuseDeletedColumn(p, card);
    // A desktop app that claimed a card while starting it (session "start:…" or "cmd:…") takes
    // the claim over for the card's tab from the same device without force.
    const handOver = /^(start|cmd):/.test(card.claimed_session ?? '') && card.claimed_by_user_id === ctx.user.id &&
      (card.claimed_device_id ?? null) === (typeof b.device_id === 'string' && b.device_id ? b.device_id : null);
    if (card.claimed_session && card.claimed_session !== b.session && b.force !== true && !handOver) {
      throw conflict('CARD_CLAIMED', 'That card is already claimed.', { card: cardWire(card) });
    }
    card.claimed_by_user_id = ctx.user.id;
    card.claimed_device_id = typeof b.device_id === 'string' && b.device_id ? b.device_id : null;
    card.claimed_agent = typeof b.agent === 'string' ? b.agent : '';
    card.claimed_session = b.session;
    card.claimed_at = now();
    const moved = moveToKind(p, card, 'in_progress');
    stamp(p, card);
    activity(p, card, ctx, 'claimed', { session: b.session, force: b.force === true }, b);
    changed(p);
    ctx.send(200, cardWire(card, moved));
  }, { auth: 'board' });

  function notHolder(card) {
    return conflict('NOT_CLAIM_HOLDER', 'This session does not hold the card.', { card: cardWire(card) });
  }

  r.add('POST', '/v1/cards/:id/release', (ctx) => {
    const { p, row: card } = get(ctx, 'cards', ctx.params.id, { write: true, what: 'card' });
    const b = ctx.json;
    if (typeof b.session !== 'string') throw badRequest('session is required', { field: 'session' });
    if (!OUTCOMES.includes(b.outcome)) throw badRequest(`outcome must be one of ${OUTCOMES.join(', ')}`, { field: 'outcome' });
    if (b.force !== true && (!card.claimed_session || card.claimed_session !== b.session)) throw notHolder(card);
    const work = workOf(b.work);
    if (work !== undefined && work !== null) {
      card.work = { ...(card.work ?? {}), ...work };
      card.work_version++;
    }
    card.claimed_by_user_id = null;
    card.claimed_device_id = null;
    card.claimed_agent = '';
    card.claimed_session = '';
    card.claimed_at = null;
    let moved = false;
    if (b.outcome === 'review' || b.outcome === 'done') moved = moveToKind(p, card, b.outcome);
    if (b.outcome === 'waiting') {
      card.progress_state = 'waiting';
      card.progress_updated_at = now();
    }
    stamp(p, card);
    activity(p, card, ctx, 'released', { outcome: b.outcome, summary: typeof b.summary === 'string' ? b.summary : '' }, b);
    changed(p);
    ctx.send(200, cardWire(card, moved));
  }, { auth: 'board' });

  r.add('POST', '/v1/cards/:id/progress', (ctx) => {
    const { p, row: card } = get(ctx, 'cards', ctx.params.id, { write: true, what: 'card' });
    const b = ctx.json;
    if (typeof b.session !== 'string' || !b.session) throw badRequest('session is required', { field: 'session' });
    if (!STATES.includes(b.state)) throw badRequest(`state must be one of ${STATES.join(', ')}`, { field: 'state' });
    for (const f of ['percent', 'step', 'total']) {
      if (b[f] !== undefined && !Number.isInteger(b[f])) throw badRequest(`${f} must be a whole number`, { field: f });
    }
    if (b.percent !== undefined && (b.percent < -1 || b.percent > 100)) throw badRequest('percent must be between 0 and 100 (or -1 for none)', { field: 'percent' });
    refuseArchived(card);
    refuseDeletedColumn(p, card);
    if (card.claimed_session !== b.session) throw notHolder(card);
    card.progress_percent = b.percent === undefined || b.percent < 0 ? null : b.percent;
    card.progress_state = b.state;
    card.progress_label = typeof b.label === 'string' ? b.label : null;
    card.progress_label_ct = bytesOpt(b, 'label_ct');
    card.progress_updated_at = now();
    stamp(p, card);
    changed(p);
    ctx.send(200, { ok: true });
  }, { auth: 'board' });

  // --- comments -----------------------------------------------------------------------------

  function newComment(p, card, who, b, extra = {}) {
    const c = {
      id: newId(),
      client_id: typeof b.client_id === 'string' && b.client_id ? b.client_id : null,
      card_id: card.id,
      project_id: p.id,
      author_user_id: who.actor_user_id,
      actor_kind: who.actor_kind,
      agent: who.agent,
      device_id: who.device_id,
      to_agent: !!extra.to_agent,
      delivered_at: null,
      body: extra.body ?? null,
      body_ct: bytesOpt(b, 'body_ct'),
      key_epoch: p.keyEpoch,
      version: 0,
      created_at: now(),
      updated_at: now(),
      deleted_at: null,
    };
    p.board.comments.set(c.id, stamp(p, c));
    return c;
  }

  r.add('POST', '/v1/cards/:id/comments', (ctx) => {
    const { p, row: card } = get(ctx, 'cards', ctx.params.id, { write: true, what: 'card' });
    const b = ctx.json;
    if (typeof b.client_id === 'string' && b.client_id) {
      const same = [...p.board.comments.values()].find((c) => c.client_id === b.client_id);
      if (same) return ctx.send(200, same);
    }
    const body = textOrNull(b, 'body');
    if ((body === undefined || body === null || !body.trim()) && !b.body_ct) throw badRequest('a comment needs a body', { field: 'body' });
    const c = newComment(p, card, actor(ctx, b), b, { body: body ?? null });
    changed(p);
    ctx.send(201, c);
  }, { auth: 'board' });

  r.add('PATCH', '/v1/comments/:id', (ctx) => {
    const { p, row } = get(ctx, 'comments', ctx.params.id, { write: true, what: 'comment' });
    const body = textOrNull(ctx.json, 'body', { nonEmpty: true });
    if (body !== undefined) row.body = body;
    stamp(p, row);
    changed(p);
    ctx.send(200, row);
  }, { auth: 'board' });

  r.add('POST', '/v1/projects/:p/comments/delivered', (ctx) => {
    const p = app.state.projects.get(ctx.params.p);
    if (!p) throw notFound('No such project.');
    boardAccess(ctx, p, false);
    const ids = ctx.json.comment_ids;
    if (!Array.isArray(ids) || ids.some((x) => typeof x !== 'string')) throw badRequest('comment_ids must be a list of ids', { field: 'comment_ids' });
    let n = 0;
    for (const id of ids) {
      const c = p.board.comments.get(id);
      if (c && c.to_agent && !c.delivered_at) {
        c.delivered_at = now();
        stamp(p, c);
        n++;
      }
    }
    if (n) changed(p);
    ctx.send(200, { delivered: n });
  }, { auth: 'board' });

  // --- the web's acts -----------------------------------------------------------------------
  const add = (method, path, fn) => r.add(method, '/_admin' + path, fn, { auth: 'none' });
  const asUser = (b, p) => (b.email || b.user_id ? userArg(app, b) : app.state.users.get(p.ownerId));

  // A comment written on the web, for the agent working the card unless to_agent is false.
  add('POST', '/comments', (ctx) => {
    const b = ctx.json;
    const f = findRow(app, 'cards', b.card_id);
    if (!f) throw notFound('No such card.');
    const u = asUser(b, f.p);
    if (typeof b.body !== 'string' || !b.body) throw badRequest('body is required');
    const c = newComment(f.p, f.row, { actor_user_id: u.id, actor_kind: 'user', agent: '', device_id: null }, b, { body: b.body, to_agent: b.to_agent !== false });
    changed(f.p);
    ctx.send(200, c);
  });

  // Rows written by an older client or the web: boards, columns, tags, cards and comments given
  // as wire rows (readable fields or sealed twins), stamped at the next versions.
  add('POST', '/projects/:p/board-rows', (ctx) => {
    const p = app.state.projects.get(ctx.params.p);
    if (!p) throw notFound('No such project.');
    const b = ctx.json;
    const out = {};
    for (const table of ['boards', 'columns', 'tags', 'cards', 'comments']) {
      out[table] = [];
      for (const given of b[table] ?? []) {
        const base = { id: newId(), project_id: p.id, key_epoch: p.keyEpoch, created_at: now(), updated_at: now(), deleted_at: null };
        if (table === 'cards') {
          p.cardSeq++;
          Object.assign(base, { seq: p.cardSeq, project_key: p.cardKey, content_version: 1, work_version: 1, position: 1024 * p.cardSeq, tag_ids: [], claimed_agent: '', claimed_session: '', progress_state: '', archived_at: null, client_id: null });
        }
        if (table === 'boards') Object.assign(base, { position: 1024, archived_at: null, color: '' });
        if (table === 'columns') Object.assign(base, { position: 1024, kind: 'custom', wip_limit: null });
        if (table === 'tags') Object.assign(base, { position: 1024, color: '' });
        if (table === 'comments') Object.assign(base, { to_agent: false, delivered_at: null, actor_kind: 'user', agent: '', author_user_id: p.ownerId });
        const row = { ...base, ...given, version: 0 };
        p.board[table].set(row.id, stamp(p, row));
        out[table].push(row);
      }
    }
    changed(p);
    ctx.send(200, out);
  });

  // Marks a board row deleted, as the web's delete does.
  add('POST', '/board-rows/delete', (ctx) => {
    const { table, id } = ctx.json;
    if (!TABLES[table]) throw badRequest(`table must be one of ${Object.keys(TABLES).join(', ')}`);
    const f = findRow(app, table, id);
    if (!f) throw notFound('No such row.');
    f.row.deleted_at = now();
    stamp(f.p, f.row);
    changed(f.p);
    ctx.send(200, f.row);
  });
}
