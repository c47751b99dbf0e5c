// The page's own preferences in the web view's local storage (per machine; never sent to the back
// end). Every key lives here with its default and bounds; readers always get a usable value.

const store = (): Storage | null => {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
};

function raw(key: string): string | null {
  return store()?.getItem(key) ?? null;
}

// Other parts of the page (the terminal view) follow changes through this window event.
export const prefEvent = 'vesk-pref';

function write(key: string, value: string | null): void {
  const s = store();
  if (!s) return;
  try {
    if (value === null) s.removeItem(key);
    else s.setItem(key, value);
  } catch {
    return; // a full or disabled storage keeps the old value
  }
  window.dispatchEvent(new CustomEvent(prefEvent, { detail: key }));
}

interface NumberPref {
  key: string;
  def: number;
  min: number;
  max: number;
  whole?: boolean;
}

export const numberPrefs = {
  sideWidth: { key: 'vesk-side-w', def: 272, min: 220, max: 420, whole: true },
  pageWidth: { key: 'vesk-page-width', def: 0.44, min: 0.3, max: 0.62 },
  termFont: { key: 'vesk-term-font', def: 13, min: 9, max: 20, whole: true },
  editorFont: { key: 'vesk-editor-fs', def: 15, min: 12, max: 20, whole: true },
  dbPageSize: { key: 'vesk-db-pagesize', def: 200, min: 10, max: 1000, whole: true },
  termFontWeight: { key: 'vesk-term-font-weight', def: 400, min: 100, max: 900, whole: true },
  termLineHeight: { key: 'vesk-term-line-height', def: 1, min: 1, max: 2 },
  termMinContrast: { key: 'vesk-term-min-contrast', def: 1, min: 1, max: 21 },
  projectCount: { key: 'vesk-project-count', def: 0, min: 0, max: Number.MAX_SAFE_INTEGER, whole: true },
} satisfies Record<string, NumberPref>;

export type NumberPrefName = keyof typeof numberPrefs;

export function clampNumber(name: NumberPrefName, v: number): number {
  const p: NumberPref = numberPrefs[name];
  if (!Number.isFinite(v)) return p.def;
  const n = p.whole ? Math.round(v) : v;
  return Math.min(p.max, Math.max(p.min, n));
}

// The stored number within its bounds; `get` reads a key (local storage unless given).
export function getNumber(name: NumberPrefName, get: (key: string) => string | null = raw): number {
  const s = get(numberPrefs[name].key);
  if (s === null || s.trim() === '') return numberPrefs[name].def;
  return clampNumber(name, Number(s));
}

// Stores the value within its bounds and answers what was stored.
export function setNumber(name: NumberPrefName, v: number): number {
  const n = clampNumber(name, v);
  write(numberPrefs[name].key, String(n));
  return n;
}

// Switches that are on unless the key holds "0", and the one that is on only while it holds "1".
export const flagPrefs = {
  sideCollapsed: { key: 'vesk-side-collapsed', on: '1' },
  pasteAsk: { key: 'vesk-paste-ask', off: '0' },
  worktreeCopyEnv: { key: 'vesk-wt-copyenv', off: '0' },
  animations: { key: 'vesk-animations', off: '0' },
} as const;

export type FlagPrefName = keyof typeof flagPrefs;

export function getFlag(name: FlagPrefName): boolean {
  const p = flagPrefs[name];
  const v = raw(p.key);
  return 'on' in p ? v === p.on : v !== p.off;
}

export function setFlag(name: FlagPrefName, value: boolean): void {
  const p = flagPrefs[name];
  if ('on' in p) write(p.key, value ? p.on : null);
  else write(p.key, value ? '1' : p.off);
}

export type SideMode = 'projects' | 'sessions';

export function getSideMode(): SideMode {
  return raw('vesk-side-mode') === 'sessions' ? 'sessions' : 'projects';
}

export function setSideMode(m: SideMode): void {
  write('vesk-side-mode', m);
}

export const textPrefs = {
  termFontFamily: { key: 'vesk-term-font-family', def: '' },
  termAltWheel: { key: 'vesk-term-alt-wheel', def: 'arrows' },
  accountEmail: { key: 'vesk-account-email', def: '' },
} as const;

export type TextPrefName = keyof typeof textPrefs;

export function getText(name: TextPrefName): string {
  return raw(textPrefs[name].key) ?? textPrefs[name].def;
}

export function setText(name: TextPrefName, v: string): void {
  write(textPrefs[name].key, v === '' ? null : v);
}

// The signed-in account's e-mail follows the cloud status: kept while signed in, cleared on
// sign-out (a lost session included). A status that could not be read changes nothing.
export function keepAccountEmail(status: { signedIn: boolean; email: string } | null): void {
  if (!status) return;
  const email = status.signedIn ? status.email : '';
  if (getText('accountEmail') !== email) setText('accountEmail', email);
}

// Themes: the mode and the picks; an id that no longer exists falls back to its key's default.
export type ThemeMode = 'auto' | 'single';

