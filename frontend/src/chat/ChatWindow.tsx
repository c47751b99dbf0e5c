// The chat window: chats newest first with new and delete, the conversation with a model picker
// per chat, and the input. The reply grows from `chat:delta` while it streams; `chat:done` brings
// the stored message, `chat:changed` the list again.
import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { errorText, ops, type Chat, type ChatMeta, type ChatModel, type ChatUsageInfo } from '../api';
import { on } from '../bridge';
import { Button, confirmDialog, EmptyState, IconButton, Notice, Select, TextArea } from '../kit';
import { notify } from '../notices';
import { getMap, setMapEntry } from '../prefs';
import { liveOf, modelName, onChatEvent, sendsOnKey, settled, started, usageLine, withStoredErrors, type Live } from './chatLogic';
import { linkTarget, renderMarkdown } from './markdown';
import './chat.css';

// A reply as Markdown; a click on a link opens it through the back end.
function Reply({ text }: { text: string }) {
  const open = (e: MouseEvent) => {
    const target = e.target as Element;
    if (!target.closest('a')) return;
    e.preventDefault();
    const href = linkTarget(target);
    if (href) void ops.OpenURL?.(href).catch((err) => notify(errorText(err)));
  };
  return <div className="chat-md" onClick={open} onAuxClick={open} dangerouslySetInnerHTML={{ __html: renderMarkdown(text) }} />;
}

const when = (unix: number) => new Date(unix * 1000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });

