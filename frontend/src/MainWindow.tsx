// The main window: the side column and the pane area, with the keyboard shortcuts.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, type SetStateAction } from 'react';
import { errorText, ops, type ProjectState, type TermSession } from './api';
import { openDocumentTarget } from './pages/documents';
import { on } from './bridge';
import { notify } from './notices';
import { projectPages, projectPageTitles, settingsPage, settingsPages, type ProjectPage } from './pages';
import {
  closePane,
  cycleFocus,
  evenSplit,
  focusedLeaf,
  focusPane,
  initialLayout,
  leaves,
  pageSide,
  placePage,
  paneOfSession,
  placePageBeside,
  showFocused,
  setContent,
  setRatio,
  splitPane,
  toggleZoom,
  type Layout,
  type Leaf,
  type PageRef,
  type PaneContent,
  type PaneNode,
  type Split,
} from './panes';
import { EmptyPage } from './EmptyPage';
import { afterFirstPaint, afterPaint, firstRenderDone } from './firstPaint';
import { askExport, askImport } from './exportImportEvents';
import { PageEnvContext, type PageEnv } from './pageEnv';
import { confirmDialog, IconButton, Menu, setFocusHome, StatusBadge, type PaletteItem } from './kit';
import { getFlag, getNumber, getOrder, getSideMode, keepAccountEmail, setFlag, setNumber, setOrder, setSideMode, type SideMode } from './prefs';
import { RenameSessionDialog, SessionMenuItems } from './SessionMenu';
import { NewProjectDialog, StartPage } from './StartPage';
import { linuxKeys, matchShortcut, openQuickChat, sessionAt, shortcuts, stepFont } from './shortcuts';
import { restoreTabs, TabSlot, TabViews, useTabMarks } from './terminal';
import { toBase64 } from './terminal/termlogic';
import { SideColumn } from './SideColumn';
import { StickyColumn } from './StickyNotes';
import { KeepAwakeControl } from './keepawake';
import { useAdoptedSessions } from './windows';
import { CardRepoChooser } from './CardRepoChooser';
import { trackPageView } from './telemetry';
import { onWindowFocus, statusBarText, subscribeUpdates, updateState, watchUpdates } from './updates';
import { distinctNames, orderedSessions, projectOfPath, sessionName, useWorkspace } from './workspace';

// What the first frame (the start page) does not show loads on demand: pages when opened, the
// palette when first asked for, the first-start question and the export and import dialogs once
// the first frame is painted.
const PageView = lazy(() => import('./PageView').then((m) => ({ default: m.PageView })));
const BindCardDialog = lazy(() => import('./BindCardDialog').then((m) => ({ default: m.BindCardDialog })));
const CommandPalette = lazy(() => import('./kit/palette').then((m) => ({ default: m.CommandPalette })));
const ExportImportDialogs = lazy(afterPaint(() => import('./ExportImport').then((m) => ({ default: m.ExportImportDialogs }))));
const ConsentQuestion = lazy(afterPaint(() => import('./pages/PrivacyPages').then((m) => ({ default: m.ConsentQuestion }))));

declare global {
  interface Window {
    __veskPages?: { open(page: PageRef): void };
  }
}

const NEW_COLS = 100;
const NEW_ROWS = 30;

function inTerminal(): boolean {
  const el = document.activeElement;
  return !!el && !!el.closest('.xterm, [data-terminal]');
}