export const themeDefaults = { theme: 'vesk-crisp', dark: 'signal', light: 'vesk-crisp' } as const;

const themeKeys = { theme: 'vesk-theme', dark: 'vesk-theme-dark', light: 'vesk-theme-light' } as const;

export function getThemeMode(): ThemeMode {
  return raw('vesk-theme-mode') === 'auto' ? 'auto' : 'single';
}

export function setThemeMode(m: ThemeMode): void {
  write('vesk-theme-mode', m);
}

export function getThemePick(which: keyof typeof themeKeys, known: (id: string) => boolean): string {
  const v = raw(themeKeys[which]);
  return v !== null && known(v) ? v : themeDefaults[which];
}

export function setThemePick(which: keyof typeof themeKeys, id: string): void {
  write(themeKeys[which], id);
}

// Keys that change how every window looks: another window that stores one is followed (a null
// key is the whole storage cleared).
const lookKeys = new Set(['vesk-theme-mode', ...Object.values(themeKeys), flagPrefs.animations.key, numberPrefs.editorFont.key]);

export function isLookKey(key: string | null): boolean {
  return key === null || lookKeys.has(key);
}

// JSON-valued keys: a value of the wrong shape reads as the default.
function readJSON<T>(key: string, valid: (v: unknown) => v is T, def: T): T {
  const s = raw(key);
  if (s === null) return def;
  try {
    const v: unknown = JSON.parse(s);
    return valid(v) ? v : def;
  } catch {
    return def;
  }
}

const isStringList = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === 'string');
const isStringMap = (v: unknown): v is Record<string, string> =>
  !!v && typeof v === 'object' && !Array.isArray(v) && Object.values(v).every((x) => typeof x === 'string');

export const mapPrefs = {
  tabNames: 'vesk-tab-names',
  tabColors: 'vesk-tab-colors',
  tabGroups: 'vesk-tab-groups',
  lastNote: 'vesk-last-note',
  stickyOwners: 'vesk-sticky-owners',
  chatErrors: 'vesk-chat-errors', // the failure of each chat's last turn, until its next turn
} as const;

export type MapPrefName = keyof typeof mapPrefs;

export function getMap(name: MapPrefName): Record<string, string> {
  return readJSON(mapPrefs[name], isStringMap, {});
}

export function setMap(name: MapPrefName, m: Record<string, string>): void {
  write(mapPrefs[name], Object.keys(m).length ? JSON.stringify(m) : null);
}

// Changes one entry of a map preference; an empty value removes it.
export function setMapEntry(name: MapPrefName, id: string, value: string): Record<string, string> {
  const m = { ...getMap(name) };
  if (value === '') delete m[id];
  else m[id] = value;
  setMap(name, m);
  return m;
}

export function getTreeOpen(): string[] {
  return readJSON('vesk-tree-open', isStringList, []);
}

export function setTreeOpen(ids: string[]): void {
  write('vesk-tree-open', JSON.stringify(ids));
}

// The user's order of a list ("sessions", or "ctx-" and a project id).
export function getOrder(list: string): string[] {
  return readJSON('vesk-order-' + list, isStringList, []);
}

export function setOrder(list: string, ids: string[]): void {
  write('vesk-order-' + list, JSON.stringify(ids));
}

// Items in the stored order; items the order does not know follow in their own order.
export function applyOrder<T>(items: T[], idOf: (t: T) => string, order: string[]): T[] {
  const rank = new Map(order.map((id, i) => [id, i]));
  const known = items.filter((t) => rank.has(idOf(t))).sort((a, b) => rank.get(idOf(a))! - rank.get(idOf(b))!);
  return [...known, ...items.filter((t) => !rank.has(idOf(t)))];
}

// Width of the secret side panel: no default, any positive width.
export function getSecretsSideWidth(): number | null {
  const n = Number(raw('vesk-secrets-side-w'));
  return Number.isFinite(n) && n > 0 ? n : null;
}

export function setSecretsSideWidth(px: number): void {
  write('vesk-secrets-side-w', String(Math.round(px)));
}

// Keys of the database window, per saved connection.
export const dbPrefKeys = {
  pageSize: 'vesk-db-pagesize',
  tabs: 'vesk-db-tabs-',
  history: 'vesk-db-history-',
  columnWidths: 'vesk-db-colw-',
  pretty: 'vesk-db-pretty-',
} as const;

// A database window's keys per connection ("vesk-db-tabs-" and the connection's id or file
// window's name): its open tabs, query history, column widths and JSON pretty-printing.
export type DBPrefKind = 'tabs' | 'history' | 'colw' | 'pretty';

export function getDBPref<T>(kind: DBPrefKind, conn: string, valid: (v: unknown) => v is T, def: T): T {
  return readJSON(`vesk-db-${kind}-${conn}`, valid, def);
}

export function setDBPref(kind: DBPrefKind, conn: string, value: unknown): void {
  write(`vesk-db-${kind}-${conn}`, value === null ? null : JSON.stringify(value));
}
