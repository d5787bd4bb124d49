#!/usr/bin/env node
// Development gateway: enrollment, relay tickets, heartbeats and signaling for
// the office host, on localhost only, with faults that tests switch at run time.
import crypto from 'node:crypto';
import { EventEmitter } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { handleAdmin } from './lib/admin.js';
import { Directory } from './lib/directory.js';
import { Faults, GARBAGE_FRAMES } from './lib/faults.js';
import { HOST_PATH, SignalHub, VIEWER_PATH, CLOSE } from './lib/signaling.js';
import { serveStatic } from './lib/static.js';
import {
  BodyTooLarge, bearerToken, headersWithoutSecrets, isObject, pushCapped, randomToken,
  readBody, readFields, redact, sendJson, writePrivateFile,
} from './lib/util.js';

export { GARBAGE_FRAMES, CLOSE, HOST_PATH, VIEWER_PATH };

const HERE = path.dirname(fileURLToPath(import.meta.url));
const EVENT_CAP = 20000;
const REQUEST_CAP = 5000;
const HEARTBEAT_CAP = 5000;
const TRAP_CAP = 5000;
const LOOPBACK = { localhost: ['127.0.0.1', '::1'], '127.0.0.1': ['127.0.0.1'], '::1': ['::1'] };
// Event kinds too frequent for the console unless verbose.
const CHATTY = new Set(['host-message', 'signal-to-viewer', 'signal-to-host']);

export function loadCerts(dir) {
  const read = (name) => {
    try {
      return fs.readFileSync(path.join(dir, name));
    } catch (err) {
      throw new Error(`cannot read ${path.join(dir, name)} (${err.code}); make it with make-cert.sh ${dir}`);
    }
  };
  return { key: read('server-key.pem'), cert: read('server.pem') };
}

function listenOn(server, port, address) {
  return new Promise((resolve, reject) => {
    const onError = (err) => reject(err);
    server.once('error', onError);
    server.listen({ port, host: address, ipv6Only: address === '::1' }, () => {
      server.off('error', onError);
      resolve();
    });
  });
}

function closeServer(server) {
  return new Promise((resolve) => server.close(() => resolve()));
}

function textOption(v, what) {
  if (v !== undefined && typeof v !== 'string') throw new TypeError(`${what} must be a string`);
}

function wholeOption(v, what, min, max, fallback) {
  if (v === undefined) return fallback;
  if (!Number.isInteger(v) || v < min || v > max) throw new TypeError(`${what} must be a whole number from ${min} to ${max}`);
  return v;
}

