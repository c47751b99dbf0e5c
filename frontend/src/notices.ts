// Short messages the frame shows in its corner; errors of bound calls arrive here unchanged.
type Listener = (text: string) => void;
const listeners = new Set<Listener>();

export function notify(text: string): void {
  for (const fn of listeners) fn(text);
}

export function onNotice(fn: Listener): () => void {
  listeners.add(fn);
  return () => {
    listeners.delete(fn);
  };
}
