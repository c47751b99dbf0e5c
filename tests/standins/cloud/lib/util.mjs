// Small helpers shared by the stand-in's modules.
import crypto from 'node:crypto';

export const newId = () => crypto.randomUUID();
export const randomHex = (bytes) => crypto.randomBytes(bytes).toString('hex');
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// RFC 3339 in UTC with whole seconds, the zone written as Z.
export const iso = (ms) => new Date(Math.floor(ms / 1000) * 1000).toISOString().replace('.000Z', 'Z');

export function parseTime(text) {
  if (typeof text !== 'string' || !text) return NaN;
  return Date.parse(text);
}

const B64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// Whether a text is standard base64 with padding (the wire form of byte strings).
export const isBase64 = (s) => typeof s === 'string' && B64.test(s);

export const lower = (s) => String(s ?? '').trim().toLowerCase();

// A glob over a request path: "*" matches within one segment, "**" across segments.
export function globToRegExp(glob) {
  let re = '';
  for (let i = 0; i < glob.length; i++) {
    const c = glob[i];
    if (c === '*') {
      if (glob[i + 1] === '*') { re += '.*'; i++; } else re += '[^/]*';
    } else if (c === '?') re += '[^/]';
    else re += c.replace(/[.+^${}()|[\]\\]/g, '\\$&');
  }
  return new RegExp('^' + re + '$');
}

// Masks a bearer token for the request log: its first 4 characters, then "…****".
export const maskToken = (t) => (t.length <= 4 ? '****' : t.slice(0, 4) + '…****');
