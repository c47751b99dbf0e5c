// Short messages the frame shows in its corner; errors of bound calls arrive here unchanged. A
// notice may carry a title; its text keeps its line breaks. A notice without a tone is an error
// and stays until dismissed; one that reports a success or says how things stand ("info") leaves
// by itself after NOTICE_MS.
export interface NoticeOptions {
  title?: string;
  tone?: 'success' | 'info';
}

export const NOTICE_MS = 8000;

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
