import { useEffect, useState } from 'react';
import { on } from './bridge';
import type { WindowQuery } from './contract';
import { FrontendReady, GetAppInfo } from './generated/bindings';
import { TerminalArea } from './terminal';

interface AppInfo {
  name: string;
  version: string;
  dev: boolean;
}

interface Notice {
  id: number;
  text: string;
}

let noticeSeq = 0;

// The frame of every window: the title bar the frameless window lacks, the content area and the
// notices the back end sends.
export function AppFrame({ query }: { query: WindowQuery }) {
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [notices, setNotices] = useState<Notice[]>([]);

  useEffect(() => {
    const notice = (text: string) => setNotices((n) => [...n, { id: ++noticeSeq, text }]);
    const offs = [
      on('vesk:cloud-signin-error', (d) => notice(String(d))),
      on('vesk:cloud-signed-in', (d) => notice(`Signed in as ${String(d)}`)),
    ];
    GetAppInfo()
      .then((i) => setInfo(i as AppInfo))
      .catch((e: Error) => notice(e.message));
    FrontendReady().catch((e: Error) => notice(e.message));
    return () => offs.forEach((off) => off());
  }, []);

  return (
    <div className="frame" data-window={query.win}>
      <header className="titlebar">
        <span className="brand">{info?.name ?? 'Vesk'}</span>
        {info && <span className="version">{info.version}</span>}
      </header>
      <main className="content">
        {query.win === 'main' || query.win === 'session' ? (
          <TerminalArea window={query.win === 'main' ? 'main' : (query.wn ?? 'main')} dir={query.dir} sid={query.sid} />
        ) : (
          <p className="empty">No projects yet.</p>
        )}
      </main>
      <aside className="notices" aria-live="polite">
        {notices.map((n) => (
          <div key={n.id} className="notice" role="status">
            <span>{n.text}</span>
            <button onClick={() => setNotices((all) => all.filter((x) => x.id !== n.id))} aria-label="Dismiss">
              ×
            </button>
          </div>
        ))}
      </aside>
    </div>
  );
}
