// Serves files from one folder, never outside it.
import fs from 'node:fs';
import path from 'node:path';
import { sendJson } from './util.js';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.map': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.ico': 'image/x-icon',
  '.txt': 'text/plain; charset=utf-8',
  '.wasm': 'application/wasm',
};

function notFound(res) {
  sendJson(res, 404, { error: 'not found' });
}

function inside(root, p) {
  const rel = path.relative(root, p);
  return rel === '' || (!rel.startsWith('..') && !path.isAbsolute(rel));
}

// `sub` is the URL path below the mount point, still percent-encoded.
export async function serveStatic(root, sub, req, res) {
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    sendJson(res, 405, { error: 'method not allowed' }, { allow: 'GET, HEAD' });
    return;
  }
  if (!root) return notFound(res);
  let rel;
  try {
    rel = decodeURIComponent(sub);
  } catch {
    return notFound(res);
  }
  if (rel.includes('\0') || rel.includes('\\') || rel.split('/').some((s) => s === '..')) return notFound(res);
  let realRoot;
  let file;
  try {
    realRoot = await fs.promises.realpath(root);
    file = await fs.promises.realpath(path.join(realRoot, rel));
  } catch {
    return notFound(res);
  }
  if (!inside(realRoot, file)) return notFound(res);
  let st = await fs.promises.stat(file);
  if (st.isDirectory()) {
    file = path.join(file, 'index.html');
    try {
      file = await fs.promises.realpath(file);
      st = await fs.promises.stat(file);
    } catch {
      return notFound(res);
    }
    if (!inside(realRoot, file)) return notFound(res);
  }
  if (!st.isFile()) return notFound(res);
  const body = await fs.promises.readFile(file);
  res.writeHead(200, {
    'content-type': TYPES[path.extname(file).toLowerCase()] ?? 'application/octet-stream',
    'content-length': body.length,
    'cache-control': 'no-store',
    'x-content-type-options': 'nosniff',
  });
  res.end(req.method === 'HEAD' ? undefined : body);
}
