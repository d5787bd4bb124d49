// Small helpers shared by the gateway's parts.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export const BODY_LIMIT = 64 * 1024;

export function randomToken(bytes = 32) {
  return crypto.randomBytes(bytes).toString('base64url');
}

export function digest(text) {
  return crypto.createHash('sha256').update(String(text), 'utf8').digest();
}

// Constant-time comparison of two texts of any length (compares their digests).
export function safeEqual(a, b) {
  return crypto.timingSafeEqual(digest(a), digest(b));
}

export function digestEqual(a, b) {
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}

// Enrollment codes: KVRA-XXXX-XXXX, without easily confused characters.
const CODE_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
function randomChars(n, alphabet) {
  let out = '';
  for (let i = 0; i < n; i++) out += alphabet[crypto.randomInt(alphabet.length)];
  return out;
}
export function randomCode() {
  return `KVRA-${randomChars(4, CODE_ALPHABET)}-${randomChars(4, CODE_ALPHABET)}`;
}
export function randomDigits(n) {
  return randomChars(n, '0123456789');
}

// The key of a code: upper case, without the "KVRA-" prefix.
export function normaliseCode(code) {
  const c = String(code).trim().toUpperCase();
  return c.startsWith('KVRA-') ? c.slice(5) : c;
}

export function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

export function bearerToken(req) {
  const h = req.headers.authorization;
  if (typeof h !== 'string') return null;
  const m = /^Bearer ([^\s]+)$/i.exec(h);
  return m ? m[1] : null;
}

export function sendJson(res, status, obj, headers = {}) {
  const body = JSON.stringify(obj);
  res.writeHead(status, {
    'content-type': 'application/json',
    'content-length': Buffer.byteLength(body),
    'cache-control': 'no-store',
    ...headers,
  });
  res.end(body);
}

export class BodyTooLarge extends Error {}

export function readBody(req, limit = BODY_LIMIT) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let failed = false;
    req.on('data', (c) => {
      if (failed) return;
      size += c.length;
      if (size > limit) {
        failed = true;
        reject(new BodyTooLarge('body too large'));
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => { if (!failed) resolve(Buffer.concat(chunks).toString('utf8')); });
    req.on('error', (err) => { if (!failed) { failed = true; reject(err); } });
  });
}

// Reads typed fields from a JSON object: missing keys give the empty value,
// a key of another type gives an error.
export function readFields(body, types) {
  const values = {};
  for (const [name, type] of Object.entries(types)) {
    const v = body[name];
    if (v === undefined) {
      values[name] = type === 'boolean' ? false : '';
    } else if (typeof v !== type) {
      return { error: `"${name}" must be a ${type}` };
    } else {
      values[name] = v;
    }
  }
  return { values };
}

const SECRET_KEYS = new Set(['code', 'password', 'ticket', 'token', 'installTicket', 'credential', 'secondFactor']);

// A copy of a parsed body with secret values masked and key order kept.
export function redact(value) {
  if (Array.isArray(value)) return value.map(redact);
  if (!isObject(value)) return value;
  return Object.fromEntries(Object.entries(value).map(([k, v]) => [
    k,
    SECRET_KEYS.has(k) && typeof v === 'string' && v !== '' ? '***' : redact(v),
  ]));
}

export function headersWithoutSecrets(headers) {
  const out = {};
  for (const [k, v] of Object.entries(headers)) {
    if (k === 'authorization' || k === 'cookie' || k === 'proxy-authorization') continue;
    out[k] = v;
  }
  return out;
}

// Writes a file by rename, readable by its owner only.
export function writePrivateFile(file, text) {
  const dir = path.dirname(file);
  fs.mkdirSync(dir, { recursive: true });
  const tmp = path.join(dir, `.${path.basename(file)}.${process.pid}.${randomToken(6)}.tmp`);
  fs.writeFileSync(tmp, text, { mode: 0o600 });
  fs.renameSync(tmp, file);
}

export function pushCapped(list, item, cap) {
  list.push(item);
  if (list.length > cap) list.splice(0, list.length - cap);
}
