// One terminal tab in the page: the emulator fed from the "term" stream, typing through
// WriteTerminal, the shell's marks turned into blocks and chips, links, pastes and notices.
import { useEffect, useRef, useState } from 'react';
import { Terminal, type IMarker, type ITheme } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon } from '@xterm/addon-search';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { WebglAddon } from '@xterm/addon-webgl';
import '@xterm/xterm/css/xterm.css';
import './terminal.css';
import { on as onEvent, openStream } from '../bridge';
import {
  GitInfo,
  Notify,
  OpenInFinder,
  OpenURL,
  RecordCommand,
  ResizeTerminal,
  TerminalLog,
  WriteTerminal,
} from '../generated/bindings';
import {
  GitPoller,
  NO_GIT,
  altWheel,
  ShellMarks,
  WriteChain,
  blockHeader,
  chipSlot,
  failTint,
  blockOutput,
  changesLabel,
  changesTitle,
  finishNotice,
  folderTitle,
  hasAlpha,
  keyAction,
  documentLinkLabel,
  documentLinks,
  openableLink,
  parse133,
  pasteQuestion,
  shortPath,
  termSettings,
  toBase64,
  withoutAlpha,
  type Block,
  type ChipSlot,
  type GitState,
} from './termlogic';
import { TermStream } from './termstream';
import { errorText, ops, type DocumentLinkInfo, type Progress, type TerminalAction } from '../api';
import { getText, prefEvent } from '../prefs';
import { currentTheme, systemPrefersDark, terminalColors } from '../themes';
import { matchShortcut } from '../shortcuts';
import { takePrelude } from './restore';
import { CommandHistory } from './CommandHistory';
import { Button, Checkbox, Dialog, IconButton, Menu, MenuItem, TextField } from '../kit';
import type { MirrorClient, TermSession } from './types';


let stream: TermStream | null = null;
export function termStream(): TermStream {
  stream ??= new TermStream(
    () => openStream('term'),
    (id, message) => void TerminalLog(id, message).catch(() => {}),
  );
  return stream;
}

// Read-only view of the emulators' text, for the real-window checks and diagnostics.
const buffers = new Map<string, Terminal>();
declare global {
  interface Window {
    __veskTerminals?: {
      ids(): string[];
      text(id: string): string;
      size(id: string): [number, number] | null;
      // Selects the last occurrence of the text on screen; the selection, for the checks.
      select(id: string, needle: string): boolean;
      selection(id: string): string;
      // Where the middle of the lowest occurrence of the text on screen is, in page pixels.
      locate(id: string, needle: string): [number, number] | null;
    };
  }
}
window.__veskTerminals = {
  ids: () => [...buffers.keys()],
  text: (id) => {
    const t = buffers.get(id);
    if (!t) return '';
    const b = t.buffer.active;
    const out: string[] = [];
    // A row the emulator wrapped continues the line above it: one line, whatever the width.
    for (let i = 0; i < b.length; i++) {
      const line = b.getLine(i);
      const text = line?.translateToString(!b.getLine(i + 1)?.isWrapped) ?? '';
      if (line?.isWrapped && out.length) out[out.length - 1] += text;
      else out.push(text);
    }
    return blockOutput(out);
  },
  size: (id) => {
    const t = buffers.get(id);
    return t ? [t.cols, t.rows] : null;
  },
  select: (id, needle) => {
    const t = buffers.get(id);
    const b = t?.buffer.active;
    for (let i = (b?.length ?? 0) - 1; t && b && i >= 0; i--) {
      const at = b.getLine(i)?.translateToString(true).lastIndexOf(needle) ?? -1;
      if (at < 0) continue;
      t.select(at, i, needle.length);
      return true;
    }
    return false;
  },
  selection: (id) => buffers.get(id)?.getSelection() ?? '',
  locate: (id, needle) => {
    const t = buffers.get(id);
    const b = t?.buffer.active;
    const screen = t?.element?.querySelector('.xterm-screen');
    if (!t || !b || !screen) return null;
    for (let i = b.viewportY + t.rows - 1; i >= b.viewportY; i--) {
      const at = b.getLine(i)?.translateToString(true).lastIndexOf(needle) ?? -1;
      if (at < 0) continue;
      const r = screen.getBoundingClientRect();
      return [r.left + ((at + needle.length / 2) * r.width) / t.cols, r.top + ((i - b.viewportY + 0.5) * r.height) / t.rows];
    }
    return null;
  },
};

