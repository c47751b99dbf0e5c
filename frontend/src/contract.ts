// Page addresses of each kind of window and the project icon address.

export type WindowKind = 'main' | 'session' | 'db' | 'chat';

export interface WindowQuery {
  win: WindowKind;
  wn?: string; // window name (session and database windows)
  dir?: string; // session: folder for a new tab
  sid?: string; // session: the tab to show
  cid?: string; // database: saved connection
  file?: string; // database: SQLite file
}

// What the page shows, from its query values.
export function windowQuery(search: string): WindowQuery {
  const q = new URLSearchParams(search);
  const win = q.get('win');
  const pick = (k: string) => q.get(k) ?? undefined;
  switch (win) {
    case 'session':
      return { win, wn: pick('wn'), dir: pick('dir'), sid: pick('sid') };
    case 'db':
      return { win, wn: pick('wn'), cid: pick('cid'), file: pick('file') };
    case 'chat':
      return { win };
    default:
      return { win: 'main' };
  }
}

// Query escaping as the back end writes it (blanks as '+').
const esc = (s: string) => encodeURIComponent(s).replace(/%20/g, '+');

export function sessionWindowURL(name: string, dir?: string, sid?: string): string {
  let u = '/?win=session&wn=' + esc(name);
  if (dir) u += '&dir=' + esc(dir);
  if (sid) u += '&sid=' + esc(sid);
  return u;
}

export function dbWindowURL(name: string, target: { cid?: string; file?: string }): string {
  let u = '/?win=db&wn=' + esc(name);
  if (target.cid) u += '&cid=' + esc(target.cid);
  else if (target.file) u += '&file=' + esc(target.file);
  return u;
}

export const chatWindowURL = '/?win=chat';

// "/vesk-icon/<file>?v=<stamp>": the stamp is the icon's modification time in nanoseconds, base 36.
export function iconURL(file: string, mtimeNanos: bigint): string {
  return '/vesk-icon/' + encodeURIComponent(file) + '?v=' + mtimeNanos.toString(36);
}
