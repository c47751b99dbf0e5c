// Colour arithmetic for the theme tokens: parsing, mixing and WCAG contrast.

export type RGB = [number, number, number];

export function parseHex(c: string): RGB {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/i.exec(c.trim());
  if (!m) return [0, 0, 0];
  let h = m[1];
  if (h.length === 3) h = [...h].map((x) => x + x).join('');
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)) as RGB;
}

export function toHex([r, g, b]: RGB): string {
  return '#' + [r, g, b].map((v) => Math.round(Math.min(255, Math.max(0, v))).toString(16).padStart(2, '0')).join('');
}

// a moved towards b by t (0 … 1).
export function mix(a: string, b: string, t: number): string {
  const x = parseHex(a);
  const y = parseHex(b);
  return toHex([0, 1, 2].map((i) => x[i] + (y[i] - x[i]) * t) as RGB);
}

export function withAlpha(c: string, alpha: number): string {
  return toHex(parseHex(c)) + Math.round(alpha * 255).toString(16).padStart(2, '0');
}

export function luminance(c: string): number {
  const lin = parseHex(c).map((v) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
}

export function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

export function isLight(c: string): boolean {
  return luminance(c) > 0.4;
}

// The colour nearest to fg (mixed towards black or white, whichever the backgrounds allow) that
// reaches the ratio against every background.
export function ensureContrast(fg: string, backgrounds: string[], ratio: number): string {
  const worst = (c: string) => Math.min(...backgrounds.map((b) => contrast(c, b)));
  if (worst(fg) >= ratio) return toHex(parseHex(fg));
  const target = isLight(backgrounds[0]) ? '#000000' : '#ffffff';
  for (let t = 0.05; t < 1; t += 0.05) {
    const c = mix(fg, target, t);
    if (worst(c) >= ratio) return c;
  }
  return target;
}

// Black or white, whichever reads better on the colour.
export function readableOn(bg: string): string {
  return contrast('#000000', bg) >= contrast('#ffffff', bg) ? '#000000' : '#ffffff';
}
