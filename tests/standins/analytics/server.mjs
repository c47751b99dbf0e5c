// A stand-in for the maker's analytics and feedback service. Prints {"port": N} once it listens.
// Every request to /api/... is recorded; the test side:
//   GET  /_requests          the recorded requests [{method, path, headers, body}]
//   POST /_script            {path, status, body}: the next reply on that path (queued, in order)
//   POST /_reset             forgets requests and scripts
// Unscripted replies: track 200 {}, usage and feedback 200 with a quota of 5 a day.
import http from 'node:http';

let requests = [];
let scripts = {};
let used = 0;
const cap = 5;

function quota() {
  return { used, remaining: Math.max(0, cap - used), cap, resets_at: '2030-01-02T00:00:00Z' };
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const text = Buffer.concat(chunks).toString();
    const send = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(typeof body === 'string' ? body : JSON.stringify(body));
    };
    const path = req.url.split('?')[0];
    if (path === '/_requests') return send(200, requests);
    if (path === '/_reset') {
      requests = [];
      scripts = {};
      used = 0;
      return send(200, {});
    }
    if (path === '/_script') {
      const s = JSON.parse(text);
      (scripts[s.path] ??= []).push(s);
      return send(200, {});
    }
    let body = null;
    try { body = JSON.parse(text); } catch { body = text; }
    requests.push({ method: req.method, path, headers: req.headers, body });
    const scripted = scripts[path]?.shift();
    if (scripted) return send(scripted.status, scripted.body ?? '');
    switch (path) {
      case '/api/v1/analytics/track': return send(200, {});
      case '/api/v1/feedback/usage': return send(200, quota());
      case '/api/v1/feedback':
        if (used >= cap) return send(429, { error: 'You have sent 5 messages today. Try again tomorrow.' });
        used++;
        return send(200, quota());
      default: return send(404, { error: 'not found' });
    }
  });
});
server.listen(Number(process.env.PORT || 0), '127.0.0.1', () => console.log(JSON.stringify({ port: server.address().port })));
process.on('SIGTERM', () => process.exit(0));
