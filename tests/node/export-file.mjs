#!/usr/bin/env node
// An independent reader and writer of Vesk's project export files, with Node's crypto alone.
//
//   node export-file.mjs open FILE PASSWORD          prints the payload (JSON text)
//   node export-file.mjs make PAYLOAD PASSWORD [--legacy]
//                                                    writes an export of the JSON file PAYLOAD
//                                                    to standard output
//
// File: magic ("VESK_EXPORT_V1", or the older "VESK_LEGACY_EXP1"), a 16-byte salt, a 12-byte
// nonce, the AES-256-GCM ciphertext and its 16-byte tag. Key: PBKDF2-HMAC-SHA256 of the
// password's UTF-8 bytes and the salt, 100000 rounds, 32 bytes.
import { createCipheriv, createDecipheriv, pbkdf2Sync, randomBytes } from 'node:crypto';
import { readFileSync, writeSync } from 'node:fs';

const MAGIC = Buffer.from('VESK_EXPORT_V1', 'ascii');
const LEGACY_MAGIC = Buffer.from('VESK_LEGACY_EXP1', 'ascii');

const key = (password, salt) => pbkdf2Sync(Buffer.from(password, 'utf8'), salt, 100000, 32, 'sha256');

function open(file, password) {
  const bytes = readFileSync(file);
  let rest;
  if (bytes.subarray(0, MAGIC.length).equals(MAGIC)) rest = bytes.subarray(MAGIC.length);
  else if (bytes.subarray(0, LEGACY_MAGIC.length).equals(LEGACY_MAGIC)) rest = bytes.subarray(LEGACY_MAGIC.length);
  else throw new Error('not a Vesk export file');
  const salt = rest.subarray(0, 16);
  const nonce = rest.subarray(16, 28);
  const body = rest.subarray(28, rest.length - 16);
  const tag = rest.subarray(rest.length - 16);
  const d = createDecipheriv('aes-256-gcm', key(password, salt), nonce);
  d.setAuthTag(tag);
  return Buffer.concat([d.update(body), d.final()]).toString('utf8');
}

function make(payloadFile, password, legacy) {
  const payload = readFileSync(payloadFile);
  const salt = randomBytes(16);
  const nonce = randomBytes(12);
  const c = createCipheriv('aes-256-gcm', key(password, salt), nonce);
  const body = Buffer.concat([c.update(payload), c.final()]);
  return Buffer.concat([legacy ? LEGACY_MAGIC : MAGIC, salt, nonce, body, c.getAuthTag()]);
}

const [cmd, a, b, flag] = process.argv.slice(2);
try {
  if (cmd === 'open' && a && b !== undefined) process.stdout.write(open(a, b));
  else if (cmd === 'make' && a && b !== undefined) writeSync(1, make(a, b, flag === '--legacy'));
  else {
    process.stderr.write('usage: export-file.mjs open FILE PASSWORD | make PAYLOAD PASSWORD [--legacy]\n');
    process.exit(2);
  }
} catch (e) {
  process.stderr.write(`export-file: ${e.message}\n`);
  process.exit(1);
}
