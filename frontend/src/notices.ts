// Short messages the frame shows in its corner; errors of bound calls arrive here unchanged. A
// notice may carry a title and say it reports a success; its text keeps its line breaks.
export interface NoticeOptions {
  title?: string;
  tone?: 'success';
}

type Listener = (text: string, opts: NoticeOptions) => void;
const listeners = new Set<Listener>();

export function notify(text: string, opts: NoticeOptions = {}): void {
  for (const fn of listeners) fn(text, opts);
}

export function onNotice(fn: Listener): () => void {
  listeners.add(fn);
  return () => {
    listeners.delete(fn);
  };
}
