// A local HTTP and HTTPS server for the network module's tests. Prints one JSON line with its
// ports, then serves:
//   /echo            the request as JSON (method, url, headers, body)
//   /status/<code>   that status with the body "status <code>"
//   /big/<n>         n bytes of "x" with a length
//   /chunked/<n>     n bytes of "y" in chunks, no length
//   /stall           a length of 100000, 10 bytes, then nothing
//   /hang            no reply at all
//   /sse             "data: <i>\n\n" every 20 ms, forever
//   /redirect        302 to /echo
//   /reset           the connection closed without a reply
// The HTTPS port serves /echo with a self-signed certificate (argv[2], argv[3]).
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';

function handle(req, res) {
  const url = new URL(req.url, 'http://localhost');
  const parts = url.pathname.split('/').filter(Boolean);
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString();
    switch (parts[0]) {
      case 'echo':
        res.setHeader('Content-Type', 'application/json');
        res.setHeader('X-Echo', 'yes');
        res.end(JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body, peer: req.socket.remotePort }));
        return;
      case 'status':
        res.statusCode = Number(parts[1]);
        res.end(`status ${parts[1]}`);
        return;
      case 'big':
        res.setHeader('Content-Length', Number(parts[1]));
        res.end(Buffer.alloc(Number(parts[1]), 'x'));
        return;
      case 'chunked': {
        let left = Number(parts[1]);
        const step = () => {
          if (left <= 0) return res.end();
          const n = Math.min(left, 4096);
          left -= n;
          res.write(Buffer.alloc(n, 'y'), step);
        };
        step();
        return;
      }
      case 'stall':
        res.setHeader('Content-Length', 100000);
        res.write('0123456789');
        return;
      case 'hang':
        return;
      case 'sse': {
        res.setHeader('Content-Type', 'text/event-stream');
        let i = 0;
        const timer = setInterval(() => res.write(`data: ${i++}\n\n`), 20);
        res.on('close', () => clearInterval(timer));
        return;
      }
      case 'redirect':
        res.statusCode = 302;
        res.setHeader('Location', '/echo');
        res.end('moved');
        return;
      case 'reset':
        req.socket.destroy();
        return;
      default:
        res.statusCode = 404;
        res.end('not found');
    }
  });
}

const plain = http.createServer(handle);
const secure = https.createServer({ cert: fs.readFileSync(process.argv[2]), key: fs.readFileSync(process.argv[3]) }, handle);
plain.keepAliveTimeout = 30000;
plain.listen(0, '127.0.0.1', () => {
  secure.listen(0, '127.0.0.1', () => {
    console.log(JSON.stringify({ http: plain.address().port, https: secure.address().port }));
  });
});
process.on('SIGTERM', () => process.exit(0));
