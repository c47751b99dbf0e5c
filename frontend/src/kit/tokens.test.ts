import { describe, expect, it } from 'vitest';
import { builtinThemes } from '../themes';
import { contrast, ensureContrast, mix, parseHex } from './color';
import { themeTokens } from './tokens';

describe('theme tokens', () => {
  // What reads on what, in every built-in theme: [text token, background tokens, ratio].
  const pairs: [string, string[], number][] = [
    ['text', ['bg', 'surface', 'raised', 'hover', 'selected'], 4.5],
    ['muted', ['bg', 'surface', 'raised', 'hover', 'selected'], 4.5],
    ['accent-text', ['bg', 'surface', 'raised'], 4.5],
    ['on-accent', ['accent-fill'], 4.5],
    ['on-danger', ['danger-fill'], 4.5],
    ['danger', ['bg', 'surface', 'raised', 'danger-soft'], 4.5],
    ['success', ['bg', 'surface', 'success-soft'], 4.5],
    ['warning', ['bg', 'surface', 'warning-soft'], 4.5],
    ['info', ['bg', 'surface', 'info-soft'], 4.5],
    ['accent-text', ['accent-soft'], 4.5],
    ['muted', ['field-bg'], 4.5], // placeholders
    ['chip-text', ['chip-bg'], 4.5],
    ['term-cursor', ['term-bg'], 3],
    ['focus-ring', ['bg', 'surface'], 3],
  ];
  for (const t of builtinThemes) {
    it(`${t.id} reads`, () => {
      const tok = themeTokens(t);
      for (const [fg, bgs, ratio] of pairs) {
        for (const bg of bgs) {
          expect(contrast(tok[fg], tok[bg]), `${fg} on ${bg}`).toBeGreaterThanOrEqual(ratio - 0.01);
        }
      }
    });
  }

  it('keeps a colour that already reads and moves one that does not', () => {
    expect(ensureContrast('#000000', ['#ffffff'], 4.5)).toBe('#000000');
    const moved = ensureContrast('#a0a1a7', ['#fafafa'], 4.5);
    expect(contrast(moved, '#fafafa')).toBeGreaterThanOrEqual(4.5);
    expect(parseHex(moved)[0]).toBeLessThan(0xa0); // darker, towards black on a light ground
    expect(contrast(ensureContrast('#3a3a3a', ['#1a1a1a'], 4.5), '#1a1a1a')).toBeGreaterThanOrEqual(4.5);
  });

  it('parses short and alpha forms and mixes', () => {
    expect(parseHex('#fff')).toEqual([255, 255, 255]);
    expect(parseHex('#11223344')).toEqual([0x11, 0x22, 0x33]);
    expect(mix('#000000', '#ffffff', 0.5)).toBe('#808080');
  });
});