export function MainWindow({ onThemeChange }: { onThemeChange(): void }) {
  const ws = useWorkspace();
  const { reloadSessions } = ws;
  const [layout, setLayoutState] = useState<Layout>(initialLayout);
  const [mode, setModeState] = useState<SideMode>(getSideMode);
  const [collapsed, setCollapsedState] = useState(() => getFlag('sideCollapsed'));
  const [sideWidth, setSideWidth] = useState(() => getNumber('sideWidth'));
  const [pageWidth, setPageWidth] = useState(() => getNumber('pageWidth'));
  const hostingAvailable = useHostingAvailable();
  const [order, setOrderState] = useState(() => getOrder('sessions'));
  const [renaming, setRenaming] = useState<TermSession | null>(null);
  const [binding, setBinding] = useState<{ s: TermSession; project: ProjectState } | null>(null);
  const [palette, setPalette] = useState(false);
  // Mounted from its first opening on, so that it closes as it always did.
  const [paletteUsed, setPaletteUsed] = useState(false);
  if (palette && !paletteUsed) setPaletteUsed(true);
  const [creating, setCreating] = useState(false);
  // The newest layout, ahead of the render that draws it: work that ends later (the first tab,
  // a session being made) decides on what the user did last, not on the last render.
  const layoutRef = useRef(layout);
  const setLayout = useCallback((next: SetStateAction<Layout>) => {
    layoutRef.current = typeof next === 'function' ? next(layoutRef.current) : next;
    setLayoutState(layoutRef.current);
  }, []);
  const tabMarks = useTabMarks();
  // Set when the focused pane's content should take the keyboard focus once drawn (a pane switch,
  // a session or page shown): the keys then go where the highlight is.
  const focusWanted = useRef(false);
  useEffect(() => {
    if (!focusWanted.current) return;
    const pane = document.querySelector(`[data-pane="${layout.focus}"]`);
    if (!pane) return;
    focusWanted.current = false;
    if (pane.contains(document.activeElement)) return;
    const target = pane.querySelector<HTMLElement>('.xterm-helper-textarea') ?? pane.querySelector<HTMLElement>('.pane-body');
    target?.focus({ preventScroll: true });
  }, [layout]);

  // A dialog that closes with nowhere to give the focus back (the first-start question) gives it
  // to the focused pane.
  useEffect(() => {
    setFocusHome(() => {
      const pane = document.querySelector(`[data-pane="${layoutRef.current.focus}"]`);
      const target = pane?.querySelector<HTMLElement>('.xterm-helper-textarea') ?? pane?.querySelector<HTMLElement>('.pane-body');
      target?.focus({ preventScroll: true });
    });
    return () => setFocusHome(null);
  }, []);

  const sessions = useMemo(() => orderedSessions(ws.sessions), [ws.sessions, order]); // eslint-disable-line react-hooks/exhaustive-deps
  // The sessions in the side column's order, for ⌘1 … ⌘9 and the previous or next session.
  const sidebarOrder = useMemo(() => {
    if (mode === 'sessions') return sessions;
    return ws.projects.flatMap((p) => sessions.filter((s) => projectOfPath(ws.projects, s.path)?.id === p.id));
  }, [mode, sessions, ws.projects]);

  const [projectCount] = useState(() => getNumber('projectCount'));
  useEffect(() => {
    if (ws.loaded) setNumber('projectCount', ws.projects.length);
  }, [ws.loaded, ws.projects.length]);

  // Panes of sessions that have gone show the start page again.
  useEffect(() => {
    if (!ws.sessions.length && !leaves(layout.root).some((x) => x.content.kind === 'session')) return;
    const alive = new Set(ws.sessions.map((s) => s.id));
    let l = layout;
    for (const leaf of leaves(layout.root)) {
      if (leaf.content.kind === 'session' && !alive.has(leaf.content.id)) l = closePane(l, leaf.id);
    }
    if (l !== layout) setLayout(l);
  }, [ws.sessions]); // eslint-disable-line react-hooks/exhaustive-deps

  const focused = focusedLeaf(layout);
  const activeSession = focused.content.kind === 'session' ? focused.content.id : null;
  // The session a page acts on: the most recently focused pane that shows a live session.
  const lastSession = useMemo(() => {
    const all = leaves(layout.root);
    for (const id of layout.recent) {
      const c = all.find((x) => x.id === id)?.content;
      if (c?.kind === 'session' && ws.sessions.some((s) => s.id === c.id && !s.exited)) return c.id;
    }
    return null;
  }, [layout, ws.sessions]);
  const activePage = focused.content.kind === 'page' ? focused.content.page : null;

  const sessionById = (id: string) => ws.sessions.find((s) => s.id === id);
  const currentFolder = (): string => {
    const c = focusedLeaf(layoutRef.current).content;
    if (c.kind === 'session') return sessionById(c.id)?.path ?? '';
    if (c.kind === 'starting') return c.dir;
    if (c.kind === 'page' && c.page.kind === 'project') {
      const project = c.page.project;
      return ws.projects.find((p) => p.id === project)?.repos[0]?.path ?? '';
    }
    return '';
  };

  const openPage = useCallback((page: PageRef) => {
    focusWanted.current = true;
    setLayout((l) => placePage(l, page));
    if (page.kind === 'settings' || page.kind === 'project') trackPageView(page.kind, page.page);
  }, []);

  // Updates: the window keeps the last status, checks again on focus after a minute, and shows
  // an install's progress in its status bar.
  const [update, setUpdate] = useState(updateState());
  useEffect(() => {
    const offs = [watchUpdates(), subscribeUpdates(setUpdate)];
    const focus = () => onWindowFocus();
    window.addEventListener('focus', focus);
    return () => {
      offs.forEach((off) => off());
      window.removeEventListener('focus', focus);
    };
  }, []);
  const statusText = statusBarText(update.progress);

  // Starts a session in a pane: the focused one, or a new split of it; `command` is typed into
  // its shell once it exists.
  const newSession = useCallback(
    (dir: string, where: 'here' | 'row' | 'column' = 'here', command = '', cardToken = '') => {
      if (!ops.CreateTerminalSession) return;
      const starting: PaneContent = { kind: 'starting', dir };
      let pane = '';
      setLayout((l) => {
        const f = focusedLeaf(l);
        const next = where === 'here' ? setContent(l, f.id, starting) : splitPane(l, f.id, where, starting);
        pane = focusedLeaf(next).id;
        return next;
      });
      ops
        .CreateTerminalSession(dir, NEW_COLS, NEW_ROWS, 'main', cardToken)
        .then((s) => {
          setLayout((l) => setContent(l, pane, { kind: 'session', id: s.id }));
          reloadSessions();
          if (command) void ops.WriteTerminal?.(s.id, toBase64(command + '\r')).catch((e) => notify(errorText(e)));
        })
        .catch((e) => {
          notify(errorText(e));
          setLayout((l) => closePane(l, pane));
        });
    },
    [reloadSessions],
  );

  // A card started or opened on this computer asks for its tab.
  useEffect(
    () =>
      on('vesk:open-card-tab', (d) => {
        const ask = d as { token: string; dir: string; cardRef: string };
        newSession(ask.dir, 'here', '', ask.token);
      }),
    [newSession],
  );

  const showSession = useCallback((id: string, split: boolean) => {
    void ops.FocusSession?.(id).catch(() => {});
    focusWanted.current = true;
    setLayout((l) => showFocused(sessionPlaced(l)));
    function sessionPlaced(l: Layout): Layout {
      const shown = paneOfSession(l, id);
      const content: PaneContent = { kind: 'session', id };
      const f = focusedLeaf(l);
      if (split) {
        const base = shown ? closePane(l, shown.id) : l;
        return splitPane(base, focusedLeaf(base).id, 'row', content);
      }
      if (shown) return focusPane(l, shown.id);
      if (f.content.kind !== 'page' || f.content.page.kind === 'start') return setContent(l, f.id, content);
      // a page has the focus: the most recent session pane shows it, else a split beside the page
      const all = leaves(l.root);
      const sessionPane = l.recent.map((x) => all.find((y) => y.id === x)).find((x) => x && x.content.kind !== 'page');
      if (sessionPane) return focusPane(setContent(l, sessionPane.id, content), sessionPane.id);
      return splitPane(l, f.id, 'row', content);
    }
  }, []);

  // Tabs of the previous run come back once, at start; the first one is shown. With none, one
  // tab opens in the home folder (unless tabs already run: the page was loaded again), but only
  // while the window still shows its start page: a page the user opened meanwhile stays.
  useEffect(() => {
    // loaded again by the window shell after its web process ended (the frame drops the mark later)
    const afterCrash = new URLSearchParams(window.location.search).get('reloaded') === '1';
    // After the first frame: a tab's terminal loads and draws far more than the start page.
    firstRenderDone();
    void afterFirstPaint.then(() => restoreTabs()).then(async (tabs) => {
      if (tabs.length) {
        reloadSessions();
        return showSession(tabs[0].id, false);
      }
      const live = (await ops.ListTerminalSessions?.().catch(() => null)) ?? [];
      const f = focusedLeaf(layoutRef.current);
      const untouched = layoutRef.current.root.type === 'leaf' && f.content.kind === 'page' && f.content.page.kind === 'start';
      // the page came back over running tabs after its web process ended: the first shows again
      const running = orderedSessions(live).filter((x) => !x.exited);
      if (afterCrash && untouched && running.length) return showSession(running[0].id, false);
      if (!orderedSessions(live).length && untouched) newSession('');
    });
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const hideSession = (id: string) =>
    setLayout((l) => {
      const p = paneOfSession(l, id);
      return p ? closePane(l, p.id) : l;
    });

  const endSession = async (s: TermSession) => {
    const busy = await ops.SessionBusy?.(s.id).catch(() => false);
    if (busy && !(await confirmDialog({ title: 'End the session?', body: `${sessionName(s)} has a running process. End it anyway?`, confirm: 'End session', danger: true })))
      return;
    try {
      await ops.CloseTerminalSession?.(s.id);
    } catch (e) {
      notify(errorText(e));
    }
    hideSession(s.id);
    ws.reloadSessions();
  };

  const closeFocused = () => {
    const f = focusedLeaf(layoutRef.current);
    if (f.content.kind === 'session') {
      const s = sessionById(f.content.id);
      if (s) return void endSession(s);
    }
    setLayout((l) => closePane(l, f.id));
  };

  const stepSession = (step: 1 | -1) => {
    if (!sidebarOrder.length) return;
    const n = sidebarOrder.length;
    const i = sidebarOrder.findIndex((s) => s.id === activeSession);
    const j = i < 0 ? (step > 0 ? 0 : n - 1) : (i + step + n) % n;
    showSession(sidebarOrder[j].id, false);
  };

  const newWorktreeFromSession = async () => {
    const folder = currentFolder();
    if (!folder || !ops.CreateWorktree) return;
    const project = projectOfPath(ws.projects, folder);
    const repo = project?.repos.find(
      (r) => folder === r.path || folder.startsWith(r.path + '/') || (r.worktrees ?? []).some((w) => folder === w.path || folder.startsWith(w.path + '/')),
    );
    if (!repo) return notify(`${folder} is not in a repository of a project.`);
    try {
      const branch = (await ops.SuggestBranch?.(folder)) || '';
      const path = (await ops.DefaultWorktreePath?.(repo.path, branch)) || '';
      await ops.CreateWorktree({ repoPath: repo.path, path, branch, newBranch: true, baseRef: '', copyEnv: getFlag('worktreeCopyEnv') });
      newSession(path);
    } catch (e) {
      notify(errorText(e));
    }
  };

  useAdoptedSessions<TermSession>((s) => {
    if (!s?.id) return;
    reloadSessions();
    showSession(s.id, false);
  });

  // Pages by address, for the real-window checks (as window.__veskTerminals reads terminals).
  useEffect(() => {
    window.__veskPages = { open: openPage };
    return () => {
      delete window.__veskPages;
    };
  }, [openPage]);

  // Settings asked for by the application menu; documents asked for by a vesk://document/ link.
  useEffect(() => {
    const offs = [
      on('vesk:open-settings', (d) => openPage({ kind: 'settings', page: typeof d === 'string' && settingsPage(d) ? d : 'general' })),
      on('vesk:open-document', (d) => {
        const target = openDocumentTarget(d);
        if ('error' in target) notify(target.error, { title: 'The document did not open' });
        else openPage({ kind: 'project', project: target.projectId, page: 'documents', item: target.id });
      }),
    ];
    return () => offs.forEach((off) => off());
  }, [openPage]);

  // Shortcuts, ahead of the terminal so that it never sees the ones taken here.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const term = inTerminal();
      const m = matchShortcut(e, term);
      if (!m) return;
      const act = (fn: () => void) => {
        e.preventDefault();
        e.stopPropagation();
        fn();
      };
      switch (m.id) {
        case 'palette':
          return act(() => setPalette((p) => !p));
        case 'new-session':
          return act(() => newSession(currentFolder()));
        case 'split-right':
          return act(() => newSession(currentFolder(), 'row'));
        case 'split-below':
          return act(() => newSession(currentFolder(), 'column'));
        case 'prev-pane':
        case 'next-pane':
          return act(() => {
            focusWanted.current = true;
            setLayout((l) => cycleFocus(l, m.id === 'next-pane' ? 1 : -1));
          });
        case 'zoom':
          return act(() => setLayout(toggleZoom));
        case 'close-pane':
          return act(closeFocused);
        case 'show-session':
          return act(() => {
            const s = sessionAt(sidebarOrder, m.index ?? 1);
            if (s) showSession(s.id, false);
          });
        case 'prev-session':
          return act(() => stepSession(-1));
        case 'next-session':
          return act(() => stepSession(1));
        case 'new-worktree':
          return act(() => void newWorktreeFromSession());
        case 'font-up':
        case 'font-down':
          return act(() => {
            const size = stepFont(term, m.id === 'font-up' ? 1 : -1);
            if (!term) document.documentElement.style.setProperty('--editor-fs', `${size}px`);
          });
        case 'settings':
          return act(() => openPage({ kind: 'settings', page: 'general' }));
        case 'quick-chat':
          // In a terminal its view opens the chat itself; in a dialog (the command history list:
          // Ctrl+Enter runs the command) the key is the dialog's.
          if (!term && !document.activeElement?.closest('[role="dialog"]')) return act(openQuickChat);
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  });

  const setMode = (m: SideMode) => {
    setSideMode(m);
    setModeState(m);
  };
  const setCollapsed = (c: boolean) => {
    setFlag('sideCollapsed', c);
    setCollapsedState(c);
  };
  const dragWidth = (e: React.PointerEvent) => {
    e.preventDefault();
    const startX = e.clientX;
    const start = sideWidth;
    const move = (ev: PointerEvent) => setSideWidth(setNumber('sideWidth', start + ev.clientX - startX));
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  const names = distinctNames(sessions, tabMarks.marks.titles);
  const paletteItems = (): PaletteItem[] => [
    ...sidebarOrder.map((s) => ({ label: names[s.id] ?? sessionName(s), hint: s.path, run: () => showSession(s.id, false) })),
    ...ws.projects.flatMap((p) =>
      projectPages(p, false).map((page) => ({
        label: `${p.name}: ${projectPageTitles[page]}`,
        run: () => openPage({ kind: 'project', project: p.id, page }),
      })),
    ),
    ...settingsPages.map((s) => ({ label: `Settings: ${s.title}`, run: () => openPage({ kind: 'settings', page: s.id }) })),
    { label: 'New session', run: () => newSession(currentFolder()) },
    ...(['split-right', 'split-below'] as const).map((id) => {
      const sc = shortcuts.find((x) => x.id === id)!;
      return { label: sc.label, hint: linuxKeys(sc.keys), run: () => newSession(currentFolder(), id === 'split-right' ? 'row' : 'column') };
    }),
    ...(ops.OpenChatWindow ? [{ label: 'Quick chat', hint: linuxKeys('⌘↵'), run: openQuickChat }] : []),
    ...(ops.ExportProjects ? [{ label: 'Export projects…', run: askExport }, { label: 'Import projects…', run: askImport }] : []),
  ];

  const sessionMenu = (s: TermSession) => {
    // A tab in a folder of a cloud-synced project its user may edit can be bound to one of its cards.
    const p = projectOfPath(ws.projects, s.path);
    const bindable = ops.BindTabToCard && p && p.cloudSync && p.cloudProjectId && p.role !== 'viewer';
    return (
      <SessionMenuItems
        s={s}
        rename={() => setRenaming(s)}
        split={(dir) => {
          showSession(s.id, false);
          newSession(s.path, dir);
        }}
        bind={bindable ? () => setBinding({ s, project: p }) : undefined}
        hide={hideSession}
        end={(x) => void endSession(x)}
        accounts={ws.claudeAccounts}
      />
    );
  };

  const renderLeaf = (leaf: Leaf) => {
    const c = leaf.content;
    let body: React.ReactNode;
    let title = '';
    if (c.kind === 'session') {
      const s = sessionById(c.id);
      title = s ? (names[s.id] ?? sessionName(s, undefined, tabMarks.marks.titles[s.id])) : '';
      body = s ? <SessionView s={s} sessions={ws.sessions} account={ws.tabAccounts[s.id]} menu={sessionMenu(s)} /> : null;
    } else if (c.kind === 'starting') {
      title = 'Starting…';
      body = <div className="starting muted">Starting a session{c.dir ? ` in ${c.dir}` : ''}…</div>;
    } else if (c.page.kind === 'start') {
      title = 'Start';
      body = (
        <StartPage projects={ws.projects} loaded={ws.loaded} openPage={openPage} newSession={(d) => newSession(d)} newProject={() => setCreating(true)} />
      );
    } else {
      const page = c.page;
      const project = page.kind === 'project' ? ws.projects.find((p) => p.id === page.project) : undefined;
      title = page.kind === 'project' ? `${project?.name ?? ''} · ${projectPageTitles[page.page as ProjectPage] ?? ''}` : (settingsPage(page.page)?.title ?? '');
      body =
        page.kind === 'project' && !project ? (
          <EmptyPage title={projectPageTitles[page.page as ProjectPage] ?? ''} line="This project is no longer on this computer." />
        ) : (
          <Suspense fallback={null}>
            <PageView page={page} project={project} onThemeChange={onThemeChange} openPage={openPage} runCommand={(cmd) => newSession('', 'row', cmd)} />
          </Suspense>
        );
    }
    return (
      <div
        key={leaf.id}
        className={`pane${leaf.id === layout.focus ? ' focused' : ''}`}
        data-pane={leaf.id}
        onMouseDown={() => leaf.id !== layoutRef.current.focus && setLayout((l) => focusPane(l, leaf.id))}
      >
        {leaves(layout.root).length > 1 && (
          <div className="pane-bar">
            <span className="pane-title">{title}</span>
            <span className="pane-tools">
              {layout.zoom === leaf.id && (
                <IconButton label="Show every pane" onClick={() => setLayout(toggleZoom)}>
                  ⤡
                </IconButton>
              )}
              <IconButton label="Close pane" onClick={() => setLayout((l) => closePane(l, leaf.id))}>
                ×
              </IconButton>
            </span>
          </div>
        )}
        <div className="pane-body" tabIndex={-1}>
          {body}
        </div>
      </div>
    );
  };

  const renderNode = (n: PaneNode): React.ReactNode => {
    if (n.type === 'leaf') return renderLeaf(n);
    return <SplitView key={n.id} split={n} pageWidth={pageWidth} setPageWidth={setPageWidth} setLayout={setLayout} render={renderNode} />;
  };

  const zoomed = layout.zoom ? leaves(layout.root).find((x) => x.id === layout.zoom) : undefined;
  const shownKey = (zoomed ? [zoomed] : leaves(layout.root)).flatMap((x) => (x.content.kind === 'session' ? [x.content.id] : [])).join(' ');
  const shownTabs = useMemo(() => new Set(shownKey ? shownKey.split(' ') : []), [shownKey]);

  const pageEnv: PageEnv = {
    projects: ws.projects,
    sessions: ws.sessions,
    activeSession: lastSession,
    showSession: (id) => showSession(id, false),
    openBeside: (page) => {
      focusWanted.current = true;
      setLayout((l) => placePageBeside(l, page));
    },
    reloadProjects: ws.reloadProjects,
  };

  return (
    <div className="main-window">
      <SideColumn
        mode={mode}
        setMode={setMode}
        width={sideWidth}
        collapsed={collapsed}
        setCollapsed={setCollapsed}
        projects={ws.projects}
        sessions={sessions}
        progress={ws.progress}
        activePage={activePage}
        activeSession={activeSession}
        hostingAvailable={hostingAvailable}
        openPage={openPage}
        showSession={showSession}
        sessionMenu={sessionMenu}
        tabAccounts={ws.tabAccounts}
        newProject={() => setCreating(true)}
        newSession={(dir) => newSession(dir)}
        reorder={(ids) => {
          setOrder('sessions', ids);
          setOrderState(ids);
        }}
        onResizeStart={dragWidth}
        detach={(id, x, y) => void ops.DetachSessionToWindow?.(id, x, y).catch((e) => notify(errorText(e)))}
        projectCount={projectCount}
        loaded={ws.loaded}
        marks={tabMarks.marks}
      />
      <div className="main-column">
        <PageEnvContext.Provider value={pageEnv}>
          <div className="pane-area">{zoomed ? renderLeaf(zoomed) : renderNode(layout.root)}</div>
        </PageEnvContext.Provider>
        <div className="status-bar">
          <span role="status">{statusText}</span>
          <KeepAwakeControl />
        </div>
      </div>
      <Suspense fallback={null}>
        <ConsentQuestion />
      </Suspense>
      <CardRepoChooser />
      <TabViews sessions={sessions} shown={shownTabs} marks={tabMarks} />
      <Suspense fallback={null}>
        <ExportImportDialogs projects={ws.projects} reload={ws.reloadProjects} />
      </Suspense>
      {renaming && <RenameSessionDialog s={renaming} close={() => setRenaming(null)} />}
      {binding && (
        <Suspense fallback={null}>
          <BindCardDialog s={binding.s} project={binding.project} close={() => setBinding(null)} />
        </Suspense>
      )}
      {paletteUsed && (
        <Suspense fallback={null}>
          <CommandPalette
            open={palette}
            items={palette ? paletteItems() : []}
            placeholder="Search, jump or run"
            onClose={() => setPalette(false)}
            onCloseFocus={(e) => {
              // a picked item that moved the focus into a pane keeps it there
              if (document.activeElement?.closest('[data-pane]')) e.preventDefault();
            }}
          />
        </Suspense>
      )}
      {creating && ops.CreateProject && (
        <NewProjectDialog close={() => setCreating(false)} created={(id) => openPage({ kind: 'project', project: id, page: 'home' })} />
      )}
    </div>
  );
}

// A session's pane; the terminal view mounts into it. The head shows the Claude account the tab
// runs on (an added one) and the session's menu; sticky notes stuck to it show beside it.
function SessionView({ s, sessions, account, menu }: { s: TermSession; sessions: TermSession[]; account?: string; menu: React.ReactNode }) {
  return (
    <div className="session-view" data-session={s.id}>
      <div className="session-head muted">
        <span className="session-head-path">
          {s.path}
          {s.exited ? ' · exited' : ''}
        </span>
        {account && account !== 'default' && (
          <StatusBadge tone="accent" title={`Claude runs on the account ${account}`}>
            {account}
          </StatusBadge>
        )}
        <Menu
          trigger={
            <IconButton label="Session menu" size="small">
              ⋯
            </IconButton>
          }
        >
          {menu}
        </Menu>
      </div>
      <div className="session-body">
        <TabSlot id={s.id} />
        <StickyColumn s={s} sessions={sessions} />
      </div>
    </div>
  );
}

function SplitView({ split, pageWidth, setPageWidth, setLayout, render }: {
  split: Split;
  pageWidth: number;
  setPageWidth(n: number): void;
  setLayout(f: (l: Layout) => Layout): void;
  render(n: PaneNode): React.ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const side = pageSide(split);
  // A page beside a session takes the remembered share of the width.
  const ratio = side === 'a' ? pageWidth : side === 'b' ? 1 - pageWidth : split.ratio;
  const row = split.dir === 'row';
  const drag = (e: React.PointerEvent) => {
    e.preventDefault();
    const box = ref.current!.getBoundingClientRect();
    const move = (ev: PointerEvent) => {
      const r = row ? (ev.clientX - box.left) / box.width : (ev.clientY - box.top) / box.height;
      if (side) setPageWidth(setNumber('pageWidth', side === 'a' ? r : 1 - r));
      else setLayout((l) => setRatio(l, split.id, r));
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  const even = () => {
    if (side) setPageWidth(setNumber('pageWidth', 0.5));
    else setLayout((l) => evenSplit(l, split.id));
  };
  return (
    <div ref={ref} className={`split ${split.dir}`} data-split={split.id}>
      <div className="split-part" style={{ flexBasis: `${ratio * 100}%` }}>
        {render(split.a)}
      </div>
      <div className="divider" onPointerDown={drag} onDoubleClick={even} />
      <div className="split-part" style={{ flexBasis: `${(1 - ratio) * 100}%` }}>
        {render(split.b)}
      </div>
    </div>
  );
}

// Whether the signed-in account has hosting: asked once the first frame is painted and whenever
// the sign-in changes; a failed question keeps the last answer. The account's e-mail is kept then
// too.
function useHostingAvailable(): boolean {
  const [available, setAvailable] = useState(false);
  useEffect(() => {
    const ask = () => {
      ops.HostingAvailable?.().then(setAvailable, () => {});
      ops.GetCloudStatus?.().then(keepAccountEmail, () => {});
    };
    void afterFirstPaint.then(ask);
    const offIn = on('vesk:cloud-signed-in', ask);
    const offStatus = on('vesk:cloud-status', ask);
    return () => {
      offIn();
      offStatus();
    };
  }, []);
  return available;
}
