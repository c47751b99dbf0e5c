// The chat window's live state: the reply growing from `chat:delta`, per chat, until the stored
// message takes its place; whether a chat is answering; the error of its last turn.
import type { ChatMessage } from '../api';

export interface LiveReply {
  text: string;
  running: boolean;
  error: string;
}

export type Live = Record<string, LiveReply>;

const empty: LiveReply = { text: '', running: false, error: '' };

export const liveOf = (live: Live, chatId: string): LiveReply => live[chatId] ?? empty;

function put(live: Live, chatId: string, change: Partial<LiveReply>): Live {
  return { ...live, [chatId]: { ...liveOf(live, chatId), ...change } };
}

interface ChatEvent {
  chatId?: string;
  text?: string;
  error?: string;
  message?: ChatMessage;
}

// The failures of the chats' last turns, as kept between openings of the window.
export function withStoredErrors(errors: Record<string, string>): Live {
  const live: Live = {};
  for (const [id, error] of Object.entries(errors)) if (error) live[id] = { ...empty, error };
  return live;
}

// The usage line of the served chat: what share of the week's allowance is used.
export function usageLine(u: { byo: boolean; configured: boolean; percentUsed: number } | null): string {
  if (!u || u.byo || !u.configured) return '';
  return `${Math.round(Math.min(100, Math.max(0, u.percentUsed)))}% of this week's chat used`;
}

// A turn was started for the chat.
export const started = (live: Live, chatId: string): Live => put(live, chatId, { text: '', running: true, error: '' });

// One back-end event of a turn; events of other chats leave this chat alone.
export function onChatEvent(live: Live, name: string, data: unknown): Live {
  const d = (data ?? {}) as ChatEvent;
  const id = d.chatId;
  if (!id) return live;
  switch (name) {
    case 'chat:delta':
      return put(live, id, { text: liveOf(live, id).text + (d.text ?? ''), running: true });
    case 'chat:error':
      return put(live, id, { error: d.error ?? '' });
    case 'chat:done':
      return put(live, id, { running: false });
  }
  return live;
}

// The stored messages have been read again: the live text gives way unless a turn runs.
export function settled(live: Live, chatId: string): Live {
  const l = liveOf(live, chatId);
  return l.running ? live : put(live, chatId, { text: '' });
}

// Enter sends, Shift+Enter adds a line (and nothing sends while an input method composes).
export function sendsOnKey(e: { key: string; shiftKey: boolean; isComposing?: boolean }): boolean {
  return e.key === 'Enter' && !e.shiftKey && !e.isComposing;
}

// "Claude Sonnet 5" for a chat's model id, or the id itself when the list lacks it.
export function modelName(models: { id: string; name: string }[], id: string): string {
  return models.find((m) => m.id === id)?.name ?? id;
}
