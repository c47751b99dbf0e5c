// An independent sealed-box implementation on Node's crypto (the cloud stand-in's), for
// cross-checking ours. Reads one JSON request on stdin, writes one JSON answer on stdout.
// Byte strings are hex.
//   {"op":"seal","recipientPublic":..,"message":..,"purpose":..} -> {"box":..,"senderPublic":..}
//   {"op":"open","recipientPrivate":..,"recipientPublic":..,"box":..,"purpose":..} -> {"message":..,"sender":..}
import { boxSeal, boxOpen, x25519Pair } from '../standins/cloud/lib/crypto.mjs';

const hex = (h) => Buffer.from(h, 'hex');

function seal(req) {
  const sender = x25519Pair();
  const box = boxSeal(sender.priv, sender.pub, hex(req.recipientPublic), hex(req.message), req.purpose);
  return { box: box.toString('hex'), senderPublic: sender.pub.toString('hex') };
}

function open(req) {
  const { message, sender } = boxOpen(hex(req.recipientPrivate), hex(req.recipientPublic), hex(req.box), req.purpose);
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
