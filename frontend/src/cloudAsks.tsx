// The cloud's questions to the user (a changed key to confirm, a browser asking to pair): heard
// from the start, their dialogs' code loads with the first question.
import { lazy, Suspense, useEffect, useState } from 'react';
import { on } from './bridge';
import type { ConfirmKey, PairingRequest } from './pages/CloudPages';

const ConfirmKeyDialog = lazy(() => import('./pages/CloudPages').then((m) => ({ default: m.ConfirmKeyDialog })));
const PairingDialog = lazy(() => import('./pages/CloudPages').then((m) => ({ default: m.PairingDialog })));

// The latest question of an event, numbered so that a new one shows a fresh dialog.
function useAsk<T>(event: string): [{ n: number; ask: T } | null, () => void] {
  const [ask, setAsk] = useState<{ n: number; ask: T } | null>(null);
  useEffect(() => on(event, (d: unknown) => setAsk((prev) => ({ n: (prev?.n ?? 0) + 1, ask: d as T }))), [event]);
  return [ask, () => setAsk(null)];
}

export function ConfirmKeyHost() {
  const [ask, close] = useAsk<ConfirmKey>('vesk:confirm-key');
  if (!ask) return null;
  return (
    <Suspense fallback={null}>
      <ConfirmKeyDialog key={ask.n} ask={ask.ask} close={close} />
    </Suspense>
  );
}

export function PairingHost() {
  const [ask, close] = useAsk<PairingRequest>('vesk:pairing-request');
  if (!ask) return null;
  return (
    <Suspense fallback={null}>
      <PairingDialog key={ask.n} ask={ask.ask} close={close} />
    </Suspense>
  );
}
