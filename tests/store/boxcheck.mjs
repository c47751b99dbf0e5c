// An independent sealed-box implementation on Node's crypto, for cross-checking ours.
// Reads one JSON request on stdin, writes one JSON answer on stdout. Byte strings are hex.
//   {"op":"seal","recipientPublic":..,"message":..,"purpose":..} -> {"box":..,"senderPublic":..}
//   {"op":"open","recipientPrivate":..,"recipientPublic":..,"box":..,"purpose":..} -> {"message":..,"sender":..}
import crypto from 'node:crypto';

const PKCS8_PREFIX = Buffer.from('302e020100300506032b656e04220420', 'hex');
const SPKI_PREFIX = Buffer.from('302a300506032b656e032100', 'hex');

const privateKey = (raw) => crypto.createPrivateKey({ key: Buffer.concat([PKCS8_PREFIX, raw]), format: 'der', type: 'pkcs8' });
const publicKey = (raw) => crypto.createPublicKey({ key: Buffer.concat([SPKI_PREFIX, raw]), format: 'der', type: 'spki' });
const agree = (priv, pub) => crypto.diffieHellman({ privateKey: privateKey(priv), publicKey: publicKey(pub) });
const boxKey = (ikm, recipientPublic, purpose) =>
  Buffer.from(crypto.hkdfSync('sha256', ikm, recipientPublic, Buffer.from('vesk-box-v2:' + purpose), 32));

function newPair() {
  const { privateKey: k, publicKey: p } = crypto.generateKeyPairSync('x25519');
  return {
    priv: Buffer.from(k.export({ format: 'jwk' }).d, 'base64url'),
    pub: Buffer.from(p.export({ format: 'jwk' }).x, 'base64url'),
  };
}

function seal(req) {
  const recipient = Buffer.from(req.recipientPublic, 'hex');
  const sender = newPair();
  const eph = newPair();
  const key = boxKey(Buffer.concat([agree(eph.priv, recipient), agree(sender.priv, recipient)]), recipient, req.purpose);
  const nonce = crypto.randomBytes(12);
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce);
  const body = Buffer.concat([c.update(Buffer.from(req.message, 'hex')), c.final()]);
  const box = Buffer.concat([eph.pub, sender.pub, nonce, body, c.getAuthTag()]);
  return { box: box.toString('hex'), senderPublic: sender.pub.toString('hex') };
}

function open(req) {
  const box = Buffer.from(req.box, 'hex');
  const priv = Buffer.from(req.recipientPrivate, 'hex');
  const recipient = Buffer.from(req.recipientPublic, 'hex');
  const eph = box.subarray(0, 32), sender = box.subarray(32, 64), nonce = box.subarray(64, 76);
  const key = boxKey(Buffer.concat([agree(priv, eph), agree(priv, sender)]), recipient, req.purpose);
  const d = crypto.createDecipheriv('aes-256-gcm', key, nonce);
  d.setAuthTag(box.subarray(box.length - 16));
  const message = Buffer.concat([d.update(box.subarray(76, box.length - 16)), d.final()]);
  return { message: message.toString('hex'), sender: sender.toString('hex') };
}

let input = '';
process.stdin.on('data', (d) => (input += d));
process.stdin.on('end', () => {
  const req = JSON.parse(input);
  try {
    process.stdout.write(JSON.stringify(req.op === 'seal' ? seal(req) : open(req)));
  } catch (e) {
    process.stdout.write(JSON.stringify({ error: String(e.message) }));
  }
});
