// The crypto the stand-in and its peer need: sealed values, the sealed box, TOTP codes, mirror
// frames, the cluster's sealed-secret opening and NaCl sealed boxes for bucket keys.
import crypto from 'node:crypto';

const PKCS8_PREFIX = Buffer.from('302e020100300506032b656e04220420', 'hex');
const SPKI_PREFIX = Buffer.from('302a300506032b656e032100', 'hex');

export const b64 = (buf) => Buffer.from(buf).toString('base64');
export const unb64 = (text) => Buffer.from(text ?? '', 'base64');

// AES-256-GCM sealed value: 12-byte nonce, ciphertext, 16-byte tag.
export function gcmSeal(key, message, nonce = crypto.randomBytes(12)) {
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce);
  const body = Buffer.concat([c.update(message), c.final()]);
  return Buffer.concat([nonce, body, c.getAuthTag()]);
}

export function gcmOpen(key, sealed) {
  if (sealed.length < 28) throw new Error('sealed value is too short');
  const d = crypto.createDecipheriv('aes-256-gcm', key, sealed.subarray(0, 12));
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([d.update(sealed.subarray(12, sealed.length - 16)), d.final()]);
}

const privKey = (raw) => crypto.createPrivateKey({ key: Buffer.concat([PKCS8_PREFIX, raw]), format: 'der', type: 'pkcs8' });
const pubKey = (raw) => crypto.createPublicKey({ key: Buffer.concat([SPKI_PREFIX, raw]), format: 'der', type: 'spki' });
export const x25519 = (priv, pub) => crypto.diffieHellman({ privateKey: privKey(priv), publicKey: pubKey(pub) });

export function x25519Pair() {
  const { privateKey: k, publicKey: p } = crypto.generateKeyPairSync('x25519');
  return { priv: Buffer.from(k.export({ format: 'jwk' }).d, 'base64url'), pub: Buffer.from(p.export({ format: 'jwk' }).x, 'base64url') };
}

export const x25519Public = (priv) => Buffer.from(crypto.createPublicKey(privKey(priv)).export({ format: 'jwk' }).x, 'base64url');

const boxKey = (ikm, recipientPublic, purpose) =>
  Buffer.from(crypto.hkdfSync('sha256', ikm, recipientPublic, Buffer.from('vesk-box-v2:' + purpose), 32));

// The sealed box (version 2): ephemeral public key, sender public key, then a sealed value
// under a key derived from both agreements with the recipient's key.
export function boxSeal(senderPriv, senderPub, recipientPub, message, purpose) {
  const eph = x25519Pair();
  const key = boxKey(Buffer.concat([x25519(eph.priv, recipientPub), x25519(senderPriv, recipientPub)]), recipientPub, purpose);
  return Buffer.concat([eph.pub, senderPub, gcmSeal(key, message)]);
}

export function boxOpen(recipientPriv, recipientPub, box, purpose) {
  if (box.length < 92) throw new Error('box is too short');
  const eph = box.subarray(0, 32);
  const sender = box.subarray(32, 64);
  const key = boxKey(Buffer.concat([x25519(recipientPriv, eph), x25519(recipientPriv, sender)]), recipientPub, purpose);
  try {
    return { message: gcmOpen(key, box.subarray(64)), sender: Buffer.from(sender) };
  } catch {
    throw new Error('box did not open');
  }
}

export function keyFingerprint(pub) {
  const h = crypto.createHash('sha256').update(pub).digest('hex').slice(0, 8);
  return h.slice(0, 4) + ' ' + h.slice(4);
}

// PBKDF2-HMAC-SHA256, as the passphrase key of the cloud key hierarchy.
export const passphraseKey = (pass, salt, iterations) => crypto.pbkdf2Sync(Buffer.from(pass, 'utf8'), salt, iterations, 32, 'sha256');

// RFC 4648 base32 without padding, for authenticator secrets.
const B32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
export function base32(buf) {
  let bits = 0, value = 0, out = '';
  for (const b of buf) {
    value = (value << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += B32[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += B32[(value << (5 - bits)) & 31];
  return out;
}
export function unbase32(text) {
  let bits = 0, value = 0;
  const out = [];
  for (const ch of text.replace(/=+$/, '').toUpperCase()) {
    const i = B32.indexOf(ch);
    if (i < 0) continue;
    value = (value << 5) | i;
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 255);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

// RFC 6238 TOTP with HMAC-SHA1, 6 digits, 30 s steps.
export function totpCode(secretB32, ms, step = 0) {
  const counter = Math.floor(ms / 1000 / 30) + step;
  const msg = Buffer.alloc(8);
  msg.writeBigUInt64BE(BigInt(counter));
  const h = crypto.createHmac('sha1', unbase32(secretB32)).update(msg).digest();
  const o = h[h.length - 1] & 15;
  const n = ((h[o] & 0x7f) << 24) | (h[o + 1] << 16) | (h[o + 2] << 8) | h[o + 3];
  return String(n % 1000000).padStart(6, '0');
}

export const totpAccepts = (secretB32, ms, code) =>
  [-1, 0, 1].some((s) => totpCode(secretB32, ms, s) === String(code).trim());

// Terminal mirroring: the meta key from the master key, and the sealed frames.
export const mirrorMetaKey = (masterKey) =>
  Buffer.from(crypto.hkdfSync('sha256', masterKey, Buffer.alloc(0), Buffer.from('vesk-mirror-v1:meta'), 32));

export function sealMirrorFrame(key, type, seq, data = Buffer.alloc(0)) {
  const f = Buffer.alloc(9 + data.length);
  f[0] = type;
  f.writeBigUInt64BE(BigInt(seq), 1);
  Buffer.from(data).copy(f, 9);
  return gcmSeal(key, f).toString('base64');
}

export function openMirrorFrame(key, text) {
  const f = gcmOpen(key, unb64(text));
  if (f.length < 9) throw new Error('mirror frame too short');
  return { type: f[0], seq: f.readBigUInt64BE(1), data: f.subarray(9) };
}

// The sealed-secret form of the cluster: a 2-byte length, RSA-OAEP(SHA-256, label = scope) of a
// fresh AES key, then AES-256-GCM of the value under an all-zero nonce.
export function sealForCluster(certPem, scope, value) {
  const key = crypto.createPublicKey(new crypto.X509Certificate(certPem).publicKey.export({ type: 'spki', format: 'pem' }));
  const aes = crypto.randomBytes(32);
  const rsa = crypto.publicEncrypt({ key, padding: crypto.constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256', oaepLabel: Buffer.from(scope) }, aes);
  const len = Buffer.alloc(2);
  len.writeUInt16BE(rsa.length);
  return Buffer.concat([len, rsa, gcmSeal(aes, Buffer.from(value), Buffer.alloc(12)).subarray(12)]).toString('base64');
}

export function openForCluster(privatePem, scope, text) {
  const bytes = unb64(text);
  if (bytes.length < 2) throw new Error('sealed value is too short');
  const len = bytes.readUInt16BE(0);
  if (bytes.length < 2 + len + 16) throw new Error('sealed value is too short');
  const aes = crypto.privateDecrypt({ key: privatePem, padding: crypto.constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256', oaepLabel: Buffer.from(scope) }, bytes.subarray(2, 2 + len));
  return gcmOpen(aes, Buffer.concat([Buffer.alloc(12), bytes.subarray(2 + len)]));
}
