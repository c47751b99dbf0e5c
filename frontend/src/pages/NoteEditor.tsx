// The editor of a page's long text (context files, later notes): plain Markdown in a text area
// for now; the rich-text note editor takes its place with the same props.
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../api';
import { TextArea } from '../kit';

const SAVE_AFTER_MS = 700;

export function NoteEditor({ docKey, load, save, label, onSaved }: {
  docKey: string; // the document shown; a new key loads again
  load(): Promise<string>;
  save(content: string): Promise<void>;
  label: string;
  onSaved?(): void;
}) {
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState('');
  const pending = useRef<{ content: string; timer: ReturnType<typeof setTimeout> } | null>(null);
  const saveRef = useRef(save);
  saveRef.current = save;
  const savedRef = useRef(onSaved);
  savedRef.current = onSaved;

  const flush = () => {
    const p = pending.current;
    if (!p) return;
    clearTimeout(p.timer);
    pending.current = null;
    saveRef.current(p.content).then(
      () => {
        setError('');
        savedRef.current?.();
      },
      (e: unknown) => setError(errorText(e)),
    );
  };

  useEffect(() => {
    let live = true;
    setText(null);
    setError('');
    load().then(
      (t) => live && setText(t),
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
      flush(); // a change still waiting is saved to the document it was typed into
    };
  }, [docKey]); // eslint-disable-line react-hooks/exhaustive-deps

  const change = (t: string) => {
    setText(t);
    if (pending.current) clearTimeout(pending.current.timer);
    pending.current = { content: t, timer: setTimeout(flush, SAVE_AFTER_MS) };
  };

  return (
    <div className="note-editor">
      {error && (
        <p className="kit-error" role="alert">
          {error}
        </p>
      )}
      <TextArea
        width="full"
        className="note-editor-text"
        aria-label={label}
        value={text ?? ''}
        disabled={text === null}
        spellCheck={false}
        onChange={(e) => change(e.target.value)}
        onBlur={flush}
      />
    </div>
  );
}
