// React hooks over the window events of the back end.
import { useEffect, useRef, useState } from 'react';
import { on } from '../bridge';
import { GetWindowPrefs, SetWindowPrefs } from '../generated/bindings';
import type { FilesDropped, WindowPrefs } from './windows';

// Calls fn with the files dropped on this window (by its name).
export function useFileDrops(name: string, fn: (drop: FilesDropped) => void): void {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(
    () =>
      on('vesk:files-dropped', (d) => {
        const drop = d as FilesDropped;
        if (drop?.window === name && drop.paths?.length) latest.current(drop);
      }),
    [name],
  );
}

// True while a session window is dragged over the main window's side column.
export function useDockHover(): boolean {
  const [over, setOver] = useState(false);
  useEffect(() => on('vesk:dock-hover', (d) => setOver(d === true)), []);
  return over;
}

// Calls fn with each tab record the main window takes back from a session window.
export function useAdoptedSessions<T = unknown>(fn: (session: T) => void): void {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => on('vesk:adopt-session', (d) => latest.current(d as T)), []);
}

// The stored window preferences (null until read), kept current by `vesk:window-prefs`, and a
// save that answers the back end's error text.
export function useWindowPrefs(): [WindowPrefs | null, (p: WindowPrefs) => Promise<void>] {
  const [prefs, setPrefs] = useState<WindowPrefs | null>(null);
  useEffect(() => {
    const off = on('vesk:window-prefs', (d) => setPrefs(d as WindowPrefs));
    GetWindowPrefs()
      .then((p) => setPrefs((cur) => cur ?? (p as WindowPrefs)))
      .catch(() => {});
    return off;
  }, []);
  return [prefs, (p: WindowPrefs) => SetWindowPrefs(p)];
}
