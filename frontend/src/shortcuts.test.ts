import { beforeEach, describe, expect, it } from 'vitest';
import { getNumber } from './prefs';
import { matchShortcut, sessionAt, shortcuts, stepFont, terminalKeys, type KeyLike } from './shortcuts';

beforeEach(() => localStorage.clear());

// "C-S-d" style chords: C Ctrl, S Shift, A Alt, M meta; the rest is the key's code.
function press(chord: string): KeyLike {
  const parts = chord.split('-');
  const code = parts.pop()!;
  const key = code.startsWith('Key') ? code.slice(3).toLowerCase() : code.startsWith('Digit') ? code.slice(5) : code;
  return { key, code, ctrlKey: parts.includes('C'), shiftKey: parts.includes('S'), altKey: parts.includes('A'), metaKey: parts.includes('M') };
}

describe('shortcuts on a page and in a terminal', () => {
  // chord, on a page, in a terminal
  const cases: [string, string | null, string | null][] = [
    ['C-KeyK', 'palette', null],
    ['C-S-KeyK', null, 'palette'],
    ['C-KeyT', 'new-session', null],
    // a Ctrl+Shift chord of the table means the same in a terminal; the plain one there takes Alt too
    ['C-S-KeyT', 'new-worktree', 'new-worktree'],
    ['C-A-S-KeyT', null, 'new-session'],
    ['C-KeyD', 'split-right', null], // Ctrl+D stays end-of-input in the shell
    ['C-S-KeyD', 'split-below', 'split-below'],
    ['C-A-S-KeyD', null, 'split-right'],
    ['C-A-KeyD', null, null],
    ['C-BracketLeft', 'prev-pane', null], // Ctrl+[ is Escape in the shell
    ['C-S-BracketRight', 'next-session', 'next-session'],
    ['C-A-S-BracketLeft', null, 'prev-pane'],
    ['C-KeyW', 'close-pane', null],
    ['C-S-KeyW', null, 'close-pane'],
    ['C-S-Enter', 'zoom', 'zoom'],
    ['C-Digit1', 'show-session', 'show-session'],
    ['C-Equal', 'font-up', 'font-up'],
    ['C-S-Equal', 'font-up', 'font-up'],
    ['C-Minus', 'font-down', 'font-down'],
    ['C-Comma', 'settings', 'settings'],
    ['C-KeyR', 'history', 'history'],
    ['C-KeyC', null, null], // copy or interrupt belongs to the terminal
    ['C-S-KeyC', 'copy-output', null], // in a terminal: copy the selection
    ['C-A-S-KeyC', null, 'copy-output'],
    ['S-Enter', 'newline', 'newline'],
    ['C-Enter', 'quick-chat', 'quick-chat'],
    ['M-C-KeyK', null, null], // never while the meta key is held
    ['M-C-Equal', null, null],
    ['KeyK', null, null],
    ['C-A-KeyK', null, null],
  ];
  it.each(cases)('%s: page %s, terminal %s', (chord, page, term) => {
    expect(matchShortcut(press(chord), false)?.id ?? null).toBe(page);
    expect(matchShortcut(press(chord), true)?.id ?? null).toBe(term);
  });

  it('names the keys that differ inside a terminal', () => {
    const inTerm = Object.fromEntries(shortcuts.map((s) => [s.id, terminalKeys(s)]));
    expect(inTerm).toMatchObject({ 'split-right': 'Ctrl+Alt+Shift+D', 'split-below': '', palette: 'Ctrl+Shift+K', 'copy-output': 'Ctrl+Alt+Shift+C', zoom: '' });
  });

  it('reads the place of ⌘1 … ⌘9 and names the key whatever Shift made of it', () => {
    expect(matchShortcut(press('C-Digit7'), false)).toEqual({ id: 'show-session', index: 7 });
    expect(matchShortcut({ key: '{', ctrlKey: true, shiftKey: true, altKey: false, metaKey: false }, false)?.id).toBe('prev-session');
  });
});

describe('⌘+ and ⌘−', () => {
  it('steps the terminal font in a terminal and the editor font on a page, up to 20', () => {
    localStorage.setItem('vesk-term-font', '19');
    expect([stepFont(true, 1), stepFont(true, 1)]).toEqual([20, 20]);
    expect(getNumber('editorFont')).toBe(15);
    for (let i = 0; i < 8; i++) stepFont(false, 1);
    expect([getNumber('editorFont'), getNumber('termFont')]).toEqual([20, 20]);
  });

  it('stops at the lower bounds', () => {
    localStorage.setItem('vesk-term-font', '9');
    localStorage.setItem('vesk-editor-fs', '12');
    expect([stepFont(true, -1), stepFont(false, -1)]).toEqual([9, 12]);
  });
});

describe('⌘1 … ⌘9', () => {
  const list = ['a', 'b', 'c'];
  it.each([
    [1, 'a'],
    [3, 'c'],
    [4, undefined],
    [9, 'c'],
  ] as const)('place %s shows %s', (i, want) => {
    expect(sessionAt(list, i)).toBe(want);
  });
  it('shows nothing without sessions', () => expect(sessionAt([], 9)).toBeUndefined());
});
