import { lazy, Suspense, useEffect, useState } from 'react';
import { ops } from './api';
import { CaptionButtons, titleBand } from './chrome';
import { on } from './bridge';
import type { WindowQuery } from './contract';
import { FrontendReady, GetAppInfo } from './generated/bindings';
import { MainWindow } from './MainWindow';
import { ConfirmHost, Toaster } from './kit';
import { ConfirmKeyHost, PairingHost } from './cloudAsks';
import { afterFirstPaint, firstRenderDone } from './firstPaint';
import { notify } from './notices';
import { getFlag, getNumber, isLookKey } from './prefs';
import { windowName } from './windows';
import { applyTheme, currentTheme, systemPrefersDark } from './themes';
import { loadCustomThemes } from './customThemes';

// Each window loads only its own content: the main window's first frame waits for none of these.
const DatabaseWindow = lazy(() => import('./db/DatabaseWindow').then((m) => ({ default: m.DatabaseWindow })));
const SessionWindow = lazy(() => import('./SessionWindow').then((m) => ({ default: m.SessionWindow })));
const ChatWindow = lazy(() => import('./chat/ChatWindow').then((m) => ({ default: m.ChatWindow })));

interface AppInfo {
  name: string;
  version: string;
  dev: boolean;
}

// Colours, animations and the pages' editor font from the local preferences.
function applyLook() {
  const theme = currentTheme(systemPrefersDark());
  applyTheme(theme);
  void ops.SetWindowTint?.(theme.surface).catch(() => {});
  const root = document.documentElement;
  root.dataset.animations = getFlag('animations') ? 'on' : 'off';
  root.style.setProperty('--editor-fs', `${getNumber('editorFont')}px`);
}

// The window shell loads the page again, marked, when its web process ended under it: say so
// once, and drop the mark so that a later reload does not repeat it.
function sayIfReloaded() {
  const q = new URLSearchParams(window.location.search);
  if (q.get('reloaded') !== '1') return;
  q.delete('reloaded');
  const rest = q.toString();
  window.history.replaceState(null, '', window.location.pathname + (rest ? '?' + rest : ''));
  notify('This window stopped responding and was loaded again; your sessions kept running.', {
    title: 'Window reloaded',
    tone: 'info',
  });
}

// The frame of every window: the title bar the frameless window lacks, the window's content and
// the notices the back end sends.
export function AppFrame({ query }: { query: WindowQuery }) {
  const [info, setInfo] = useState<AppInfo | null>(null);

  useEffect(() => {
    applyLook();
    sayIfReloaded();
    // A custom theme picked before shows once the stored themes are read.
    void loadCustomThemes((text) => notify(text)).then((mine) => mine.length && applyLook());
    const media = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null;
    media?.addEventListener?.('change', applyLook);
    // A theme picked in another window: this one follows (its custom themes may be new too).
    const onStorage = (e: StorageEvent) => {
      if (isLookKey(e.key)) void loadCustomThemes().then(applyLook);
    };
    window.addEventListener('storage', onStorage);
    const offs = [
      on('vesk:cloud-signin-error', (d) => notify(String(d))),
      on('vesk:cloud-signed-in', (d) => notify(`Signed in to Vesk Cloud as ${String(d)}.`, { tone: 'success' })),
    ];
    GetAppInfo()
      .then((i) => setInfo(i as AppInfo))
      .catch((e: Error) => notify(e.message));
    // Ready once the first frame is on screen (it is what the first-paint benchmark times).
    firstRenderDone();
    void afterFirstPaint.then(() => FrontendReady().catch((e: Error) => notify(e.message)));
    return () => {
      media?.removeEventListener?.('change', applyLook);
      window.removeEventListener('storage', onStorage);
      offs.forEach((off) => off());
    };
  }, []);

  const name = windowName(query);
  let content: React.ReactNode = null;
  if (query.win === 'main') content = <MainWindow onThemeChange={applyLook} />;
  else if (query.win === 'session') content = <SessionWindow query={query} />;
  else if (query.win === 'chat') content = <ChatWindow />;
  else if (query.win === 'db') content = <DatabaseWindow query={query} />;

  return (
    <div className="frame" data-window={query.win}>
      <header className="titlebar" {...titleBand(name)}>
        <span className="brand">{query.win === 'chat' ? 'Quick Chat' : (info?.name ?? 'Vesk')}</span>
        {info && query.win !== 'chat' && <span className="version">{info.version}</span>}
        <CaptionButtons name={name} />
      </header>
      <main className="content">
        <Suspense fallback={null}>{content}</Suspense>
      </main>
      <Toaster />
      <ConfirmHost />
      <ConfirmKeyHost />
      <PairingHost />
    </div>
  );
}