// The current theme's terminal palette; the cursor's accent is the background without alpha.
function emulatorTheme(palette?: ITheme): ITheme {
  const p: ITheme = palette ?? terminalColors(currentTheme(systemPrefersDark()));
  return { ...p, cursor: p.cursor ?? p.foreground, cursorAccent: withoutAlpha(p.background ?? '#000000') };
}

// A view not shown keeps its size and layout (the emulator measures its cells), unseen.
const hiddenView = { visibility: 'hidden', position: 'absolute', inset: 0 } as const;

export interface TerminalViewProps {
  session: TermSession;
  shown: boolean;
  palette?: ITheme;
  // The tab's stream failed (the text says why).
  onFailed?: (text: string) => void;
  // A long command finished while the tab was not shown or the page hidden.
  onAttention?: () => void;
  // The title the shell's folder gives the tab (its last element).
  onTitle?: (title: string) => void;
  // Quick chat (Ctrl+Enter), when the page offers it.
  onOpen?: (what: 'chat', tabId: string) => void;
}

interface Chips {
  top: number | null; // px of the line they sit on; null: hidden
  height: number; // one line
  width: number; // the free cells right of the line's text
  folder: string;
  git: GitState;
}

interface PasteAsk {
  title: string;
  preview: string[];
  data: string;
}

function readSettings() {
  return termSettings((k) => localStorage.getItem(k));
}

// The browsers watching a mirrored tab, each with the way to cut it off.
function MirrorViewers({ tab, viewers }: { tab: string; viewers: MirrorClient[] }) {
  const [failure, setFailure] = useState('');
  const cut = (viewer: string) => {
    setFailure('');
    ops.MirrorDisconnect?.(tab, viewer).catch((e: unknown) => setFailure(errorText(e)));
  };
  return (
    <div className="term-mirror" role="group" aria-label="Browsers watching this tab">
      <span className="term-mirror-title">Mirrored to</span>
      {viewers.map((v) => (
        <span className="term-mirror-viewer" key={v.id}>
          <span className="term-mirror-label">{v.label || 'a browser'}</span>
          <Button size="small" variant="ghost" aria-label={`Disconnect ${v.label || 'the browser'}`} onClick={() => cut(v.id)}>
            Disconnect
          </Button>
        </span>
      ))}
      {failure && <span className="term-mirror-failure">{failure}</span>}
    </div>
  );
}