export function ChatWindow() {
  const [chats, setChats] = useState<ChatMeta[]>([]);
  const [current, setCurrent] = useState('');
  const [chat, setChat] = useState<Chat | null>(null);
  const [models, setModels] = useState<ChatModel[]>([]);
  const [defaultModel, setDefaultModel] = useState('');
  // A failed turn keeps its error until the chat's next turn, also when the window opens again.
  const [live, setLive] = useState<Live>(() => withStoredErrors(getMap('chatErrors')));
  const [usage, setUsage] = useState<ChatUsageInfo | null>(null);
  const [input, setInput] = useState('');
  const [sending, setSending] = useState(false);
  const currentRef = useRef(current);
  currentRef.current = current;
  const bottom = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLTextAreaElement>(null);

  const loadList = useCallback(
    () =>
      ops
        .ListChats?.()
        .then((list) => setChats(list ?? []))
        .catch((e) => notify(errorText(e))),
    [],
  );
  const loadChat = useCallback((id: string) => {
    if (!id) return setChat(null);
    ops
      .GetChat?.(id)
      .then((c) => {
        if (currentRef.current !== id) return;
        setChat(c);
        setLive((l) => settled(l, id));
      })
      .catch((e) => notify(errorText(e)));
  }, []);
  const loadPrefs = useCallback(() => {
    ops.ChatModels?.().then((m) => setModels(m ?? [])).catch(() => {});
    ops.GetChatPrefs?.().then((p) => setDefaultModel(p.defaultModel)).catch(() => {});
    // without the service the line stays away; a turn's own error says what is wrong
    ops.ChatUsage?.().then(setUsage).catch(() => setUsage(null));
  }, []);

  // The window opens (or comes forward) ready for typing.
  useEffect(() => {
    const ready = () => {
      if (!document.activeElement || document.activeElement === document.body) field.current?.focus();
    };
    ready();
    window.addEventListener('focus', ready);
    return () => window.removeEventListener('focus', ready);
  }, []);

  useEffect(() => {
    document.title = 'Quick Chat';
    void loadList();
    loadPrefs();
    const stream = (name: string) => (d: unknown) => setLive((l) => onChatEvent(l, name, d));
    const offs = [
      on('chat:delta', stream('chat:delta')),
      on('chat:error', (d) => {
        setLive((l) => onChatEvent(l, 'chat:error', d));
        const e = d as { chatId?: string; error?: string } | null;
        if (e?.chatId && e.error) setMapEntry('chatErrors', e.chatId, e.error);
      }),
      on('chat:usage', (d) => setUsage(d as ChatUsageInfo)),
      on('chat:done', (d) => {
        setLive((l) => onChatEvent(l, 'chat:done', d));
        const id = (d as { chatId?: string } | null)?.chatId;
        if (id && id === currentRef.current) loadChat(id);
      }),
      on('chat:changed', () => void loadList()),
      on('vesk:chat-prefs', loadPrefs),
    ];
    return () => offs.forEach((off) => off());
  }, [loadList, loadChat, loadPrefs]);

  // The newest chat is shown at first; a deleted one gives way to the next.
  useEffect(() => {
    if (current && chats.some((c) => c.id === current)) return;
    setCurrent(chats[0]?.id ?? '');
  }, [chats, current]);
  useEffect(() => loadChat(current), [current, loadChat]);

  const reply = liveOf(live, current);
  useEffect(() => bottom.current?.scrollIntoView({ block: 'end' }), [chat, reply.text, reply.error]);

  const newChat = async () => {
    try {
      const c = await ops.CreateChat!(defaultModel);
      setChats((list) => [c, ...list.filter((x) => x.id !== c.id)]);
      setCurrent(c.id);
      field.current?.focus();
      return c.id;
    } catch (e) {
      notify(errorText(e));
      return '';
    }
  };

  const remove = async (c: ChatMeta) => {
    const ok = await confirmDialog({ title: 'Delete this chat?', body: `“${c.title || 'New chat'}” and its messages go for good.`, confirm: 'Delete', danger: true });
    if (!ok) return;
    try {
      await ops.DeleteChat!(c.id);
      setMapEntry('chatErrors', c.id, '');
      setChats((list) => list.filter((x) => x.id !== c.id));
    } catch (e) {
      notify(errorText(e));
    }
  };

  const send = async () => {
    const text = input.trim();
    if (!text || sending || reply.running) return;
    setSending(true);
    const id = current || (await newChat());
    if (!id) return setSending(false);
    setLive((l) => started(l, id));
    setMapEntry('chatErrors', id, '');
    try {
      await ops.SendChatMessage!(id, text);
      setInput('');
      loadChat(id);
    } catch (e) {
      setLive((l) => onChatEvent(l, 'chat:done', { chatId: id }));
      notify(errorText(e));
    } finally {
      setSending(false);
    }
  };

  const setModel = (model: string) => {
    if (!chat) return;
    ops
      .SetChatModel?.(chat.id, model)
      .then(() => {
        setChat({ ...chat, model });
        void loadList();
      })
      .catch((e) => notify(errorText(e)));
  };

  const modelOptions = [...models];
  if (chat && !models.some((m) => m.id === chat.model)) modelOptions.push({ id: chat.model, name: chat.model });
  const messages = chat?.messages ?? [];

  return (
    <div className="chat-window">
      <nav className="chat-list" aria-label="Chats">
        <div className="chat-list-head">
          <Button variant="primary" onClick={() => void newChat()}>
            New chat
          </Button>
        </div>
        <ul className="plain">
          {chats.map((c) => (
            <li key={c.id} className={c.id === current ? 'active' : ''}>
              <button className="chat-pick" aria-current={c.id === current ? 'true' : undefined} onClick={() => setCurrent(c.id)}>
                <span className="chat-title">{c.title || 'New chat'}</span>
                <span className="chat-when muted">
                  {when(c.updatedAt)}
                  {liveOf(live, c.id).running ? ' · answering' : ''}
                </span>
              </button>
              <IconButton label={`Delete “${c.title || 'New chat'}”`} className="chat-delete" onClick={() => void remove(c)}>
                ×
              </IconButton>
            </li>
          ))}
        </ul>
      </nav>
      <section className="chat-main" aria-label="Conversation">
        {chat && (
          <div className="chat-head">
            <h1 className="chat-heading">{chat.title || 'New chat'}</h1>
            {usageLine(usage) && <span className="chat-usage muted" data-chat-usage>{usageLine(usage)}</span>}
            <Select label="Model" width="medium" value={chat.model} onChange={setModel} options={modelOptions.map((m) => ({ value: m.id, label: m.name }))} />
          </div>
        )}
        <div className="chat-messages" aria-live="polite">
          {messages.length === 0 && !reply.text && !reply.running && (
            <EmptyState>{chat ? `Ask ${modelName(models, chat.model)} anything.` : 'Start a chat: type below and press Enter.'}</EmptyState>
          )}
          {messages.map((m) => (
            <article key={m.id} className={`chat-message ${m.role === 'assistant' ? 'assistant' : 'user'}`} data-role={m.role}>
              {m.role === 'assistant' ? <Reply text={m.content} /> : <p className="chat-user-text">{m.content}</p>}
            </article>
          ))}
          {(reply.running || reply.text) && (
            <article className="chat-message assistant live" data-role="assistant" data-live>
              {reply.text ? <Reply text={reply.text} /> : <p className="muted">Thinking…</p>}
            </article>
          )}
          {reply.error && (
            <div className="chat-error" data-chat-error>
              <Notice tone="danger">{reply.error}</Notice>
            </div>
          )}
          <div ref={bottom} />
        </div>
        <form
          className="chat-input"
          onSubmit={(e) => {
            e.preventDefault();
            void send();
          }}
        >
          <TextArea
            ref={field}
            width="full"
            rows={3}
            aria-label="Message"
            placeholder="Message Claude. Enter sends, Shift+Enter adds a line."
            value={input}
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={(e) => {
              if (!sendsOnKey(e.nativeEvent)) return;
              e.preventDefault();
              void send();
            }}
          />
          {reply.running ? (
            <Button variant="secondary" onClick={() => void ops.StopChat?.(current)}>
              Stop
            </Button>
          ) : (
            <Button type="submit" variant="primary" disabled={!input.trim() || sending}>
              Send
            </Button>
          )}
        </form>
      </section>
    </div>
  );
}
