// The window's notices in its corner: short messages, and the back end's errors unchanged.
import { useEffect, useState } from 'react';
import { onNotice, type NoticeOptions } from '../notices';
import { IconButton } from './controls';

interface Toast extends NoticeOptions {
  id: number;
  text: string;
}

let seq = 0;

export function Toaster() {
  const [toasts, setToasts] = useState<Toast[]>([]);
  useEffect(() => onNotice((text, opts) => setToasts((n) => [...n, { id: ++seq, text, ...opts }])), []);
  return (
    <aside className="kit-toasts" aria-live="polite" aria-label="Notices">
      {toasts.map((n) => (
        <div key={n.id} className={`kit-toast notice${n.tone ? ' ' + n.tone : ''}`} role="status">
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