export class Gateway extends EventEmitter {
  constructor(options = {}) {
    super();
    const host = options.host ?? 'localhost';
    if (!LOOPBACK[host]) throw new TypeError('host must be localhost, 127.0.0.1 or ::1');
    this.addresses = LOOPBACK[host];
    this.requestedPort = options.port ?? 0;
    if (!Number.isInteger(this.requestedPort) || this.requestedPort < 0 || this.requestedPort > 65535) {
      throw new TypeError('port must be a whole number from 0 to 65535');
    }
    this.tls = options.tls ?? (options.certs ? loadCerts(options.certs) : null);
    if (!this.tls) throw new TypeError('certs (a folder) or tls ({key, cert}) is required');
    this.caFile = options.certs ? path.resolve(options.certs, 'ca.pem') : null;
    this.viewerDir = options.viewerDir === undefined ? path.join(HERE, '..', 'viewer') : options.viewerDir;

    textOption(options.heartbeatPath, 'heartbeatPath');
    if (options.heartbeatPath !== undefined && !/^\/[A-Za-z0-9._~\-/]*$/.test(options.heartbeatPath)) {
      throw new TypeError('heartbeatPath must be a path starting with "/"');
    }
    this.heartbeatPath = options.heartbeatPath ?? null;
    textOption(options.heartbeatUrl, 'heartbeatUrl');
    this.heartbeatUrlOption = options.heartbeatUrl;
    this.heartbeatStatus = wholeOption(options.heartbeatStatus, 'heartbeatStatus', 200, 399, 204);
    if (options.enrollGateway !== null) textOption(options.enrollGateway, 'enrollGateway');
    this.enrollGateway = options.enrollGateway; // undefined: this gateway; null: left out
    const day = 86_400_000;
    this.ticketTtlMs = wholeOption(options.ticketTtlMs, 'ticketTtlMs', 1, day, 120_000);
    this.helloTimeoutMs = wholeOption(options.helloTimeoutMs, 'helloTimeoutMs', 1, day, 10_000);
    this.pingIntervalMs = wholeOption(options.pingIntervalMs, 'pingIntervalMs', 0, day, 25_000);
    if (options.sendReady !== undefined && typeof options.sendReady !== 'boolean') throw new TypeError('sendReady must be true or false');
    this.sendReady = options.sendReady ?? true;
    this.iceServersOption = options.iceServers;
    this.relay = relayOption(options.relay);
    this.adminToken = options.adminToken ?? randomToken(32);
    this.logFn = options.log ?? null;
    this.verbose = options.verbose ?? false;

    this.dir = new Directory({
      practices: options.practices,
      enrollCodes: options.enrollCodes,
      technicians: options.technicians,
      viewers: options.viewers,
      installTicketTtlMs: options.installTicketTtlMs,
      stateFile: options.stateFile,
    });
    this.faults = new Faults();
    this.state = { events: [], requests: [], heartbeats: [], trapped: [] };
    this.seq = 0;
    this.abort = new AbortController();
    this.sockets = new Set();
    this.servers = [];
    this.port = null;
    this.trap = null; // the plain-HTTP trap that redirect faults point at
    this.trapPort = null;
    this.hub = new SignalHub(this);

    this.api = new Map([
      ['/agent/enroll', { auth: false, fn: this.enroll }],
      ['/agent/tech-login', { auth: false, fn: this.techLogin }],
      ['/agent/practice-name', { auth: false, fn: this.practiceName }],
      ['/agent/provision', { auth: false, fn: this.provision }],
      ['/signal/ticket', { auth: true, fn: this.ticket }],
      ['/agent/heartbeat', { auth: true, fn: this.heartbeat }],
    ]);
    if (this.heartbeatPath) {
      if (this.api.has(this.heartbeatPath)) throw new TypeError('heartbeatPath must differ from the other calls');
      this.api.set(this.heartbeatPath, { auth: true, fn: this.heartbeat });
    }
  }

  get gatewayHost() { return `localhost:${this.port}`; }
  get url() { return `https://localhost:${this.port}`; }
  get wsUrl() { return `wss://localhost:${this.port}${HOST_PATH}`; }
  get viewerWsUrl() { return `wss://localhost:${this.port}${VIEWER_PATH}`; }

  // The heartbeat address handed out at enrollment ('' means the default path).
  get heartbeatUrl() {
    if (this.heartbeatUrlOption !== undefined) return this.heartbeatUrlOption;
    return this.heartbeatPath ? `${this.url}${this.heartbeatPath}` : '';
  }

  async listen() {
    for (let attempt = 0; ; attempt++) {
      const servers = [];
      let port = this.requestedPort;
      try {
        for (const address of this.addresses) {
          const server = this.makeServer();
          try {
            await listenOn(server, port, address);
          } catch (err) {
            // A machine without IPv6 loopback still serves 127.0.0.1.
            if (address === '::1' && servers.length > 0 && ['EADDRNOTAVAIL', 'EAFNOSUPPORT'].includes(err.code)) continue;
            throw err;
          }
          servers.push(server);
          port = server.address().port;
        }
        this.servers = servers;
        this.port = port;
        await this.listenTrap();
        this.record('listening', { url: this.url, addresses: servers.map((s) => s.address().address), trapUrl: this.trapUrl });
        return this;
      } catch (err) {
        await Promise.all(servers.map(closeServer));
        if (err.code === 'EADDRINUSE' && this.requestedPort === 0 && attempt < 4) continue;
        throw err;
      }
    }
  }

  get trapUrl() { return `http://127.0.0.1:${this.trapPort}`; }

  // A plain-HTTP listener on 127.0.0.1 that only records what reaches it: redirect faults send
  // clients here, and a client that refuses redirects never arrives. It answers 404.
  async listenTrap() {
    const trap = http.createServer((req, res) => {
      const rec = {
        seq: ++this.seq,
        at: new Date().toISOString(),
        method: req.method,
        path: req.url,
        host: req.headers.host ?? null,
        hasAuthorization: req.headers.authorization !== undefined,
        contentType: req.headers['content-type'] ?? null,
        bodyBytes: 0,
      };
      pushCapped(this.state.trapped, rec, TRAP_CAP);
      req.on('data', (chunk) => { rec.bodyBytes += chunk.length; });
      req.on('end', () => {
        this.record('trap-request', { method: rec.method, path: rec.path, hasAuthorization: rec.hasAuthorization, bodyBytes: rec.bodyBytes });
        sendJson(res, 404, { error: 'nothing may ever be sent here' });
      });
      req.on('error', () => res.destroy());
    });
    trap.on('connection', (socket) => {
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
    });
    await listenOn(trap, 0, '127.0.0.1');
    this.trap = trap;
    this.trapPort = trap.address().port;
  }

