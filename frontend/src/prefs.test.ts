import { beforeEach, describe, expect, it } from 'vitest';
import {
  applyOrder,
  getFlag,
  getMap,
  getNumber,
  getOrder,
  getSideMode,
  getThemeMode,
  getThemePick,
  getTreeOpen,
  keepAccountEmail,
  setFlag,
  setMapEntry,
  setNumber,
  type NumberPrefName,
} from './prefs';
import { builtinThemes, currentTheme, findTheme } from './themes';

beforeEach(() => localStorage.clear());

describe('numeric preferences', () => {
  const cases: [NumberPrefName, string, string | null, number][] = [
    ['sideWidth', 'vesk-side-w', null, 272],
    ['sideWidth', 'vesk-side-w', '500', 420],
    ['sideWidth', 'vesk-side-w', '100', 220],
    ['sideWidth', 'vesk-side-w', '300', 300],
    ['sideWidth', 'vesk-side-w', 'wide', 272],
    ['sideWidth', 'vesk-side-w', '', 272],
    ['pageWidth', 'vesk-page-width', null, 0.44],
    ['pageWidth', 'vesk-page-width', '0.9', 0.62],
    ['pageWidth', 'vesk-page-width', '0.1', 0.3],
    ['pageWidth', 'vesk-page-width', '0.5', 0.5],
    ['termFont', 'vesk-term-font', null, 13],
    ['termFont', 'vesk-term-font', '40', 20],
    ['termFont', 'vesk-term-font', '3', 9],
    ['editorFont', 'vesk-editor-fs', null, 15],
    ['editorFont', 'vesk-editor-fs', '11', 12],
    ['editorFont', 'vesk-editor-fs', '25', 20],
    ['termFontWeight', 'vesk-term-font-weight', null, 400],
    ['termLineHeight', 'vesk-term-line-height', null, 1],
    ['termMinContrast', 'vesk-term-min-contrast', null, 1],
    ['projectCount', 'vesk-project-count', null, 0],
  ];
  it.each(cases)('%s stored as %s=%s reads %s', (name, key, stored, want) => {
    if (stored !== null) localStorage.setItem(key, stored);
    expect(getNumber(name)).toBe(want);
  });

  it('stores a value within its bounds', () => {
    expect(setNumber('sideWidth', 999)).toBe(420);
    expect(localStorage.getItem('vesk-side-w')).toBe('420');
    expect(setNumber('termFont', 14.4)).toBe(14);
  });
});

describe('switches and modes', () => {
  it('opens the side column in the projects mode unless it holds "sessions"', () => {
    for (const [stored, want] of [
      [null, 'projects'],
      ['sessions', 'sessions'],
      ['projects', 'projects'],
      ['Sessions', 'projects'],
      ['', 'projects'],
    ] as const) {
      localStorage.clear();
      if (stored !== null) localStorage.setItem('vesk-side-mode', stored);
      expect(getSideMode()).toBe(want);
    }
  });

  it('reads switches that are on unless "0" and the collapsed side column only at "1"', () => {
    expect([getFlag('pasteAsk'), getFlag('worktreeCopyEnv'), getFlag('animations'), getFlag('sideCollapsed')]).toEqual([true, true, true, false]);
    localStorage.setItem('vesk-paste-ask', '0');
    localStorage.setItem('vesk-side-collapsed', 'yes');
    expect([getFlag('pasteAsk'), getFlag('sideCollapsed')]).toEqual([false, false]);
    setFlag('sideCollapsed', true);
    setFlag('animations', false);
    expect(localStorage.getItem('vesk-side-collapsed')).toBe('1');
    expect(localStorage.getItem('vesk-animations')).toBe('0');
    setFlag('sideCollapsed', false);
    expect(localStorage.getItem('vesk-side-collapsed')).toBeNull();
  });

  it('keeps the account e-mail while signed in and clears it on sign-out', () => {
    const key = 'vesk-account-email';
    for (const [status, want] of [
      [{ signedIn: true, email: 'ann@example.com' }, 'ann@example.com'],
      [null, 'ann@example.com'], // a status that could not be read changes nothing
      [{ signedIn: true, email: 'bo@example.com' }, 'bo@example.com'],
      [{ signedIn: false, email: '' }, null],
      [{ signedIn: true, email: 'ann@example.com' }, 'ann@example.com'],
      [{ signedIn: false, email: 'ann@example.com' }, null], // a lost session is signed out too
    ] as const) {
      keepAccountEmail(status);
      expect(localStorage.getItem(key)).toBe(want);
    }
  });

  it('treats anything but "auto" as the single theme mode', () => {
    expect(getThemeMode()).toBe('single');
    localStorage.setItem('vesk-theme-mode', 'AUTO');
    expect(getThemeMode()).toBe('single');
    localStorage.setItem('vesk-theme-mode', 'auto');
    expect(getThemeMode()).toBe('auto');
  });
});