export function TerminalView(props: TerminalViewProps) {
  const host = useRef<HTMLDivElement>(null);
  const propsRef = useRef(props);
  propsRef.current = props;
  const ctl = useRef<{ fit(): void; send(data: string): void; find(text: string, back: boolean): void; focus(): void } | null>(null);
  const [chips, setChips] = useState<Chips>({ top: null, height: 0, width: 0, folder: props.session.path, git: NO_GIT });
  const [paste, setPaste] = useState<PasteAsk | null>(null);
  const [dontAsk, setDontAsk] = useState(false);
  const [failure, setFailure] = useState('');
  const [exited, setExited] = useState(!!props.session.exited);
  const [finding, setFinding] = useState(false);
  const [sessionId, setSessionId] = useState(props.session.id);
  const [progress, setProgress] = useState<Progress[]>([]);
  const [history, setHistory] = useState(false);
  // The label of the document link under the pointer, placed by the pointer within the view.
  const [linkLabel, setLinkLabel] = useState<{ link: string; x: number; y: number; text: string } | null>(null);
  const linkInfos = useRef(new Map<string, DocumentLinkInfo>());
  const showLinkLabel = (link: string, e: MouseEvent) => {
    const box = host.current?.getBoundingClientRect();
    const at = { link, x: e.clientX - (box?.left ?? 0), y: e.clientY - (box?.top ?? 0) };
    const known = linkInfos.current.get(link);
    setLinkLabel({ ...at, text: documentLinkLabel(known ?? null) });
    if (known || !ops.DocumentLinkInfo) return;
    ops.DocumentLinkInfo(link).then(
      (info) => {
        linkInfos.current.set(link, info);
        setLinkLabel((cur) => (cur?.link === link ? { ...cur, text: documentLinkLabel(info) } : cur));
      },
      () => {},
    );
  };
  const [runs, setRuns] = useState<TerminalAction[]>([]);

  useEffect(() => {
    const el = host.current!;
    const theme = emulatorTheme(propsRef.current.palette);
    const transparent = hasAlpha(theme.background);
    const term = new Terminal({
      ...readSettings(),
      allowProposedApi: true,
      allowTransparency: transparent,
      cursorStyle: 'bar',
      cursorBlink: false,
      scrollback: 10000,
      theme,
    });
    const fit = new FitAddon();
    const search = new SearchAddon();
    term.loadAddon(fit);
    term.loadAddon(search);
    term.loadAddon(new Unicode11Addon());
    term.unicode.activeVersion = '11';
    term.loadAddon(
      new WebLinksAddon((_e, uri) => {
        if (openableLink(uri)) void OpenURL(uri).catch(() => {});
      }),
    );
    // vesk://document/ links open the document in Vesk; the pointer over one shows what it is.
    term.registerLinkProvider({
      provideLinks(y, done) {
        const line = term.buffer.active.getLine(y - 1)?.translateToString(true) ?? '';
        const found = documentLinks(line).map((l) => ({
          range: { start: { x: l.start, y }, end: { x: l.end, y } },
          text: l.link,
          decorations: { underline: true, pointerCursor: true },
          activate: () => void ops.OpenDocumentURL?.(l.link).catch(() => {}),
          hover: (e: MouseEvent) => showLinkLabel(l.link, e),
          leave: () => setLinkLabel(null),
        }));
        done(found.length ? found : undefined);
      },
    });
    term.open(el);
    el.style.background = theme.background ?? '';
    if (!transparent) {
      try {
        const gl = new WebglAddon();
        gl.onContextLoss(() => gl.dispose());
        term.loadAddon(gl);
      } catch {
        // the default renderer draws instead
      }
    }

    let id = '';
    let isExited = !!propsRef.current.session.exited;
    let replaying = 0; // replayed writes not parsed yet
    const offs: (() => void)[] = [];
    const marks = new ShellMarks<IMarker>(propsRef.current.session.path);
    const title = () => {
      const s = propsRef.current.session;
      return s?.customTitle || folderTitle(marks.folder);
    };
    const writes = new WriteChain(
      (b64) => WriteTerminal(id, b64),
      (e) => void TerminalLog(id, `typing failed: ${e.message}`).catch(() => {}),
    );
    const sendRaw = (data: string, binary = false) => {
      if (!id || isExited) return;
      void writes.push(toBase64(data, binary));
      termStream().typed(id);
    };

    // Chips follow the current prompt line, in free cells only: they never cover text.
    const placeChips = () => {
      const prompt = marks.currentPrompt;
      const b = term.buffer.active;
      const cell = el.clientHeight / Math.max(1, term.rows);
      const cellW = el.clientWidth / Math.max(1, term.cols);
      let slot: ChipSlot | null = null;
      if (!marks.running && b.type === 'normal') {
        const row = !prompt ? null : prompt.isDisposed || prompt.line < 0 ? -1 : prompt.line - b.viewportY;
        slot = chipSlot(row, term.rows, term.cols, (r) => b.getLine(b.viewportY + r)?.translateToString(true).length ?? 0);
      }
      const next: Chips = {
        top: slot ? slot.row * cell : null,
        height: cell,
        width: slot ? Math.floor(slot.freeCols * cellW) : 0,
        folder: marks.folder,
        git: marks.git,
      };
      setChips((c) =>
        c.top === next.top && c.height === next.height && c.width === next.width && c.folder === next.folder && c.git === next.git ? c : next,
      );
    };

    const poller = new GitPoller(
      async () => {
        if (!id) return;
        const folder = marks.folder;
        const g = (await GitInfo(folder)) as Partial<GitState> | null;
        if (folder !== marks.folder) return;
        marks.git = { ...NO_GIT, ...(g ?? {}) };
        placeChips();
      },
      () => document.hidden,
    );
    const askGit = () => {
      if (propsRef.current.shown && !isExited) poller.ask();
    };
    const gitTimer = setInterval(askGit, 5000);
    offs.push(() => clearInterval(gitTimer));
    const onVisible = () => {
      if (!document.hidden) {
        termStream().ping();
        askGit();
      }
    };
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('focus', askGit);
    offs.push(() => {
      document.removeEventListener('visibilitychange', onVisible);
      window.removeEventListener('focus', askGit);
    });

    // Shell integration.
    term.parser.registerOscHandler(7, (data) => {
      if (marks.cwd(data)) {
        propsRef.current.onTitle?.(folderTitle(marks.folder));
        marks.git = NO_GIT;
        placeChips();
        askGit();
      }
      return true;
    });
    term.parser.registerOscHandler(633, (data) => {
      if (!data.startsWith('E;')) return false;
      marks.commandLine(data.slice(2));
      return true;
    });
    term.parser.registerOscHandler(133, (data) => {
      const m = parse133(data);
      if (!m) return false;
      if (m.op === 'A') {
        const mark = term.registerMarker(0);
        if (mark) marks.prompt(mark);
      } else if (m.op === 'C') {
        const mark = term.registerMarker(0);
        if (mark) marks.start(mark, Date.now());
      } else {
        const before = marks.blocks.length ? marks.blocks[marks.blocks.length - 1] : null;
        const run = marks.finish(m.arg, () => term.registerMarker(0)!, Date.now());
        if (run) {
          const block = marks.blocks.length ? marks.blocks[marks.blocks.length - 1] : null;
          if (block && block !== before) decorate(block);
        }
        // History that this page replays was recorded, and noticed, when it ran.
        if (run && replaying === 0) {
          if (run.command) void RecordCommand(run.command, marks.folder, run.exitCode, run.durationMs).catch(() => {});
          const n = finishNotice(run.durationMs, run.exitCode, run.command, title(), propsRef.current.shown, document.hidden);
          if (n.attention) propsRef.current.onAttention?.();
          if (n.notify) void Notify(n.notify.title, n.notify.body).catch(() => {});
        }
      }
      placeChips();
      return true;
    });

    const blockText = (b: Block<IMarker>) => {
      const lines: string[] = [];
      const buf = term.buffer.active;
      for (let i = b.start.line; i <= b.end.line && i >= 0; i++) lines.push(buf.getLine(i)?.translateToString(true) ?? '');
      return blockOutput(lines);
    };
    const rerun = (b: Block<IMarker>) => {
      if (!isExited && !marks.running) sendRaw(b.command + '\r');
    };
    const copy = (text: string) => void navigator.clipboard?.writeText(text).catch(() => {});
    const decorate = (b: Block<IMarker>) => {
      const at = b.prompt && !b.prompt.isDisposed && b.prompt.line >= 0 ? b.prompt : b.start;
      const header = blockHeader(b);
      const d = term.registerDecoration({ marker: at, anchor: 'right', x: 1, width: Math.min(term.cols - 1, header.length + 8) });
      d?.onRender((node) => {
        if (node.dataset.filled) return;
        node.dataset.filled = '1';
        node.className += ' term-block' + (b.exitCode !== 0 ? ' failed' : '');
        const label = document.createElement('span');
        label.className = 'term-block-header';
        label.textContent = header;
        const tools = document.createElement('span');
        tools.className = 'term-block-tools';
        const button = (text: string, tip: string, fn: () => void) => {
          const bt = document.createElement('button');
          bt.textContent = text;
          bt.title = tip;
          bt.addEventListener('mousedown', (e) => e.preventDefault());
          bt.addEventListener('click', (e) => {
            e.stopPropagation();
            fn();
          });
          return bt;
        };
        const menu = document.createElement('span');
        menu.className = 'term-block-menu';
        menu.append(
          button('Copy command', 'Copy command', () => copy(b.command)),
          button('Copy output', 'Copy output', () => copy(blockText(b))),
          button('Re-run', 'Re-run this command', () => rerun(b)),
        );
        tools.append(
          button('⋯', 'Menu', () => menu.classList.toggle('open')),
          button('↻', 'Re-run this command', () => rerun(b)),
          button('⧉', 'Copy output', () => copy(blockText(b))),
          menu,
        );
        node.append(label, tools);
      });
      if (b.exitCode !== 0 && b.end.line >= b.start.line) {
        term.registerDecoration({ marker: b.start, width: term.cols, height: b.end.line - b.start.line + 1, backgroundColor: failTint(term.options.theme?.background), layer: 'bottom' });
      }
    };

    // Copy actions: their text on screen is a link that copies itself.
    let copyTexts: string[] = [];
    const linkOff = term.registerLinkProvider({
      provideLinks: (y, done) => {
        const text = term.buffer.active.getLine(y - 1)?.translateToString(true) ?? '';
        const links = [];
        for (const t of copyTexts) {
          for (let at = text.indexOf(t); at >= 0 && t; at = text.indexOf(t, at + t.length)) {
            links.push({
              range: { start: { x: at + 1, y }, end: { x: at + t.length, y } },
              text: t,
              decorations: { underline: true, pointerCursor: true },
              activate: () => copy(t),
            });
          }
        }
        done(links.length ? links : undefined);
      },
    });
    offs.push(() => linkOff.dispose());

    // Keys and input.
    // Ctrl+Up and Ctrl+Down: the previous or next prompt above or below the top of the view.
    const jumpPrompt = (back: boolean) => {
      const top = term.buffer.active.viewportY;
      const lines = marks.prompts.filter((m) => !m.isDisposed && m.line >= 0).map((m) => m.line);
      const to = back ? lines.filter((l) => l < top).pop() : lines.find((l) => l > top);
      if (to !== undefined) term.scrollToLine(to);
      else if (!back) term.scrollToBottom();
    };
    term.attachCustomKeyEventHandler((e) => {
      const page = e.type === 'keydown' ? matchShortcut(e, true) : null;
      const handled = (fn: () => void) => {
        e.preventDefault();
        fn();
        return false;
      };
      switch (page?.id) {
        case 'find':
          return handled(() => setFinding(true));
        case 'prompt-up':
        case 'prompt-down':
          return handled(() => jumpPrompt(page.id === 'prompt-up'));
        case 'copy-output':
          return handled(() => {
            const last = marks.blocks[marks.blocks.length - 1];
            if (last) copy(blockText(last));
          });
      }
      const act = keyAction(e, term.hasSelection());
      if (!act) return true;
      if ('open' in act && act.open === 'chat') {
        const open = propsRef.current.onOpen;
        if (!open || !id) return true;
        return handled(() => open('chat', id));
      }
      return handled(() => {
        if ('send' in act) sendRaw(act.send);
        else if ('open' in act) setHistory(true);
        else if ('paste' in act) void navigator.clipboard?.readText().then((t) => t && term.paste(t), () => {});
        else if ('copy' in act) {
          copy(term.getSelection());
          if (act.copy === 'clear') term.clearSelection();
        }
      });
    });
    // Alt with the wheel: arrow keys for the program, or the emulator's fast scrolling.
    const wheelCarry = { lines: 0 };
    term.attachCustomWheelEventHandler((e) => {
      if (!e.altKey) return true;
      const keys = altWheel(getText('termAltWheel'), e, term.modes.applicationCursorKeysMode, wheelCarry);
      if (keys === null) return true;
      e.preventDefault();
      if (keys) sendRaw(keys);
      return false;
    });
    term.onData((data) => {
      const q = pasteQuestion(data, localStorage.getItem('vesk-paste-ask'));
      if (q) setPaste({ ...q, data });
      else sendRaw(data);
    });
    term.onBinary((data) => sendRaw(data, true));

    // Size.
    let resizeTimer: ReturnType<typeof setTimeout> | null = null;
    term.onResize(({ cols, rows }) => {
      if (resizeTimer) clearTimeout(resizeTimer);
      resizeTimer = setTimeout(() => {
        resizeTimer = null;
        if (id && !isExited) void ResizeTerminal(id, cols, rows).catch(() => {});
      }, 160);
    });
    offs.push(() => {
      if (resizeTimer) clearTimeout(resizeTimer);
    });
    const refit = () => {
      if (!propsRef.current.shown || el.clientWidth === 0 || el.clientHeight === 0) return;
      try {
        fit.fit();
      } catch {
        // not measurable yet
      }
      placeChips();
    };
    const observer = new ResizeObserver(refit);
    observer.observe(el);
    offs.push(() => observer.disconnect());
    const onSettings = () => {
      const s = readSettings();
      Object.assign(term.options, s);
      refit();
    };
    const onPref = (e: Event) => {
      if (String((e as CustomEvent).detail ?? '').startsWith('vesk-term-')) onSettings();
    };
    window.addEventListener(prefEvent, onPref);
    window.addEventListener('storage', onSettings);
    // The theme is switched by marking the document; transparency is fixed for the emulator's life.
    const themeWatch = new MutationObserver(() => {
      term.options.theme = emulatorTheme(propsRef.current.palette);
      el.style.background = term.options.theme.background ?? '';
    });
    themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme', 'data-appearance'] });
    offs.push(() => {
      window.removeEventListener(prefEvent, onPref);
      window.removeEventListener('storage', onSettings);
      themeWatch.disconnect();
    });
    term.onScroll(placeChips);
    term.onWriteParsed(placeChips);

    const attach = (s: TermSession) => {
      id = s.id;
      const prelude = takePrelude(id);
      if (prelude) term.write(prelude);
      buffers.set(id, term);
      setSessionId(id);
      offs.push(
        onEvent(`term:exit:${id}`, () => {
          isExited = true;
          setExited(true);
        }),
      );
      termStream().attach(id, {
        write: (bytes, replay) => {
          if (!replay) return term.write(bytes);
          replaying++;
          term.write(bytes, () => replaying--);
        },
        opened: () => {},
        failed: (text) => {
          setFailure(text);
          propsRef.current.onFailed?.(text);
        },
      });
      // Claude's newest replies: run actions get buttons, copy actions are underlined in the text.
      // Both stay only while the tab has a Claude transcript.
      const loadActions = () =>
        void ops.TerminalActions?.(id).then(
          (a) => {
            const list = a?.claude ? a.actions ?? [] : [];
            copyTexts = list.filter((x) => x.kind === 'copy').map((x) => x.text);
            setRuns(list.filter((x) => x.kind === 'run' && x.command).slice(0, 3));
          },
          () => {},
        );
      offs.push(onEvent('terminal:actions', (d) => d === id && loadActions()));
      loadActions();
      const bars = (all: Progress[] | null | undefined) => setProgress((all ?? []).filter((p) => p.session === id));
      offs.push(onEvent('vesk:progress', (d) => bars(d as Progress[] | null)));
      void ops.ListProgress?.().then(bars, () => {});
      askGit();
    };

    ctl.current = {
      fit: refit,
      send: (data) => sendRaw(data),
      find: (text, back) => {
        if (back) search.findPrevious(text);
        else search.findNext(text);
      },
      focus: () => term.focus(),
    };

    refit();
    attach(propsRef.current.session);

    return () => {
      offs.forEach((off) => off());
      if (id) {
        termStream().detach(id);
        if (buffers.get(id) === term) buffers.delete(id);
      }
      ctl.current = null;
      term.dispose();
    };
  }, []);

  useEffect(() => {
    if (props.shown) {
      ctl.current?.fit();
      ctl.current?.focus();
    }
  }, [props.shown]);

  useEffect(() => {
    if (props.session?.exited) setExited(true);
  }, [props.session?.exited]);

  const viewers = props.session?.mirror ?? [];
  return (
    <div className={'term-view' + (exited ? ' exited' : '')} style={props.shown ? undefined : hiddenView} data-session={sessionId}>
      {viewers.length > 0 && <MirrorViewers tab={sessionId} viewers={viewers} />}
      {finding && (
        <FindBar
          onFind={(text, back) => ctl.current?.find(text, back)}
          onClose={() => {
            setFinding(false);
            ctl.current?.focus();
          }}
        />
      )}
      <div className="term-host" ref={host}>
        {linkLabel && (
          <div className="term-link-label" role="tooltip" style={{ left: linkLabel.x + 12, top: linkLabel.y + 16 }}>
            {linkLabel.text}
          </div>
        )}
        {chips.top !== null && (
          <div
            className="term-chips"
            style={{ top: chips.top, height: chips.height, lineHeight: `${chips.height - 2}px`, maxWidth: chips.width, fontSize: Math.min(11, Math.round(chips.height * 0.68)) }}
          >
            <Menu
              onCloseFocus={(e) => {
                e.preventDefault();
                ctl.current?.focus();
              }}
              trigger={
                <button className="term-chip folder" title={chips.folder} aria-label={`Folder ${chips.folder}`}>
                  {shortPath(chips.folder)}
                </button>
              }
            >
              <MenuItem onSelect={() => void navigator.clipboard?.writeText(chips.folder).catch(() => {})}>Copy path</MenuItem>
              <MenuItem onSelect={() => void OpenInFinder(chips.folder).catch(() => {})}>Open in file manager</MenuItem>
            </Menu>
            {chips.git.isRepo && (
              <span className="term-chip branch" title={`Branch ${chips.git.branch}`}>
                {chips.git.branch}
              </span>
            )}
            {chips.git.isRepo && (
              <span className="term-chip changes" title={changesTitle(chips.git)}>
                {changesLabel(chips.git)}
              </span>
            )}
            {progress.map((p, i) => (
              <span key={i} className={'term-chip progress ' + p.state} title={p.label + (p.percent >= 0 ? ` ${Math.round(p.percent)}%` : '')}>
                {p.label}
                {p.percent >= 0 ? ` ${Math.round(p.percent)}%` : ''}
              </span>
            ))}
          </div>
        )}
      </div>
      {history && (
        <CommandHistory
          onPick={(cmd, run) => {
            setHistory(false);
            ctl.current?.send(run ? cmd + '\r' : cmd);
            ctl.current?.focus();
          }}
          onClose={() => {
            setHistory(false);
            ctl.current?.focus();
          }}
        />
      )}
      {runs.length > 0 && !exited && (
        <div className="term-actions">
          {runs.map((a) => (
            <button
              key={a.text}
              className="term-action"
              title="Run at Claude's prompt (Alt-click types it without running)"
              onMouseDown={(e) => e.preventDefault()}
              onClick={(e) => {
                ctl.current?.send('!' + a.command + (e.altKey ? '' : '\r'));
                ctl.current?.focus();
              }}
            >
              <span aria-hidden>▶</span> {a.command}
            </button>
          ))}
        </div>
      )}
      {failure && <div className="term-failure">{failure}</div>}
      <Dialog
        open={!!paste}
        onClose={() => setPaste(null)}
        title={paste?.title ?? ''}
        onSubmit={() => {
          if (!paste) return;
          if (dontAsk) localStorage.setItem('vesk-paste-ask', '0');
          ctl.current?.send(paste.data);
          setPaste(null);
        }}
        footer={
          <>
            <Button onClick={() => setPaste(null)}>Cancel</Button>
            <Button type="submit" variant="primary" autoFocus>
              Paste
            </Button>
          </>
        }
      >
        <div className="term-dialog-box">
          <pre>{paste?.preview.join('\n')}</pre>
        </div>
        <Checkbox checked={dontAsk} onChange={setDontAsk} label="Don't ask again" />
      </Dialog>
    </div>
  );
}

function FindBar({ onFind, onClose }: { onFind: (text: string, back: boolean) => void; onClose: () => void }) {
  const [text, setText] = useState('');
  return (
    <div className="term-find">
      <TextField
        autoFocus
        width="short"
        value={text}
        placeholder="Find"
        aria-label="Find in the terminal"
        onChange={(e) => {
          setText(e.target.value);
          onFind(e.target.value, false);
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') onFind(text, e.shiftKey);
          if (e.key === 'Escape') onClose();
        }}
      />
      <IconButton label="Previous" onClick={() => onFind(text, true)}>
        ↑
      </IconButton>
      <IconButton label="Next" onClick={() => onFind(text, false)}>
        ↓
      </IconButton>
      <IconButton label="Close" onClick={onClose}>
        ×
      </IconButton>
    </div>
  );
}
