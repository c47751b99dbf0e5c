// What the board page says about a summary, a card and a failure, apart from how it is drawn.
import type { BoardSummary, BoardView, CardView, ColumnView } from '../api';
import type { Tone } from '../kit';

// The sentences the back end answers when the board cannot be shown for a reason the user can
// fix; the page then explains sync and sign-in instead of showing an error.
export const SIGN_IN_SENTENCE = 'Sign in to Vesk Cloud under Settings, Cloud account.';
export const NOT_SYNCED_SUFFIX = 'is not synced to Vesk Cloud yet';

export type BoardBlock = 'sign-in' | 'not-synced' | null;

export function boardBlock(error: string): BoardBlock {
  if (error === SIGN_IN_SENTENCE) return 'sign-in';
  if (error.endsWith(NOT_SYNCED_SUFFIX)) return 'not-synced';
  return null;
}

// "Bo (claude-code on Box)": who holds a card.
export function claimText(c: CardView): string {
  const cl = c.claimedBy;
  if (!cl) return '';
  const name = cl.displayName.trim() || 'another member';
  const details = [cl.agent, cl.deviceName ? `on ${cl.deviceName}` : ''].filter(Boolean).join(' ');
  return details ? `${name} (${details})` : name;
}

// "Running, 40 %" or "Waiting: tests"; empty without progress.
export function progressText(c: CardView): string {
  const p = c.progress;
  if (!p) return '';
  const state = p.state.charAt(0).toUpperCase() + p.state.slice(1);
  const parts = [state];
  if (p.percent >= 0) parts[0] = `${state}, ${p.percent} %`;
  return p.label ? `${parts[0]}: ${p.label}` : parts[0];
}

// "3 cards", "4 of 5" with a work-in-progress limit, and the done column's cap.
export function columnCountText(col: ColumnView): string {
  const noun = col.count === 1 ? 'card' : 'cards';
  if (col.wipLimit > 0) return `${col.count} of ${col.wipLimit} ${noun === 'card' && col.wipLimit === 1 ? 'card' : 'cards'}`;
  return `${col.count} ${noun}`;
}

export function doneCapText(col: ColumnView): string {
  return col.cards.length < col.count ? `Showing the last ${col.cards.length} of ${col.count}.` : '';
}

export function canEdit(s: BoardSummary): boolean {
  return s.role !== 'viewer' && !s.unshared;
}

// A card's priority as a badge; none for a card without one (or one this page does not know).
const priorities: Record<string, [string, Tone]> = {
  urgent: ['Urgent', 'danger'],
  high: ['High', 'warning'],
  medium: ['Medium', 'info'],
  low: ['Low', 'neutral'],
};

export function priorityBadge(c: CardView): { label: string; tone: Tone } | null {
  const p = c.priority ? priorities[c.priority] : undefined;
  return p ? { label: p[0], tone: p[1] } : null;
}

// A board without a single card, archived ones aside.
export function boardIsEmpty(b: BoardView): boolean {
  return b.columns.every((c) => c.count === 0);
}
