// A stand-in for the maker's release storage: the feed and the bundles it links to, signed with
// the test key beside this file (test builds pin test-key.pub). Prints {"port": N} once it listens.
//   GET  /vesk-releases/releases/experimental/releases.json   the feed
//   GET  /bundles/<n>                                          a bundle, served per its mode
//   POST /_release  {version, file, mode, key, sizeBytes, unsigned, notes, date}
//        publishes one release of the file (a tar.gz on disk) as the latest. mode: "good",
//        "tampered" (one byte changed on the way), "missing" (404), "stall" (1000 bytes, then
//        nothing), "nolength" (no Content-Length), "slow" (64 KiB every 30 ms, so that a window
//        shows the progress). key: "test" (default) or "other".
//        sizeBytes: the feed's size_bytes ("actual" by default, or a number).
//   POST /_feed     {status, body}: the feed answers this instead (body as given)
//   GET  /_downloads  how many bundle downloads began
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const testKey = crypto.createPrivateKey(fs.readFileSync(path.join(here, 'test-key.pem')));
const otherKey = crypto.generateKeyPairSync('ed25519').privateKey;

let feed = { status: 200, body: '[]' };
const bundles = [];
let downloads = 0;

function publish(spec, base) {
  const data = fs.readFileSync(spec.file);
  const sha = crypto.createHash('sha256').update(data).digest('hex');
  const message = Buffer.from(`vesk-release\n${spec.version}\nlinux/amd64\n${sha}\n`);
  const signature = crypto.sign(null, message, spec.key === 'other' ? otherKey : testKey).toString('base64');
  bundles.push({ data, mode: spec.mode || 'good' });
  const asset = {
    platform: 'linux', arch: 'amd64', kind: 'installer',
    url: `${base}/bundles/${bundles.length - 1}`,
    size_bytes: spec.sizeBytes === undefined || spec.sizeBytes === 'actual' ? data.length : spec.sizeBytes,
    sha256: spec.shaUpper ? sha.toUpperCase() : sha,
  };
  if (!spec.unsigned) asset.signature = signature;
  const release = { version: spec.version, date: spec.date || '2030-01-01', notes: spec.notes || 'Fixes.', assets: [asset] };
  feed = { status: 200, body: JSON.stringify([release]) };
  return release;
}

function serveBundle(res, b) {
  downloads++;
  switch (b.mode) {
    case 'missing':
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      return res.end('no such bundle');
    case 'tampered': {
      const copy = Buffer.from(b.data);
      copy[copy.length >> 1] ^= 0xff;
      res.writeHead(200, { 'Content-Length': copy.length });
      return res.end(copy);
    }
    case 'stall':
      res.writeHead(200, { 'Content-Length': b.data.length });
      return res.write(b.data.subarray(0, 1000));
    case 'slow': {
      res.writeHead(200, { 'Content-Length': b.data.length });
      let off = 0;
      const timer = setInterval(() => {
        if (off >= b.data.length) {
          clearInterval(timer);
          return res.end();
        }
        res.write(b.data.subarray(off, off + 65536));
        off += 65536;
      }, 30);
      res.on('close', () => clearInterval(timer));
      return;
    }
    case 'nolength':
      res.writeHead(200, { 'Transfer-Encoding': 'chunked' });
      for (let off = 0; off < b.data.length; off += 8192) res.write(b.data.subarray(off, off + 8192));
      return res.end();
    default:
      res.writeHead(200, { 'Content-Length': b.data.length });
      // In pieces, so that progress shows.
      for (let off = 0; off < b.data.length; off += 16384) res.write(b.data.subarray(off, off + 16384));
      return res.end();
  }
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const text = Buffer.concat(chunks).toString();
    const url = req.url.split('?')[0];
    const json = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (url === '/vesk-releases/releases/experimental/releases.json') {
      res.writeHead(feed.status, { 'Content-Type': 'application/json' });
      return res.end(feed.body);
    }
    if (url.startsWith('/bundles/')) {
      const b = bundles[Number(url.slice('/bundles/'.length))];
      if (!b) return json(404, { error: 'no such bundle' });
      return serveBundle(res, b);
    }
    if (url === '/_release') return json(200, publish(JSON.parse(text), `http://127.0.0.1:${server.address().port}`));
    if (url === '/_feed') {
      const f = JSON.parse(text);
      feed = { status: f.status ?? 200, body: typeof f.body === 'string' ? f.body : JSON.stringify(f.body) };
      return json(200, {});
    }
    if (url === '/_downloads') return json(200, { downloads });
    json(404, { error: 'not found' });
  });
});
server.listen(Number(process.env.PORT || 0), '127.0.0.1', () => console.log(JSON.stringify({ port: server.address().port })));
process.on('SIGTERM', () => process.exit(0));
