// A WebSocket server for the client module's tests: plain, or TLS with the given certificate.
//   node ws_server.mjs [cert.pem key.pem]
// Prints {"port":N}, then serves on 127.0.0.1 until it is killed. Every connection is
// greeted with {"authorization": <the header it came with>}; then each text is answered by:
//   "close:<code>"  the server closes with that code
//   "pause"         the server stops reading and answering (a half-open peer)
//   "big:<n>"       a message of n bytes
//   anything else   echoed back
// Upgrades to /refuse are answered 401.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../standins/cloud/package.json', import.meta.url));
const { WebSocketServer } = require('ws');

const [cert, key] = process.argv.slice(2);
const server = cert ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }) : http.createServer();
const wss = new WebSocketServer({ noServer: true, autoPong: true });
server.on('upgrade', (req, sock, head) => {
  if (req.url.startsWith('/refuse')) {
    sock.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, sock, head, (ws) => {
    ws.send(JSON.stringify({ authorization: req.headers.authorization ?? null, url: req.url }));
    ws.on('message', (data) => {
      const text = data.toString('utf8');
      if (text.startsWith('close:')) ws.close(Number(text.slice(6)), 'bye');
      else if (text === 'pause') {
        ws._socket.pause();
        ws.pong = () => {};
        ws._receiver.removeAllListeners('ping');
      } else if (text.startsWith('big:')) ws.send(Buffer.alloc(Number(text.slice(4)), 'x').toString());
      else ws.send(text);
    });
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