describe('themes', () => {
  const known = (id: string) => !!findTheme(id);

  it('falls back to the default of its key for a theme id that no longer exists', () => {
    expect([getThemePick('theme', known), getThemePick('dark', known), getThemePick('light', known)]).toEqual(['vesk-crisp', 'signal', 'vesk-crisp']);
    localStorage.setItem('vesk-theme', 'gone');
    localStorage.setItem('vesk-theme-dark', 'also-gone');
    localStorage.setItem('vesk-theme-light', 'nord');
    expect([getThemePick('theme', known), getThemePick('dark', known), getThemePick('light', known)]).toEqual(['vesk-crisp', 'signal', 'nord']);
  });

  it('follows the system appearance in auto mode', () => {
    localStorage.setItem('vesk-theme-mode', 'auto');
    localStorage.setItem('vesk-theme-dark', 'dracula');
    expect(currentTheme(true).id).toBe('dracula');
    expect(currentTheme(false).id).toBe('vesk-crisp');
    localStorage.setItem('vesk-theme-mode', 'single');
    localStorage.setItem('vesk-theme', 'nord');
    expect(currentTheme(true).id).toBe('nord');
  });

  it('knows a custom theme passed beside the built-in ones', () => {
    localStorage.setItem('vesk-theme', 'c1');
    const custom = { ...builtinThemes[0], id: 'c1', name: 'Mine' };
    expect(currentTheme(false).id).toBe('vesk-crisp');
    expect(currentTheme(false, [custom]).name).toBe('Mine');
  });

  it('gives every built-in theme a full terminal palette', () => {
    expect(new Set(builtinThemes.map((t) => t.id)).size).toBe(builtinThemes.length);
    for (const t of builtinThemes) expect(t.terminal.ansi.every((c) => /^#[0-9a-f]{6}$/.test(c)) && t.terminal.ansi.length === 16).toBe(true);
  });
});

describe('lists and maps', () => {
  it('reads values of the wrong shape as empty', () => {
    localStorage.setItem('vesk-tree-open', '{"a":1}');
    localStorage.setItem('vesk-tab-names', '[1,2]');
    localStorage.setItem('vesk-order-sessions', 'not json');
    expect([getTreeOpen(), getMap('tabNames'), getOrder('sessions')]).toEqual([[], {}, []]);
  });

  it('sets and removes one entry of a map', () => {
    setMapEntry('tabNames', 't1', 'api');
    setMapEntry('tabNames', 't2', 'web');
    setMapEntry('tabNames', 't1', '');
    expect(getMap('tabNames')).toEqual({ t2: 'web' });
  });

  it('puts unknown items after the ordered ones in their own order', () => {
    const items = ['a', 'b', 'c', 'd'];
    expect(applyOrder(items, (x) => x, ['c', 'gone', 'a'])).toEqual(['c', 'a', 'b', 'd']);
    expect(applyOrder(items, (x) => x, [])).toEqual(items);
  });
});
