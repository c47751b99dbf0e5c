// What the providers page shows of the provider records.
import type { Provider, ProviderModel } from '../api';

export const styleLabels: Record<string, string> = {
  anthropic: 'Anthropic Messages API',
  openai: 'OpenAI Chat Completions',
  'openai-responses': 'OpenAI Responses API',
};

// The id vesk claude and Claude Code's /model use: "<provider>/<model>", "[1m]" past 999,999 tokens.
export function fullModelID(p: Pick<Provider, 'id'>, m: Pick<ProviderModel, 'id' | 'context'>): string {
  const id = `${p.id}/${m.id}`;
  return (m.context ?? 0) > 999999 && !id.endsWith('[1m]') ? `${id}[1m]` : id;
}

// The ticked models of providers with a key, as options of the start-model picker.
export function readyModels(list: Provider[]): { value: string; label: string }[] {
  const out: { value: string; label: string }[] = [];
  for (const p of list) {
    if (!p.hasKey) continue;
    for (const m of p.models ?? []) if (m.inMenu) out.push({ value: fullModelID(p, m), label: `${p.name} · ${m.name}` });
  }
  return out;
}

export function contextText(tokens?: number): string {
  if (!tokens) return '';
  if (tokens >= 1_000_000) return `${+(tokens / 1_000_000).toFixed(1)}M context`;
  return `${Math.round(tokens / 1000)}k context`;
}

function dollars(v: number): string {
  return v >= 10 ? `$${v.toFixed(0)}` : v >= 0.1 ? `$${+v.toFixed(2)}` : `$${+v.toPrecision(2)}`;
}

// Prices per million tokens, in and out; "" when the provider lists none.
export function priceText(m: Pick<ProviderModel, 'inputPrice' | 'outputPrice'>): string {
  if (!m.inputPrice && !m.outputPrice) return '';
  return `${m.inputPrice ? dollars(m.inputPrice) : '—'} in · ${m.outputPrice ? dollars(m.outputPrice) : '—'} out per 1M`;
}

export function refreshedText(fetchedAt?: number, now = Date.now()): string {
  if (!fetchedAt) return '';
  const minutes = Math.floor((now / 1000 - fetchedAt) / 60);
  if (minutes < 1) return 'Refreshed just now.';
  if (minutes < 60) return `Refreshed ${minutes} minute${minutes === 1 ? '' : 's'} ago.`;
  return `Refreshed ${new Date(fetchedAt * 1000).toLocaleString()}.`;
}
