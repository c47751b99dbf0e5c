// Reads the entries of a gzip-compressed tar archive (ustar, with pax and GNU long names).
import zlib from 'node:zlib';

const TYPES = { '0': 'file', '\0': 'file', '1': 'hardlink', '2': 'symlink', '3': 'char', '4': 'block', '5': 'dir', '6': 'fifo' };

const str = (buf, from, len) => {
  const s = buf.subarray(from, from + len);
  const nul = s.indexOf(0);
  return s.subarray(0, nul < 0 ? s.length : nul).toString('utf8');
};
const octal = (buf, from, len) => parseInt(str(buf, from, len).trim() || '0', 8);

function paxRecords(text) {
  const out = {};
  let i = 0;
  while (i < text.length) {
    const sp = text.indexOf(' ', i);
    if (sp < 0) break;
    const len = Number(text.slice(i, sp));
    if (!len) break;
    const rec = text.slice(sp + 1, i + len - 1);
    const eq = rec.indexOf('=');
    if (eq > 0) out[rec.slice(0, eq)] = rec.slice(eq + 1);
    i += len;
  }
  return out;
}

// [{name, type, size, mode, linkname, data}]; throws on an archive that does not read.
export function readTarGz(bytes) {
  const tar = zlib.gunzipSync(bytes);
  const entries = [];
  let pax = {};
  let longName = null;
  let longLink = null;
  for (let off = 0; off + 512 <= tar.length; ) {
    const h = tar.subarray(off, off + 512);
    if (h.every((b) => b === 0)) break;
    const size = octal(h, 124, 12);
    const flag = String.fromCharCode(h[156]);
    const data = tar.subarray(off + 512, off + 512 + size);
    off += 512 + Math.ceil(size / 512) * 512;
    if (flag === 'x') { pax = paxRecords(data.toString('utf8')); continue; }
    if (flag === 'g') continue;
    if (flag === 'L') { longName = str(data, 0, data.length); continue; }
    if (flag === 'K') { longLink = str(data, 0, data.length); continue; }
    const prefix = str(h, 257, 6).startsWith('ustar') ? str(h, 345, 155) : '';
    let name = str(h, 0, 100);
    if (prefix) name = `${prefix}/${name}`;
    entries.push({
      name: pax.path ?? longName ?? name,
      type: TYPES[flag] ?? `type-${flag}`,
      size,
      mode: octal(h, 100, 8),
      linkname: pax.linkpath ?? longLink ?? str(h, 157, 100),
      data: flag === '0' || flag === '\0' ? Buffer.from(data) : null,
    });
    pax = {};
    longName = null;
    longLink = null;
  }
  return entries;
}
