// Test clients for the gateway: HTTPS calls, a fake host and a fake viewer.
// Everything connects to localhost and trusts the throwaway CA only.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocket } from 'ws';
import { startGateway } from '../gateway.js';

export const GATEWAY_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const MAKE_CERT = path.join(GATEWAY_DIR, 'make-cert.sh');

let certDir = null;
// One certificate set per test process, removed when it exits.
export function certs() {
  if (!certDir) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gw-certs-'));
    execFileSync(MAKE_CERT, [dir], { stdio: 'ignore' });
    process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
    certDir = dir;
  }
  return { dir: certDir, ca: fs.readFileSync(path.join(certDir, 'ca.pem')) };
}

export function tempDir(t, prefix = 'gw-test-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const rand = (n = 12) => crypto.randomBytes(n).toString('base64url');

// A fixed cast for tests; secrets are random per run.
export function fixture() {
  return {
    practices: [
      { id: 'practice-a', officeNo: '2001', name: 'Alpha Dental', city: 'Bath', state: 'ME' },
      { id: 'practice-b', officeNo: '2002', name: 'Beta Clinic', city: '', state: '' },
    ],
    enrollCodes: [
      { code: 'KVRA-AAAA-2345', practiceId: 'practice-a' },
      { code: 'KVRA-BBBB-6789', practiceId: 'practice-b' },
      { code: 'KVRA-ONCE-ONLY', practiceId: 'practice-a', uses: 1 },
    ],
    technicians: [
      { who: 'Plain Tech', password: `plain-${rand()}` },
      { who: 'Careful Tech', password: `careful-${rand()}`, secondFactor: String(crypto.randomInt(100000, 1000000)) },
      { who: 'Named Tech', identifier: 'named@example.test', password: `named-${rand()}` },
    ],
    viewers: [
      { token: rand(24), who: 'Sam Staff', viewer: 'staff-sam', staff: true },
      { token: rand(24), who: 'Pat User', viewer: 'user-pat', staff: false },
      { token: rand(24), who: 'Nora Null', viewer: 'null-nora', staff: null },
      { token: rand(24), who: 'Kim Unknown', viewer: 'unknown-kim' },
      { token: rand(24) },
    ],
  };
}

// Starts a gateway with the fixture (unless overridden) and stops it after the test.
export async function start(t, options = {}) {
  const fx = fixture();
  const gw = await startGateway({ certs: certs().dir, viewerDir: null, pingIntervalMs: 0, ...fx, ...options });
  gw.fx = { ...fx, ...options };
  t.after(() => gw.close());
  return gw;
}

// One HTTPS request. body: a JSON value; raw: a text sent as is.
export function request(gw, method, urlPath, opts = {}) {
  const { body, raw, token, headers = {}, timeoutMs = 5000 } = opts;
  const data = raw !== undefined ? raw : body !== undefined ? JSON.stringify(body) : null;
  const h = { ...headers };
  if (data !== null && !Object.keys(h).some((k) => k.toLowerCase() === 'content-type')) h['content-type'] = 'application/json';
  if (token !== undefined) h.authorization = `Bearer ${token}`;
  return new Promise((resolve, reject) => {
    // The path goes out exactly as given, without URL normalisation.
    const req = https.request({
      hostname: 'localhost', port: gw.port, path: urlPath, method, ca: certs().ca, headers: h, agent: false,
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json;
        try {
          json = text === '' ? undefined : JSON.parse(text);
        } catch {
          json = undefined;
        }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
      res.on('error', reject);
    });
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`no answer within ${timeoutMs} ms`)));
    req.on('error', reject);
    if (data !== null) req.write(data);
    req.end();
  });
}

export const post = (gw, urlPath, body, opts = {}) => request(gw, 'POST', urlPath, { body, ...opts });

export function admin(gw, method, urlPath, body, token = gw.adminToken) {
  return request(gw, method, `/_admin${urlPath}`, { body, token });
}

