// The theme tokens: every colour the page and its terminals use, as CSS variables derived from a
// theme's few colours. Text tokens are nudged until they read (4.5:1) on every surface they sit
// on, so a theme only picks the mood and never makes a label unreadable.
import { contrast, ensureContrast, mix, readableOn, withAlpha } from './color';

// What a theme gives (built-in or the user's own): its appearance and base colours.
export interface ThemeColors {
  appearance: 'light' | 'dark';
  accent: string;
  background: string;
  surface: string;
  text: string;
  muted: string;
  border: string;
  terminal: { background: string; foreground: string; ansi: string[] };
}

export const TEXT_RATIO = 4.5;
export const UI_RATIO = 3;

// The variables without their "--" (bg, surface, …); `color-scheme` is set beside them.
export function themeTokens(t: ThemeColors): Record<string, string> {
  const light = t.appearance === 'light';
  const bg = t.background;
  const surface = t.surface;
  const raised = light ? mix(bg, '#ffffff', 0.6) : mix(bg, t.text, 0.05);
  const hover = mix(surface, t.text, 0.07);
  const selected = mix(surface, t.text, 0.13);
  const grounds = [bg, surface, raised, hover, selected];
  const text = ensureContrast(t.text, grounds, 7);

  // The accent as a fill (buttons, badges) with its own text colour, and as text (links).
  let accentFill = t.accent;
  let onAccent = readableOn(accentFill);
  if (contrast(onAccent, accentFill) < TEXT_RATIO) {
    accentFill = ensureContrast(accentFill, [onAccent], TEXT_RATIO);
    onAccent = readableOn(accentFill);
  }
  const accentSoft = mix(bg, t.accent, light ? 0.12 : 0.18);
  const accentText = ensureContrast(t.accent, [...grounds, accentSoft], TEXT_RATIO);

  const tone = (c: string) => {
    const soft = mix(bg, c, light ? 0.12 : 0.18);
    return { text: ensureContrast(c, [...grounds, soft], TEXT_RATIO), soft };
  };
  const [red, green, yellow, blue] = [1, 2, 3, 4].map((i) => t.terminal.ansi[i] ?? t.accent);
  const danger = tone(red);
  const success = tone(green);
  const warning = tone(yellow);
  const info = tone(blue);
  let dangerFill = red;
  if (contrast(readableOn(dangerFill), dangerFill) < TEXT_RATIO) dangerFill = ensureContrast(red, ['#ffffff'], TEXT_RATIO);

  const term = t.terminal;
  const cursor = contrast(t.accent, term.background) >= UI_RATIO ? t.accent : ensureContrast(term.foreground, [term.background], UI_RATIO);
  const chipBg = mix(term.background, term.foreground, light ? 0.09 : 0.14);

  return {
    bg,
    surface,
    raised,
    text,
    muted: ensureContrast(t.muted, grounds, TEXT_RATIO),
    border: t.border,
    'field-border': ensureContrast(mix(t.border, t.text, 0.25), [bg, raised], UI_RATIO),
    'field-bg': light ? mix(bg, '#ffffff', 0.7) : mix(bg, '#000000', 0.15),
    hover,
    selected,
    accent: t.accent,
    'accent-fill': accentFill,
    'on-accent': onAccent,
    'accent-text': accentText,
    'focus-ring': ensureContrast(t.accent, [bg, surface], UI_RATIO),
    danger: danger.text,
    'danger-soft': danger.soft,
    'danger-fill': dangerFill,
    'on-danger': readableOn(dangerFill),
    success: success.text,
    'success-soft': success.soft,
    warning: warning.text,
    'warning-soft': warning.soft,
    info: info.text,
    'info-soft': info.soft,
    'accent-soft': accentSoft,
    overlay: light ? 'rgba(20, 24, 28, 0.38)' : 'rgba(0, 0, 0, 0.55)',
    shadow: light ? '0 8px 28px rgba(15, 20, 25, 0.16)' : '0 8px 28px rgba(0, 0, 0, 0.5)',
    'term-bg': term.background,
    'term-fg': term.foreground,
    'term-cursor': cursor,
    'term-selection': withAlpha(t.accent, light ? 0.28 : 0.35),
    'chip-bg': chipBg,
    'chip-text': ensureContrast(mix(term.foreground, term.background, 0.15), [chipBg], TEXT_RATIO),
    'chip-border': mix(chipBg, term.foreground, 0.15),
  };
}

// Writes a theme's tokens and its colour scheme (native controls, scroll bars) on the document.
export function applyTokens(t: ThemeColors, root: HTMLElement = document.documentElement): void {
  for (const [k, v] of Object.entries(themeTokens(t))) root.style.setProperty('--' + k, v);
  root.style.colorScheme = t.appearance;
}