  makeServer() {
    const server = https.createServer({ ...this.tls }, (req, res) => this.onRequest(req, res));
    server.on('connection', (socket) => {
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
    });
    server.on('upgrade', (req, socket, head) => {
      socket.on('error', () => {});
      let pathname;
      try {
        pathname = new URL(req.url, 'https://localhost').pathname;
      } catch {
        socket.destroy();
        return;
      }
      this.hub.handleUpgrade(req, socket, head, pathname).catch((err) => {
        this.log(`gateway: upgrade failed: ${err.message}`);
        socket.destroy();
      });
    });
    server.on('tlsClientError', () => {});
    return server;
  }

  async close() {
    if (!this.closing) {
      this.abort.abort();
      this.hub.close();
      this.closing = Promise.all([...this.servers, ...(this.trap ? [this.trap] : [])].map(closeServer));
      for (const s of this.sockets) s.destroy();
    }
    await this.closing;
  }

  // ---- records ----

  log(line) {
    if (this.logFn) this.logFn(line);
  }

  record(kind, fields = {}) {
    if ('kind' in fields || 'seq' in fields || 'at' in fields) throw new Error(`event ${kind}: reserved field name`);
    const e = { seq: ++this.seq, at: new Date().toISOString(), kind, ...fields };
    pushCapped(this.state.events, e, EVENT_CAP);
    this.emit('event', e);
    if (this.logFn && (this.verbose || !CHATTY.has(kind))) {
      const parts = Object.entries(fields)
        .filter(([k, v]) => k !== 'raw' && k !== 'settings' && k !== 'faults' && v !== undefined && v !== null)
        .map(([k, v]) => `${k}=${typeof v === 'string' ? v : JSON.stringify(v)}`);
      this.log(`gateway: ${kind}${parts.length ? ` ${parts.join(' ')}` : ''}`);
    }
    return e;
  }

