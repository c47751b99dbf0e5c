// Built-in themes, the theme mode and the colours the page and its terminals take from a theme.
import { themeTokens, applyTokens } from './kit/tokens';
import { getThemeMode, getThemePick } from './prefs';

export type Appearance = 'light' | 'dark';

export interface TerminalPalette {
  background: string;
  foreground: string;
  ansi: string[]; // 16 colours: black, red, green, yellow, blue, magenta, cyan, white, then bright
}

export interface Theme {
  id: string;
  name: string;
  appearance: Appearance;
  accent: string;
  background: string; // the page
  surface: string; // side column, headers
  text: string;
  muted: string;
  border: string;
  terminal: TerminalPalette;
}

const ansi = (s: string) => s.trim().split(/\s+/).map((c) => '#' + c);

function theme(
  id: string,
  name: string,
  appearance: Appearance,
  accent: string,
  [background, surface, text, muted, border]: string[],
  term: string,
): Theme {
  return {
    id,
    name,
    appearance,
    accent,
    background,
    surface,
    text,
    muted,
    border,
    terminal: { background, foreground: text, ansi: ansi(term) },
  };
}

const lightAnsi = '24292f cf222e 116329 4d2d00 0969da 8250df 1b7c83 6e7781 57606a a40e26 1a7f37 633c01 218bff a475f9 3192aa 8c959f';
const darkAnsi = '484f58 ff7b72 3fb950 d29922 58a6ff bc8cff 39c5cf b1bac4 6e7681 ffa198 56d364 e3b341 79c0ff d2a8ff 56d4dd ffffff';

export const builtinThemes: Theme[] = [
  theme('vesk-crisp', 'Vesk Crisp', 'light', '#2f7d4f', ['#f7f8fa', '#f3f8ec', '#1f2328', '#6a737d', '#e1e4e8'], lightAnsi),
  theme('vesk', 'Vesk', 'dark', '#5fbf7f', ['#16191d', '#1d2126', '#e6e8eb', '#8b949e', '#2c3239'], darkAnsi),
  theme('vesk-light', 'Vesk Light', 'light', '#3a8a5c', ['#ffffff', '#f5f7f4', '#1f2328', '#6a737d', '#e4e7eb'], lightAnsi),
  theme('signal', 'Signal', 'dark', '#f5a524', ['#101214', '#181b1f', '#e8e6e3', '#8d8a85', '#2a2d31'], darkAnsi),
  theme('signal-light', 'Signal Light', 'light', '#c77700', ['#fbfaf8', '#f3f1ec', '#22201c', '#77736b', '#e3dfd6'], lightAnsi),
  theme('deep-water', 'Deep Water', 'dark', '#4fb3d9', ['#0d1b2a', '#13253a', '#d8e6f3', '#7f95ab', '#22374f'],
    '1b2b3c e06c75 7fc8a9 e5c07b 4fb3d9 b48ead 56c1c6 c8d6e5 4a6076 f0848c 98d8bd f0d08f 74c6e6 c9a3c4 7fd3d7 ffffff'),
  theme('cream', 'Cream', 'light', '#b0622f', ['#fbf6ec', '#f4ecdc', '#3b3228', '#85796a', '#e6dac4'],
    '3b3228 b5452f 5f7f3a 9a6a12 3d6a94 8a4f82 3a7f7a d9cdb8 85796a c8593f 74964c b07f22 5183ad a064a0 4e958f fbf6ec'),
  theme('grove-dark', 'Grove Dark', 'dark', '#8cc265', ['#141a14', '#1b231b', '#dfe8d8', '#8a9a84', '#2b352a'],
    '232b22 e26d5a 8cc265 e0b55c 6fa8c9 b98fc2 6cc0a8 c8d3c2 55634f f08a78 a5d884 ecc97d 8cbfdc cda7d4 88d3bc f2f7ef'),
  theme('contrast-pop', 'Contrast Pop', 'dark', '#ff3ea5', ['#000000', '#0c0c0c', '#ffffff', '#b3b3b3', '#333333'],
    '000000 ff3b3b 00f07a ffe600 3d8bff ff3ea5 00e5ff e6e6e6 808080 ff6e6e 5cffab fff266 75acff ff7ac1 66efff ffffff'),
  theme('monochrome-chic', 'Monochrome Chic', 'light', '#111111', ['#fafafa', '#f0f0f0', '#111111', '#6b6b6b', '#dddddd'],
    '111111 444444 555555 666666 333333 4a4a4a 5a5a5a bbbbbb 777777 555555 666666 777777 444444 5c5c5c 6c6c6c fafafa'),
  theme('dracula', 'Dracula', 'dark', '#bd93f9', ['#282a36', '#21222c', '#f8f8f2', '#6272a4', '#44475a'],
    '21222c ff5555 50fa7b f1fa8c bd93f9 ff79c6 8be9fd f8f8f2 6272a4 ff6e6e 69ff94 ffffa5 d6acff ff92df a4ffff ffffff'),
  theme('nord', 'Nord', 'dark', '#88c0d0', ['#2e3440', '#3b4252', '#eceff4', '#7b88a1', '#434c5e'],
    '3b4252 bf616a a3be8c ebcb8b 81a1c1 b48ead 88c0d0 e5e9f0 4c566a bf616a a3be8c ebcb8b 81a1c1 b48ead 8fbcbb eceff4'),
  theme('tokyo-night', 'Tokyo Night', 'dark', '#7aa2f7', ['#1a1b26', '#16161e', '#c0caf5', '#565f89', '#292e42'],
    '15161e f7768e 9ece6a e0af68 7aa2f7 bb9af7 7dcfff a9b1d6 414868 f7768e 9ece6a e0af68 7aa2f7 bb9af7 7dcfff c0caf5'),
  theme('catppuccin-mocha', 'Catppuccin Mocha', 'dark', '#cba6f7', ['#1e1e2e', '#181825', '#cdd6f4', '#7f849c', '#313244'],
    '45475a f38ba8 a6e3a1 f9e2af 89b4fa f5c2e7 94e2d5 bac2de 585b70 f38ba8 a6e3a1 f9e2af 89b4fa f5c2e7 94e2d5 a6adc8'),
  theme('catppuccin-latte', 'Catppuccin Latte', 'light', '#8839ef', ['#eff1f5', '#e6e9ef', '#4c4f69', '#8c8fa1', '#ccd0da'],
    '5c5f77 d20f39 40a02b df8e1d 1e66f5 ea76cb 179299 acb0be 6c6f85 d20f39 40a02b df8e1d 1e66f5 ea76cb 179299 bcc0cc'),
  theme('one-dark', 'One Dark', 'dark', '#61afef', ['#282c34', '#21252b', '#abb2bf', '#5c6370', '#3e4451'],
    '282c34 e06c75 98c379 e5c07b 61afef c678dd 56b6c2 abb2bf 5c6370 e06c75 98c379 e5c07b 61afef c678dd 56b6c2 ffffff'),
  theme('one-light', 'One Light', 'light', '#4078f2', ['#fafafa', '#f0f0f0', '#383a42', '#a0a1a7', '#e5e5e6'],
    '383a42 e45649 50a14f c18401 4078f2 a626a4 0184bc a0a1a7 696c77 e45649 50a14f c18401 4078f2 a626a4 0184bc fafafa'),
  theme('gruvbox-dark', 'Gruvbox Dark', 'dark', '#fabd2f', ['#282828', '#1d2021', '#ebdbb2', '#928374', '#3c3836'],
    '282828 cc241d 98971a d79921 458588 b16286 689d6a a89984 928374 fb4934 b8bb26 fabd2f 83a598 d3869b 8ec07c ebdbb2'),
  theme('solarized-dark', 'Solarized Dark', 'dark', '#268bd2', ['#002b36', '#073642', '#93a1a1', '#657b83', '#0a4552'],
    '073642 dc322f 859900 b58900 268bd2 d33682 2aa198 eee8d5 002b36 cb4b16 586e75 657b83 839496 6c71c4 93a1a1 fdf6e3'),
  theme('solarized-light', 'Solarized Light', 'light', '#268bd2', ['#fdf6e3', '#eee8d5', '#586e75', '#93a1a1', '#e4ddc8'],
    '073642 dc322f 859900 b58900 268bd2 d33682 2aa198 eee8d5 002b36 cb4b16 586e75 657b83 839496 6c71c4 93a1a1 fdf6e3'),
  theme('monokai', 'Monokai', 'dark', '#a6e22e', ['#272822', '#1e1f1c', '#f8f8f2', '#75715e', '#3e3d32'],
    '272822 f92672 a6e22e f4bf75 66d9ef ae81ff a1efe4 f8f8f2 75715e f92672 a6e22e f4bf75 66d9ef ae81ff a1efe4 f9f8f5'),
  theme('rose-pine', 'Rosé Pine', 'dark', '#c4a7e7', ['#191724', '#1f1d2e', '#e0def4', '#6e6a86', '#26233a'],
    '26233a eb6f92 31748f f6c177 9ccfd8 c4a7e7 ebbcba e0def4 6e6a86 eb6f92 31748f f6c177 9ccfd8 c4a7e7 ebbcba e0def4'),
  theme('rose-pine-dawn', 'Rosé Pine Dawn', 'light', '#907aa9', ['#faf4ed', '#fffaf3', '#575279', '#9893a5', '#f2e9e1'],
    'f2e9e1 b4637a 286983 ea9d34 56949f 907aa9 d7827e 575279 9893a5 b4637a 286983 ea9d34 56949f 907aa9 d7827e 575279'),
];

