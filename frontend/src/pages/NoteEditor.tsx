// The rich-text editor of notes, sticky notes and context files. Bodies are kept as Markdown:
// read through the editor's schema (HTML inside a body stays literal text) and written back as
// Markdown soon after typing stops, on leaving the field and when the document changes or goes.
import { useEffect, useRef, useState } from 'react';
import { EditorContent, useEditor, type Editor } from '@tiptap/react';
import StarterKit from '@tiptap/starter-kit';
import { Markdown } from '@tiptap/markdown';
import { Placeholder } from '@tiptap/extensions';
import { errorText, ops } from '../api';
import { IconButton } from '../kit';
import './NoteEditor.css';

const SAVE_AFTER_MS = 700;

// Raw HTML in a body is shown as the text it is, never parsed as HTML.
function htmlAsText(editor: Editor) {
  const m = (editor as unknown as { markdown?: Record<string, unknown> }).markdown;
  if (!m || typeof m.htmlAsLiteralText !== 'function') return;
  const literal = m.htmlAsLiteralText as (html: string, block: boolean) => unknown;
  m.parseHTMLToken = (t: { text?: string; raw?: string; block?: boolean }) => literal.call(m, t.text || t.raw || '', !!t.block);
}

const BodyMarkdown = Markdown.extend({
  onBeforeCreate(event) {
    this.parent?.(event);
    htmlAsText(this.editor);
  },
});

// A link in a body opens in the system's browser (web and e-mail links only, the back end
// checks), never inside the window.
export function openLink(href: string | null | undefined) {
  if (href) void ops.OpenURL?.(href);
}

// Typed or pasted text becomes a link only when it carries a scheme (https://…, mailto:…): a file
// name such as architecture.md stays text.
export function autoLinks(text: string): boolean {
  return /^[a-z][a-z0-9+.-]*:/i.test(text);
}

export function NoteEditor({ docKey, load, save, label, onSaved, compact, autoFocus }: {
  docKey: string; // the document shown; a new key loads again
  autoFocus?: boolean; // the keyboard focus goes to the end of the text once it is loaded
  load(): Promise<string>;
  save(content: string): Promise<void>;
  label: string;
  onSaved?(): void;
  compact?: boolean; // no tool row (sticky notes)
}) {
  const [error, setError] = useState('');
  const [ready, setReady] = useState(false);
  const pending = useRef<{ content: string; save(content: string): Promise<void>; timer: ReturnType<typeof setTimeout> } | null>(null);
  const loaded = useRef(''); // the docKey whose body the editor holds
  const saveRef = useRef(save);
  saveRef.current = save;
  const savedRef = useRef(onSaved);
  savedRef.current = onSaved;
  const autoFocusRef = useRef(autoFocus);
  autoFocusRef.current = autoFocus;

  const flush = () => {
    const p = pending.current;
    if (!p) return;
    clearTimeout(p.timer);
    pending.current = null;
    p.save(p.content).then(
      () => {
        setError('');
        savedRef.current?.();
      },
      (e: unknown) => setError(errorText(e)),
    );
  };

  const editor = useEditor({
    extensions: [
      StarterKit.configure({ link: { openOnClick: false, autolink: true, linkOnPaste: true, shouldAutoLink: autoLinks } }),
      BodyMarkdown,
      Placeholder.configure({ placeholder: compact ? 'Write a note…' : 'Write here…' }),
    ],
    editable: false,
    onUpdate: ({ editor, transaction }) => {
      if (!loaded.current || !transaction.docChanged) return;
      if (pending.current) clearTimeout(pending.current.timer);
      // the save of the document typed into, even when another one is shown by the time it runs
      pending.current = { content: editor.getMarkdown(), save: saveRef.current, timer: setTimeout(flush, SAVE_AFTER_MS) };
    },
    onBlur: () => flush(),
    editorProps: {
      attributes: { class: 'note-editor-text', 'aria-label': label, 'aria-multiline': 'true', role: 'textbox', spellcheck: 'false' },
      handleDOMEvents: {
        // links never navigate the window; Ctrl+click (or a click while reading) opens them outside
        click: (view, e) => {
          const a = (e.target as HTMLElement | null)?.closest?.('a');
          if (!a) return false;
          e.preventDefault();
          if (e.ctrlKey || e.metaKey || !view.editable) openLink(a.getAttribute('href'));
          return true;
        },
        auxclick: (_, e) => {
          if ((e.target as HTMLElement | null)?.closest?.('a')) e.preventDefault();
          return false;
        },
      },
    },
  });

  useEffect(() => {
    if (!editor) return;
    let live = true;
    loaded.current = '';
    setReady(false);
    setError('');
    editor.setEditable(false);
    load().then(
      (text) => {
        if (!live || editor.isDestroyed) return;
        editor.commands.setContent(text, { contentType: 'markdown', emitUpdate: false });
        loaded.current = docKey;
        editor.setEditable(true);
        setReady(true);
        if (autoFocusRef.current) editor.commands.focus('end');
      },
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
      flush(); // a change still waiting is saved to the document it was typed into
    };
  }, [editor, docKey]); // eslint-disable-line react-hooks/exhaustive-deps

  // leaving the window saves too
  useEffect(() => {
    window.addEventListener('pagehide', flush);
    return () => window.removeEventListener('pagehide', flush);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (editor) editor.setOptions({ editorProps: { ...editor.options.editorProps, attributes: { ...editor.options.editorProps.attributes, 'aria-label': label } } });
  }, [editor, label]);

  return (
    <div className={`note-editor${compact ? ' compact' : ''}`} data-ready={ready ? '1' : undefined}>
      {error && (
        <p className="kit-error" role="alert">
          {error}
        </p>
      )}
      {!compact && editor && <Tools editor={editor} disabled={!ready} />}
      <EditorContent editor={editor} className="note-editor-body" />
    </div>
  );
}

// The tool row: marks and blocks, each also reachable by its Markdown shortcut while typing.
function Tools({ editor, disabled }: { editor: Editor; disabled: boolean }) {
  const tools: [string, string, () => void][] = [
    ['Bold', 'B', () => editor.chain().focus().toggleBold().run()],
    ['Italic', 'I', () => editor.chain().focus().toggleItalic().run()],
    ['Heading', 'H', () => editor.chain().focus().toggleHeading({ level: 2 }).run()],
    ['Bulleted list', '•', () => editor.chain().focus().toggleBulletList().run()],
    ['Numbered list', '1.', () => editor.chain().focus().toggleOrderedList().run()],
    ['Quote', '❝', () => editor.chain().focus().toggleBlockquote().run()],
    ['Code', '</>', () => editor.chain().focus().toggleCode().run()],
    ['Code block', '{ }', () => editor.chain().focus().toggleCodeBlock().run()],
  ];
  return (
    <div className="note-editor-tools" role="toolbar" aria-label="Text style">
      {tools.map(([name, symbol, run]) => (
        <IconButton key={name} label={name} disabled={disabled} onMouseDown={(e) => e.preventDefault()} onClick={run}>
          <span className="note-tool-symbol">{symbol}</span>
        </IconButton>
      ))}
    </div>
  );
}