  // Resolves with the first event (after `since`) that matches a kind or a test.
  waitFor(match, { timeoutMs = 5000, since = 0 } = {}) {
    const test = typeof match === 'function' ? match : (e) => e.kind === match;
    const found = this.state.events.find((e) => e.seq > since && test(e));
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const onEvent = (e) => {
        if (e.seq > since && test(e)) {
          cleanup();
          resolve(e);
        }
      };
      const timer = setTimeout(() => {
        cleanup();
        reject(new Error(`no ${typeof match === 'string' ? `"${match}" ` : ''}event within ${timeoutMs} ms`));
      }, timeoutMs);
      const cleanup = () => {
        clearTimeout(timer);
        this.off('event', onEvent);
      };
      this.on('event', onEvent);
    });
  }

  recordRequest(req, pathname) {
    const rec = {
      seq: ++this.seq,
      at: new Date().toISOString(),
      method: req.method,
      path: pathname,
      hasAuthorization: req.headers.authorization !== undefined,
      contentType: req.headers['content-type'] ?? null,
      status: null,
      fault: null,
      keys: null,
      body: null,
      compact: null,
    };
    pushCapped(this.state.requests, rec, REQUEST_CAP);
    return rec;
  }

  // ---- HTTP ----

  async onRequest(req, res) {
    let pathname = '/';
    try {
      pathname = new URL(req.url, 'https://localhost').pathname;
      if (pathname === '/_admin' || pathname.startsWith('/_admin/')) await handleAdmin(this, req, res, new URL(req.url, 'https://localhost'));
      else await this.handlePublic(req, res, pathname);
    } catch (err) {
      this.log(`gateway: internal error on ${req.method} ${pathname}: ${err.message}`);
      if (!res.headersSent) sendJson(res, 500, { error: 'internal error' });
      else res.destroy();
    }
  }

  async handlePublic(req, res, pathname) {
    const rec = this.recordRequest(req, pathname);
    const reply = (status, obj, headers) => {
      rec.status = status;
      if (status === 204) {
        res.writeHead(204, { 'cache-control': 'no-store' });
        res.end();
      } else {
        sendJson(res, status, obj, headers);
      }
    };
    let raw = '';
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      try {
        raw = await readBody(req);
      } catch (err) {
        if (err instanceof BodyTooLarge) return reply(413, { error: 'body too large' }, { connection: 'close' });
        throw err;
      }
    }

    const f = this.faults.takeHttp(pathname);
    if (f) {
      rec.fault = f;
      this.record('fault', { fault: 'http', path: pathname, settings: f });
      if (f.delayMs) {
        try {
          await sleep(f.delayMs, undefined, { signal: this.abort.signal });
        } catch {
          res.destroy();
          return;
        }
      }
      if (f.hang) {
        rec.status = 'hang';
        return;
      }
      if (f.redirect) {
        const location = `${this.trapUrl}${req.url}`;
        rec.status = f.status;
        res.writeHead(f.status, { location, 'content-length': 0, 'cache-control': 'no-store' });
        res.end();
        return;
      }
      if (f.status !== undefined) {
        const body = f.body ?? { error: 'injected fault' };
        const text = typeof body === 'string' ? body : JSON.stringify(body);
        rec.status = f.status;
        res.writeHead(f.status, {
          'content-type': f.contentType ?? (typeof body === 'string' ? 'text/plain; charset=utf-8' : 'application/json'),
          'content-length': Buffer.byteLength(text),
          'cache-control': 'no-store',
        });
        res.end(text);
        return;
      }
    }

    if (pathname === '/viewer') {
      rec.status = 301;
      res.writeHead(301, { location: '/viewer/' });
      res.end();
      return;
    }
    if (pathname.startsWith('/viewer/')) {
      await serveStatic(this.viewerDir, pathname.slice('/viewer/'.length), req, res);
      rec.status = res.statusCode;
      return;
    }
    if (pathname === HOST_PATH || pathname === VIEWER_PATH) {
      return reply(426, { error: 'WebSocket upgrade required' }, { upgrade: 'websocket' });
    }
    const call = this.api.get(pathname);
    if (!call) return reply(404, { error: 'not found' });
    if (req.method !== 'POST') return reply(405, { error: 'method not allowed' }, { allow: 'POST' });

    let computer = null;
    if (call.auth) {
      computer = this.dir.hostByToken(bearerToken(req));
      if (!computer) {
        this.record('unauthorized', { path: pathname });
        return reply(401, { error: 'unauthorized' }, { 'www-authenticate': 'Bearer' });
      }
    }
    if (!/^application\/json\s*(;|$)/i.test(req.headers['content-type'] ?? '')) {
      return reply(415, { error: 'Content-Type must be application/json' });
    }
    let body;
    try {
      body = JSON.parse(raw);
    } catch {
      return reply(400, { error: 'The request body is not JSON.' });
    }
    if (!isObject(body)) return reply(400, { error: 'The request body must be a JSON object.' });
    rec.keys = Object.keys(body);
    rec.body = redact(body);
    rec.compact = raw === JSON.stringify(body);
    const [status, obj, headers] = call.fn.call(this, { req, body, raw, computer, path: pathname });
    reply(status, obj, headers);
  }

  enroll({ body }) {
    const f = readFields(body, { code: 'string', hostname: 'string', agentVersion: 'string' });
    if (f.error) return [400, { error: f.error }];
    const { code, hostname, agentVersion } = f.values;
    if (code.trim() === '') return [400, { error: 'The enrollment code is missing.' }];
    const entry = this.dir.useCode(code);
    if (!entry) {
      this.record('enroll-refused', { hostname });
      return [403, { error: 'The enrollment code is not valid.' }];
    }
    const { computer, token } = this.dir.addComputer(entry.practiceId, { hostname, agentVersion, via: 'enroll' });
    this.record('enrolled', { computerId: computer.id, practiceId: computer.practiceId, hostname, agentVersion });
    return [200, this.enrollment({ practiceId: computer.practiceId, token })];
  }

  // Adds gateway and heartbeatUrl to an enrollment answer.
  enrollment(fields) {
    const out = { ...fields };
    if (this.enrollGateway !== null) out.gateway = this.enrollGateway ?? this.gatewayHost;
    out.heartbeatUrl = this.heartbeatUrl;
    return out;
  }

  techLogin({ body }) {
    const f = readFields(body, { password: 'string', identifier: 'string', code: 'string' });
    if (f.error) return [400, { error: f.error }];
    const { password, identifier, code } = f.values;
    if (password === '') return [400, { error: 'Enter your password.' }];
    const tech = this.dir.findTechnician(password, identifier);
    if (!tech) {
      this.record('tech-login-refused', { reason: 'password' });
      return [401, { error: 'Sign-in failed: the password is not right.' }];
    }
    if (tech.secondFactor) {
      if (code === '') {
        this.record('tech-login-second-factor', { who: tech.who });
        return [200, { installTicket: '', who: tech.who, mfaRequired: true }];
      }
      if (!crypto.timingSafeEqual(
        crypto.createHash('sha256').update(code.trim()).digest(),
        crypto.createHash('sha256').update(tech.secondFactor).digest(),
      )) {
        this.record('tech-login-refused', { who: tech.who, reason: 'second factor' });
        return [401, { error: 'The second-factor code is not right.' }];
      }
    }
    const installTicket = this.dir.issueInstallTicket(tech);
    this.record('tech-login', { who: tech.who });
    return [200, { installTicket, who: tech.who, mfaRequired: false }];
  }

  practiceName({ body }) {
    const f = readFields(body, { ticket: 'string', officeNo: 'string' });
    if (f.error) return [400, { error: f.error }];
    if (!this.dir.installTicket(f.values.ticket)) return [401, { error: 'Your sign-in has expired. Sign in again.' }];
    const p = this.dir.practiceByOffice(f.values.officeNo);
    if (!p) return [404, { error: 'No practice has that number.' }];
    return [200, { name: p.name, city: p.city, state: p.state }];
  }

  provision({ body }) {
    const f = readFields(body, {
      ticket: 'string', officeNo: 'string', computerName: 'string', computerType: 'string', hostname: 'string', agentVersion: 'string',
    });
    if (f.error) return [400, { error: f.error }];
    const v = f.values;
    const tech = this.dir.installTicket(v.ticket);
    if (!tech) return [401, { error: 'Your sign-in has expired. Sign in again.' }];
    const p = this.dir.practiceByOffice(v.officeNo);
    if (!p) return [404, { error: 'No practice has that number.' }];
    const computerName = v.computerName.trim();
    if (computerName === '') return [400, { error: 'Give the computer a name.' }];
    if (v.computerType !== 'server' && v.computerType !== 'workstation') {
      return [400, { error: 'The computer type must be server or workstation.' }];
    }
    const existing = this.dir.computerByName(p.id, computerName);
    const fields = { hostname: v.hostname, agentVersion: v.agentVersion, computerName, computerType: v.computerType, via: 'provision' };
    const { computer, token } = this.dir.addComputer(p.id, fields, existing);
    this.record('provisioned', { computerId: computer.id, practiceId: p.id, computerName, reused: !!existing, addedBy: tech.who });
    return [200, this.enrollment({
      practiceId: p.id,
      practiceName: p.name,
      computerName,
      reused: !!existing,
      addedBy: tech.who,
      token,
    })];
  }

  ticket({ body, raw, computer }) {
    const f = readFields(body, { practiceId: 'string', role: 'string' });
    if (f.error) return [400, { error: f.error }];
    if (f.values.role !== 'host') return [400, { error: 'role must be "host"' }];
    if (f.values.practiceId !== computer.practiceId) return [403, { error: 'practiceId does not match the token' }];
    const ticket = this.hub.issueTicket(computer);
    this.record('ticket-issued', { computerId: computer.id, practiceId: computer.practiceId, raw });
    return [200, { ticket, iceServers: this.iceServersFor(computer) }];
  }

  iceServersFor(computer) {
    const opt = this.iceServersOption;
    if (typeof opt === 'function') return opt(computer);
    if (opt !== undefined) return structuredClone(opt);
    return this.relayServers(computer.practiceId);
  }

  // Time-limited relay credentials, "expiry:who:nonce" signed with the relay's shared secret: the form a
  // TURN server with a static auth secret checks without a user list.
  relayServers(who) {
    const { host, secret } = this.relay;
    const expiry = Math.floor(Date.now() / 1000) + 3600;
    const username = `${expiry}:${who}:${crypto.randomBytes(4).toString('hex')}`;
    const credential = crypto.createHmac('sha1', secret).update(username).digest('base64');
    return [
      { urls: `stun:${host}` },
      { urls: [`turn:${host}?transport=udp`, `turn:${host}?transport=tcp`], username, credential },
    ];
  }

  // What a joining viewer is handed: the same relay, with credentials of its own.
  viewerIceServers(viewer) {
    if (this.iceServersOption !== undefined) return [];
    return this.relayServers(`viewer-${viewer ?? 'unknown'}`);
  }

  heartbeat({ req, body, raw, computer, path: pathname }) {
    const ok = body.practiceId === computer.practiceId;
    const status = ok ? this.heartbeatStatus : 403;
    const hb = {
      seq: ++this.seq,
      at: new Date().toISOString(),
      path: pathname,
      computerId: computer.id,
      practiceId: computer.practiceId,
      headers: headersWithoutSecrets(req.headers),
      raw,
      body,
      status,
    };
    pushCapped(this.state.heartbeats, hb, HEARTBEAT_CAP);
    this.record('heartbeat', {
      computerId: computer.id,
      path: pathname,
      status,
      desktopSession: body.desktopSession,
      exited: body.exited,
      online: isObject(body.tunnel) ? body.tunnel.online : undefined,
    });
    if (!ok) return [403, { error: 'practiceId does not match the token' }];
    return [status, { ok: true }];
  }

  // ---- for tests and the admin API ----

  addHost(practiceId, fields = {}) {
    for (const k of ['hostname', 'agentVersion', 'computerName', 'computerType']) textOption(fields[k], k);
    const pick = {};
    for (const k of ['hostname', 'agentVersion', 'computerName', 'computerType']) if (fields[k] !== undefined) pick[k] = fields[k];
    if (typeof practiceId !== 'string' || !this.dir.practices.has(practiceId)) throw new TypeError(`unknown practice ${practiceId}`);
    const r = this.dir.addComputer(practiceId, { ...pick, via: 'admin' });
    this.record('host-added', { computerId: r.computer.id, practiceId });
    return r;
  }

  addViewer(v) { return this.dir.addViewer(v); }

  addEnrollCode(c) { return this.dir.addEnrollCode(c); }

  revokeHost(computerId) { return this.dir.revokeComputer(computerId); }

  sendToHost(target, data) { return this.hub.sendToHost(target, data); }

  dropHost(target, mode) { return this.hub.dropHost(target, mode); }

  snapshot() {
    return {
      url: this.url,
      port: this.port,
      heartbeatUrl: this.heartbeatUrl,
      practices: [...this.dir.practices.values()],
      computers: this.dir.publicComputers(),
      ...this.hub.snapshot(),
      faults: this.faults.list(),
      counts: { events: this.state.events.length, requests: this.state.requests.length, heartbeats: this.state.heartbeats.length, trapped: this.state.trapped.length },
      lastSeq: this.seq,
    };
  }

  // Everything a test script needs to use this gateway, secrets included.
  info() {
    return {
      pid: process.pid,
      url: this.url,
      gateway: this.gatewayHost,
      wsUrl: this.wsUrl,
      viewerWsUrl: this.viewerWsUrl,
      viewerPage: `${this.url}/viewer/`,
      heartbeatUrl: this.heartbeatUrl,
      trapUrl: this.trapUrl,
      caFile: this.caFile,
      adminToken: this.adminToken,
      practices: [...this.dir.practices.values()],
      enrollCodes: this.dir.codes.map((c) => ({ code: c.code, practiceId: c.practiceId, uses: c.uses })),
      technicians: this.dir.technicians.map((t) => ({ ...t })),
      viewers: [...this.dir.viewers.values()].map((v) => ({ token: v.token, ...v.identity })),
    };
  }
}