const byId = new Map(builtinThemes.map((t) => [t.id, t]));

// The user's custom themes (customThemes.ts loads them from the back end).
let custom: Theme[] = [];

export function setCustomThemes(themes: Theme[]): void {
  custom = themes;
}

export function customThemes(): Theme[] {
  return custom;
}

export function findTheme(id: string, extra: Theme[] = custom): Theme | undefined {
  return byId.get(id) ?? extra.find((t) => t.id === id);
}

// The theme to show now: the single pick, or in auto mode the pick for the system's appearance.
export function currentTheme(systemDark: boolean, extra: Theme[] = custom): Theme {
  const known = (id: string) => !!findTheme(id, extra);
  const id =
    getThemeMode() === 'auto' ? getThemePick(systemDark ? 'dark' : 'light', known) : getThemePick('theme', known);
  return findTheme(id, extra)!;
}

export function systemPrefersDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches;
}

// Puts the theme's tokens (every colour of the page and its terminals) and its colour scheme on
// the document.
export function applyTheme(t: Theme, root: HTMLElement = document.documentElement): void {
  applyTokens(t, root);
  root.dataset.appearance = t.appearance;
  root.dataset.theme = t.id;
}

const ansiNames = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white'];

// A theme's terminal colours as the terminal emulator names them, with the cursor and selection
// of its tokens.
export function terminalColors(t: Theme): Record<string, string> {
  const tok = themeTokens(t);
  const out: Record<string, string> = {
    background: t.terminal.background,
    foreground: t.terminal.foreground,
    cursor: tok['term-cursor'],
    cursorAccent: t.terminal.background,
    selectionBackground: tok['term-selection'],
  };
  t.terminal.ansi.forEach((c, i) => {
    const name = ansiNames[i % 8];
    out[i < 8 ? name : 'bright' + name[0].toUpperCase() + name.slice(1)] = c;
  });
  return out;
}
