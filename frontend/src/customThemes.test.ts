import { describe, expect, it } from 'vitest';
import { dataFromImport, themeFromCustom } from './customThemes';

const imported = {
  name: 'Sea',
  accent: '#268bd2',
  background: '#002b36',
  foreground: '#839496',
  details: '',
  normal: { red: '#dc322f', green: 'not a colour' },
  bright: { white: '#ffffff' },
};

describe('custom themes', () => {
  it('turns an imported file into colours, dropping what is not a colour', () => {
    const data = dataFromImport(imported)!;
    expect(data.appearance).toBe('dark');
    expect(data.background).toBe('#002b36');
    expect(data.ansi[1]).toBe('#dc322f');
    expect(data.ansi[2]).toMatch(/^#[0-9a-f]{6}$/); // the base theme's green
    expect(data.ansi[15]).toBe('#ffffff');
    const light = dataFromImport({ ...imported, background: '#fdf6e3', foreground: '#586e75', accent: 'nope' })!;
    expect(light.appearance).toBe('light');
    expect(light.accent).toMatch(/^#[0-9a-f]{6}$/);
    expect(dataFromImport({ ...imported, background: 'url(x)' })).toBeNull();
  });

  it('reads stored themes back, refusing data that is not ours', () => {
    const data = JSON.stringify(dataFromImport(imported));
    const t = themeFromCustom({ id: 'custom-1', name: 'Sea', data })!;
    expect(t.id).toBe('custom-1');
    expect(t.terminal.background).toBe('#002b36');
    expect(t.terminal.ansi).toHaveLength(16);
    for (const bad of ['', 'null', '[]', '{"background": "#000"}', '{"background": "expression(x)", "text": "#fff"}'])
      expect(themeFromCustom({ id: 'x', name: 'x', data: bad })).toBeNull();
  });
});