export async function startGateway(options = {}) {
  const gw = new Gateway(options);
  await gw.listen();
  return gw;
}

// ---- command line ----

const USAGE = `usage: node gateway.js --certs DIR [options]
  --certs DIR            folder with server.pem and server-key.pem (make-cert.sh DIR makes them)
  --port N               port on localhost (default 8443; 0 picks a free one)
  --host H               localhost (127.0.0.1 and ::1, the default), 127.0.0.1 or ::1
  --state FILE           keep enrolled computers (token digests only) in FILE across restarts
  --config FILE          JSON: practices, enrollCodes, technicians, viewers and other options
  --info FILE            where to write URLs, credentials and the admin token
                         (mode 0600; default DIR/gateway-info.json)
  --viewer-dir DIR       folder served at /viewer/ (default ../viewer)
  --heartbeat-path PATH  also accept heartbeats at PATH and hand out its URL at enrollment
  --verbose              log every signaling message too`;

const CONFIG_KEYS = new Set([
  'practices', 'enrollCodes', 'technicians', 'viewers', 'heartbeatPath', 'heartbeatUrl', 'heartbeatStatus',
  'ticketTtlMs', 'installTicketTtlMs', 'helloTimeoutMs', 'pingIntervalMs', 'sendReady', 'enrollGateway', 'iceServers', 'relay', 'viewerDir',
]);

