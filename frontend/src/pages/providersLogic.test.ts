import { describe, expect, it } from 'vitest';
import type { Provider } from '../api';
import { contextText, fullModelID, priceText, readyModels, refreshedText } from './providersLogic';

const provider = (over: Partial<Provider>): Provider => ({
  id: 'p', name: 'Prov', style: 'openai', baseUrl: 'https://x', models: null, custom: true, hasKey: true, ...over,
});

describe('providers page', () => {
  it('names models as vesk claude does', () => {
    expect(fullModelID({ id: 'p' }, { id: 'm', context: 999999 })).toBe('p/m');
    expect(fullModelID({ id: 'p' }, { id: 'm', context: 1000000 })).toBe('p/m[1m]');
    expect(fullModelID({ id: 'p' }, { id: 'm[1m]', context: 2000000 })).toBe('p/m[1m]');
  });
  it('offers only ticked models of providers with a key', () => {
    const list = [
      provider({ models: [{ id: 'a', name: 'A', inMenu: true }, { id: 'b', name: 'B', inMenu: false }] }),
      provider({ id: 'q', hasKey: false, models: [{ id: 'c', name: 'C', inMenu: true }] }),
    ];
    expect(readyModels(list)).toEqual([{ value: 'p/a', label: 'Prov · A' }]);
  });
  it('shows context, prices and refresh times', () => {
    expect(contextText(undefined)).toBe('');
    expect(contextText(131072)).toBe('131k context');
    expect(contextText(1000000)).toBe('1M context');
    expect(priceText({})).toBe('');
    expect(priceText({ inputPrice: 1.25, outputPrice: 10 })).toBe('$1.25 in · $10 out per 1M');
    expect(priceText({ inputPrice: 0.075 })).toBe('$0.075 in · — out per 1M');
    expect(refreshedText(undefined)).toBe('');
    expect(refreshedText(1000, 1000_000 + 5_000)).toBe('Refreshed just now.');
    expect(refreshedText(1000, 1000_000 + 120_000)).toBe('Refreshed 2 minutes ago.');
  });
});
