// The update state of the window: the last `vesk:update` status, the install's progress and the
// re-check when the window gains the focus more than a minute after its previous own check.
import { on } from './bridge';
import { ops, type UpdateStatus } from './api';

export type UpdateProgress =
  | { stage: 'downloading'; pct: number }
  | { stage: 'installing' }
  | { stage: 'staged'; version: string };

export interface UpdateState {
  status: UpdateStatus | null;
  progress: UpdateProgress | null;
  checking: boolean;
}

type Listener = (s: UpdateState) => void;

const RECHECK_AFTER_MS = 60_000;

let state: UpdateState = { status: null, progress: null, checking: false };
let lastOwnCheck = 0;
const listeners = new Set<Listener>();

function set(next: Partial<UpdateState>) {
  state = { ...state, ...next };
  for (const l of [...listeners]) l(state);
}

export function updateState(): UpdateState {
  return state;
}

export function subscribeUpdates(fn: Listener): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// Asks the back end now; the answer replaces the kept status (a failed check keeps its error).
export async function checkForUpdate(now = Date.now()): Promise<UpdateStatus | null> {
  if (!ops.CheckForUpdate) return null;
  lastOwnCheck = now;
  set({ checking: true });
  try {
    const st = (await ops.CheckForUpdate()) as UpdateStatus;
    set({ status: st, checking: false });
    return st;
  } catch {
    set({ checking: false });
    return null;
  }
}

// Focus of the main window: checks again when the previous own check is over a minute old.
export function onWindowFocus(now = Date.now()): void {
  if (now - lastOwnCheck > RECHECK_AFTER_MS) void checkForUpdate(now);
}

export async function installUpdate(): Promise<void> {
  if (!ops.InstallUpdate) throw new Error('updates are not available in this build');
  set({ progress: null });
  try {
    await ops.InstallUpdate();
  } catch (e) {
    set({ progress: null });
    throw e;
  }
}

// Wires the events once per window; the answer unwires them.
export function watchUpdates(): () => void {
  const offs = [
    on('vesk:update', (d) => set({ status: d as UpdateStatus })),
    on('vesk:update-progress', (d) => set({ progress: d as UpdateProgress })),
  ];
  return () => offs.forEach((off) => off());
}

// Tests start from a clean state.
export function resetUpdates(): void {
  state = { status: null, progress: null, checking: false };
  lastOwnCheck = 0;
  listeners.clear();
}

// The status bar's words for the install's progress; null while nothing is going on.
export function statusBarText(p: UpdateProgress | null): string | null {
  if (!p) return null;
  if (p.stage === 'downloading') return `Downloading ${p.pct}%`;
  if (p.stage === 'installing') return 'Installing…';
  return null;
}

// The 20-segment bar: how many segments are filled at a percentage.
export function filledSegments(pct: number): number {
  return Math.max(0, Math.min(20, Math.floor(pct / 5)));
}