// relay: {host: 'ADDRESS:PORT', secret: 'TEXT'}, the TURN server the gateway hands out and the secret it
// shares with it; without it, 127.0.0.1:3478 and a random secret (nothing answers there in the tests).
function relayOption(relay) {
  if (relay === undefined) return { host: '127.0.0.1:3478', secret: crypto.randomBytes(32) };
  if (!isObject(relay) || typeof relay.host !== 'string' || !/^[A-Za-z0-9.\-]+:\d{1,5}$/.test(relay.host)
    || typeof relay.secret !== 'string' || relay.secret === '') {
    throw new TypeError('relay must be {host: "ADDRESS:PORT", secret: "non-empty text"}');
  }
  return { host: relay.host, secret: relay.secret };
}

function readConfig(file) {
  const config = JSON.parse(fs.readFileSync(file, 'utf8'));
  if (!isObject(config)) throw new TypeError(`${file}: must hold a JSON object`);
  for (const k of Object.keys(config)) if (!CONFIG_KEYS.has(k)) throw new TypeError(`${file}: unknown key "${k}"`);
  if (typeof config.viewerDir === 'string') config.viewerDir = path.resolve(path.dirname(file), config.viewerDir);
  return config;
}

export async function main(argv = process.argv.slice(2)) {
  let values;
  try {
    ({ values } = parseArgs({
      args: argv,
      options: {
        certs: { type: 'string' },
        port: { type: 'string', default: '8443' },
        host: { type: 'string', default: 'localhost' },
        state: { type: 'string' },
        config: { type: 'string' },
        info: { type: 'string' },
        'viewer-dir': { type: 'string' },
        'heartbeat-path': { type: 'string' },
        verbose: { type: 'boolean', default: false },
        help: { type: 'boolean', short: 'h', default: false },
      },
    }));
  } catch (err) {
    console.error(`gateway: ${err.message}\n${USAGE}`);
    return 2;
  }
  if (values.help) {
    console.log(USAGE);
    return 0;
  }
  if (!values.certs) {
    console.error(`gateway: --certs is required\n${USAGE}`);
    return 2;
  }
  const port = Number(values.port);
  let gw;
  try {
    const config = values.config ? readConfig(values.config) : {};
    gw = await startGateway({
      ...config,
      port,
      host: values.host,
      certs: values.certs,
      stateFile: values.state,
      ...(values['viewer-dir'] !== undefined ? { viewerDir: path.resolve(values['viewer-dir']) } : {}),
      ...(values['heartbeat-path'] !== undefined ? { heartbeatPath: values['heartbeat-path'] } : {}),
      log: (line) => console.log(line),
      verbose: values.verbose,
    });
  } catch (err) {
    console.error(`gateway: ${err.message}`);
    return 1;
  }
  const infoFile = path.resolve(values.info ?? path.join(values.certs, 'gateway-info.json'));
  writePrivateFile(infoFile, `${JSON.stringify(gw.info(), null, 2)}\n`);
  console.log(`gateway: serving ${gw.url} (signaling ${gw.wsUrl}, viewers ${gw.viewerWsUrl}, page ${gw.url}/viewer/)`);
  console.log(`gateway: credentials and admin token in ${infoFile}`);
  await new Promise((resolve) => {
    const stop = (signal) => {
      console.log(`gateway: ${signal}, stopping`);
      resolve();
    };
    process.once('SIGINT', () => stop('SIGINT'));
    process.once('SIGTERM', () => stop('SIGTERM'));
  });
  await gw.close();
  return 0;
}

function isMainModule() {
  if (!process.argv[1]) return false;
  try {
    return fs.realpathSync(process.argv[1]) === fs.realpathSync(fileURLToPath(import.meta.url));
  } catch {
    return false;
  }
}

if (isMainModule()) {
  main().then((code) => process.exit(code));
}
