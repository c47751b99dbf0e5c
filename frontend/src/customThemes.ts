// Custom themes: the back end keeps each as {id, name, data}; data is the JSON of a theme's
// colours as hex. An imported theme file becomes one of them. A colour is used only when the web
// view accepts it as a CSS colour; anything else falls back to a colour of the base theme.
import { errorText, ops, type CustomTheme, type ImportedTheme } from './api';
import { mix } from './kit/color';
import { builtinThemes, setCustomThemes, type Appearance, type Theme } from './themes';

interface ThemeData {
  appearance: Appearance;
  accent: string;
  background: string;
  surface: string;
  text: string;
  muted: string;
  border: string;
  ansi: string[];
}

const ansiNames = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white'];
const HEX = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i;

let canvas: CanvasRenderingContext2D | null | undefined;

// A CSS colour as #rrggbb (its alpha dropped); null when the web view does not take it as a colour.
export function hexColour(c: unknown): string | null {
  if (typeof c !== 'string' || c.trim() === '' || c.length > 200) return null;
  const text = c.trim();
  const supported = typeof CSS !== 'undefined' && typeof CSS.supports === 'function' ? CSS.supports('color', text) : HEX.test(text);
  if (!supported) return null;
  if (HEX.test(text)) return text.length === 4 ? '#' + [...text.slice(1)].map((x) => x + x).join('').toLowerCase() : text.toLowerCase();
  if (canvas === undefined) canvas = document.createElement('canvas').getContext('2d');
  if (!canvas) return null;
  canvas.fillStyle = '#000000';
  canvas.fillStyle = text;
  const v = String(canvas.fillStyle);
  if (HEX.test(v)) return v.toLowerCase();
  const m = /^rgba?\((\d+),\s*(\d+),\s*(\d+)/.exec(v);
  return m ? '#' + m.slice(1, 4).map((n) => Number(n).toString(16).padStart(2, '0')).join('') : null;
}

function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((i) => {
    const v = parseInt(hex.slice(i, i + 2), 16) / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function baseOf(appearance: Appearance): Theme {
  return builtinThemes.find((b) => b.id === (appearance === 'light' ? 'vesk-crisp' : 'vesk'))!;
}

// The stored data of an imported theme file; null without a usable background and foreground.
export function dataFromImport(t: ImportedTheme): ThemeData | null {
  const background = hexColour(t.background);
  const text = hexColour(t.foreground);
  if (!background || !text) return null;
  const appearance: Appearance = luminance(background) > 0.4 ? 'light' : 'dark';
  const base = baseOf(appearance);
  const named = [...ansiNames.map((n) => t.normal?.[n]), ...ansiNames.map((n) => t.bright?.[n])];
  return {
    appearance,
    accent: hexColour(t.accent) ?? base.accent,
    background,
    surface: mix(background, text, 0.05),
    text,
    muted: mix(text, background, 0.4),
    border: mix(background, text, 0.15),
    ansi: named.map((c, i) => hexColour(c) ?? base.terminal.ansi[i]),
  };
}

// The page's theme of a stored custom theme; null when its data is not ours or lacks colours.
export function themeFromCustom(c: CustomTheme): Theme | null {
  let d: Partial<ThemeData>;
  try {
    d = JSON.parse(c.data) as Partial<ThemeData>;
  } catch {
    return null;
  }
  if (!d || typeof d !== 'object') return null;
  const background = hexColour(d.background);
  const text = hexColour(d.text);
  if (!background || !text) return null;
  const appearance: Appearance = d.appearance === 'light' ? 'light' : 'dark';
  const base = baseOf(appearance);
  const pick = (v: unknown, fallback: string) => hexColour(v) ?? fallback;
  const ansi = Array.from({ length: 16 }, (_, i) => pick(Array.isArray(d.ansi) ? d.ansi[i] : undefined, base.terminal.ansi[i]));
  return {
    id: c.id,
    name: c.name,
    appearance,
    accent: pick(d.accent, base.accent),
    background,
    surface: pick(d.surface, base.surface),
    text,
    muted: pick(d.muted, base.muted),
    border: pick(d.border, base.border),
    terminal: { background, foreground: text, ansi },
  };
}

// Reads the stored custom themes and makes them known to the theme pickers; themes whose data
// cannot be used are left out. Errors reach `onError`.
export async function loadCustomThemes(onError?: (text: string) => void): Promise<Theme[]> {
  if (!ops.ListCustomThemes) return [];
  try {
    const list = (await ops.ListCustomThemes()) ?? [];
    const themes = list.map(themeFromCustom).filter((t): t is Theme => t !== null);
    setCustomThemes(themes);
    return themes;
  } catch (e) {
    onError?.(errorText(e));
    return [];
  }
}

// Asks for a theme file, stores it as a custom theme and answers it (null when cancelled).
export async function importThemeFile(): Promise<Theme | null> {
  if (!ops.ImportThemeFile || !ops.SaveCustomTheme) throw new Error('custom themes are not available in this build');
  const imported = await ops.ImportThemeFile();
  if (!imported) return null;
  const data = dataFromImport(imported);
  if (!data) throw new Error('the theme file has no background or foreground colour this window can show');
  const saved = await ops.SaveCustomTheme({ id: '', name: imported.name, data: JSON.stringify(data) });
  await loadCustomThemes();
  return themeFromCustom(saved);
}

export async function deleteCustomTheme(id: string): Promise<void> {
  if (!ops.DeleteCustomTheme) throw new Error('custom themes are not available in this build');
  await ops.DeleteCustomTheme(id);
  await loadCustomThemes();
}
