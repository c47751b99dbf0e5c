// The window's notices in its corner: short messages, and the back end's errors unchanged.
import { useEffect, useState } from 'react';
import { NOTICE_MS, onNotice, type NoticeOptions } from '../notices';
import { IconButton } from './controls';

interface Toast extends NoticeOptions {
  id: number;
  text: string;
}

let seq = 0;

export function Toaster() {
  const [toasts, setToasts] = useState<Toast[]>([]);
  useEffect(() => {
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const off = onNotice((text, opts) => {
      const id = ++seq;
      setToasts((n) => [...n, { id, text, ...opts }]);
      // errors stay until dismissed; anything else leaves by itself
      if (opts.tone) {
        const t = setTimeout(() => {
          timers.delete(t);
          setToasts((all) => all.filter((x) => x.id !== id));
        }, NOTICE_MS);
        timers.add(t);
      }
    });
    return () => {
      off();
      timers.forEach(clearTimeout);
    };
  }, []);
  return (
    <aside className="kit-toasts" aria-live="polite" aria-label="Notices">
      {toasts.map((n) => (
        <div key={n.id} className={`kit-toast notice${n.tone ? ' ' + n.tone : ' error'}`} role={n.tone ? 'status' : 'alert'}>
          <span className="kit-toast-text">
            {n.title && <strong>{n.title}</strong>}
            {n.text}
          </span>
          <IconButton label="Dismiss" onClick={() => setToasts((all) => all.filter((x) => x.id !== n.id))}>
            ×
          </IconButton>
        </div>
      ))}
    </aside>
  );
}