// A WebSocket client that queues what it receives.
export class Client {
  constructor(ws) {
    this.ws = ws;
    this.queue = [];
    this.waiters = [];
    this.closed = new Promise((resolve) => {
      ws.on('close', (code, reason) => {
        this.closeInfo = { code, reason: reason.toString() };
        resolve(this.closeInfo);
        for (const w of this.waiters.splice(0)) w.reject(new Error(`socket closed (${code}) while waiting for a message`));
      });
    });
    ws.on('message', (data, isBinary) => {
      let msg;
      if (isBinary) msg = { binary: Buffer.from(data) };
      else {
        const text = data.toString('utf8');
        try {
          msg = JSON.parse(text);
        } catch {
          msg = { text };
        }
      }
      const w = this.waiters.shift();
      if (w) w.resolve(msg);
      else this.queue.push(msg);
    });
    ws.on('error', () => {});
  }

  static open(url, opts = {}) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url, { ca: certs().ca, handshakeTimeout: 5000, ...opts });
      const client = new Client(ws);
      ws.once('open', () => resolve(client));
      ws.once('unexpected-response', (req, res) => {
        reject(Object.assign(new Error(`upgrade refused with ${res.statusCode}`), { statusCode: res.statusCode }));
        req.destroy();
      });
      ws.once('error', reject);
    });
  }

  send(msg) {
    this.ws.send(typeof msg === 'string' || Buffer.isBuffer(msg) ? msg : JSON.stringify(msg));
  }

  next(timeoutMs = 3000) {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    if (this.closeInfo) return Promise.reject(new Error(`socket closed (${this.closeInfo.code})`));
    return new Promise((resolve, reject) => {
      const w = {
        resolve: (m) => { clearTimeout(timer); resolve(m); },
        reject: (e) => { clearTimeout(timer); reject(e); },
      };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error(`no message within ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiters.push(w);
    });
  }

  // Resolves with nothing if no message arrives within `ms`, else fails.
  async quiet(ms = 150) {
    await new Promise((r) => setTimeout(r, ms));
    if (this.queue.length) throw new Error(`unexpected message ${JSON.stringify(this.queue[0])}`);
  }

  close() {
    this.ws.close();
    return this.closed;
  }
}

export async function getTicket(gw, token, practiceId) {
  const r = await post(gw, '/signal/ticket', { practiceId, role: 'host' }, { token });
  if (r.status !== 200) throw new Error(`ticket: HTTP ${r.status} ${r.text}`);
  return r.json;
}

// A fake host: a new computer (unless given), a ticket, the socket and hello.
export async function connectHost(gw, { practiceId = 'practice-a', computer, token, expectReady = true } = {}) {
  let host = computer && token ? { computer, token } : gw.addHost(practiceId, { hostname: 'fake-host' });
  const { ticket } = await getTicket(gw, host.token, host.computer.practiceId);
  const client = await Client.open(gw.wsUrl);
  client.send(`${JSON.stringify({ ticket, type: 'hello' })}\n`);
  if (expectReady) {
    const ready = await client.next();
    if (ready.type !== 'ready') throw new Error(`expected ready, got ${JSON.stringify(ready)}`);
  }
  await gw.waitFor((e) => e.kind === 'host-connected' && e.computerId === host.computer.id);
  client.computer = host.computer;
  client.token = host.token;
  return client;
}

export async function connectViewer(gw, token = gw.fx.viewers[0].token) {
  const client = await Client.open(gw.viewerWsUrl);
  client.send({ type: 'viewer-hello', token });
  const welcome = await client.next();
  if (welcome.type !== 'welcome') throw new Error(`expected welcome, got ${JSON.stringify(welcome)}`);
  client.welcome = welcome;
  return client;
}

// A viewer joined to a host; returns the peer id both sides saw.
export async function join(viewer, host, practiceId = host.computer.practiceId) {
  viewer.send({ type: 'join', practiceId });
  const joined = await viewer.next();
  if (joined.type !== 'joined') throw new Error(`expected joined, got ${JSON.stringify(joined)}`);
  const cj = await host.next();
  if (cj.type !== 'client-joined' || cj.peerId !== joined.peerId) throw new Error(`expected client-joined, got ${JSON.stringify(cj)}`);
  return { peerId: joined.peerId, joined, clientJoined: cj };
}
