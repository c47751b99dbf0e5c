// The window's notices in its corner: short messages, and the back end's errors unchanged.
import { useEffect, useState } from 'react';
import { onNotice } from '../notices';
import { IconButton } from './controls';

interface Toast {
  id: number;
  text: string;
}

let seq = 0;

export function Toaster() {
  const [toasts, setToasts] = useState<Toast[]>([]);
  useEffect(() => onNotice((text) => setToasts((n) => [...n, { id: ++seq, text }])), []);
  return (
    <aside className="kit-toasts" aria-live="polite" aria-label="Notices">
      {toasts.map((n) => (
        <div key={n.id} className="kit-toast notice" role="status">
          <span>{n.text}</span>
          <IconButton label="Dismiss" onClick={() => setToasts((all) => all.filter((x) => x.id !== n.id))}>
            ×
          </IconButton>
        </div>
      ))}
    </aside>
  );
}
