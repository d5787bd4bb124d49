// The signaling hub: hosts on /signal, viewers on /signal/viewer.
import crypto from 'node:crypto';
import { STATUS_CODES } from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';
import { WebSocket, WebSocketServer } from 'ws';
import { GARBAGE_FRAMES } from './faults.js';
import { digest, digestEqual, isObject, randomToken } from './util.js';

export const HOST_PATH = '/signal';
export const VIEWER_PATH = '/signal/viewer';
const MAX_FRAME = 1024 * 1024;
const MAX_PENDING_LEFT = 1000;

// Close codes the gateway uses.
export const CLOSE = {
  faultAfterHello: 4000,
  replaced: 4001,
  badHello: 4400,
  badTicket: 4401,
  unauthorized: 4401,
  helloTimeout: 4408,
};

function send(ws, msg) {
  if (ws.readyState !== WebSocket.OPEN) return false;
  if (typeof msg === 'string' || Buffer.isBuffer(msg)) ws.send(msg);
  else ws.send(JSON.stringify(msg));
  return true;
}

function parse(raw) {
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

export class SignalHub {
  constructor(gw) {
    this.gw = gw;
    this.wss = new WebSocketServer({ noServer: true, maxPayload: MAX_FRAME, perMessageDeflate: false });
    this.hosts = new Map(); // computer id -> current host connection
    this.peers = new Map(); // peer id -> { peerId, viewer, computerId, practiceId }
    this.pendingLeft = new Map(); // computer id -> peer ids to report after the next hello
    this.waiting = new Set(); // viewers waiting for a host of a practice
    this.tickets = new Map(); // ticket digest (hex) -> { computerId, practiceId, expires }
    this.connSeq = 0;
    this.pingTimer = null;
    if (gw.pingIntervalMs > 0) {
      this.pingTimer = setInterval(() => this.pingHosts(), gw.pingIntervalMs);
      this.pingTimer.unref();
    }
  }

  // Tickets: random, single use, short-lived.
  issueTicket(computer) {
    const now = Date.now();
    for (const [k, t] of this.tickets) if (t.expires <= now) this.tickets.delete(k);
    const ticket = randomToken(24);
    this.tickets.set(digest(ticket).toString('hex'), {
      computerId: computer.id, practiceId: computer.practiceId, expires: now + this.gw.ticketTtlMs, check: digest(ticket),
    });
    return ticket;
  }

  takeTicket(ticket) {
    const d = digest(ticket);
    const key = d.toString('hex');
    const t = this.tickets.get(key);
    if (!t || !digestEqual(d, t.check)) return null;
    this.tickets.delete(key);
    return t.expires > Date.now() ? t : null;
  }

  async handleUpgrade(req, socket, head, pathname) {
    const role = pathname === HOST_PATH ? 'host' : pathname === VIEWER_PATH ? 'viewer' : null;
    if (!role) {
      this.refuse(socket, 404, { error: 'not found' });
      return;
    }
    if (role === 'host') {
      const f = this.gw.faults.takeUpgrade();
      if (f) {
        this.gw.record('fault', { fault: 'upgrade', settings: f });
        if (f.delayMs) {
          try {
            await sleep(f.delayMs, undefined, { signal: this.gw.abort.signal });
          } catch {
            socket.destroy();
            return;
          }
        }
        if (f.hang) return; // the socket stays open, unanswered, until the client or close() ends it
        if (f.stall) {
          this.stall(req, socket);
          return;
        }
        if (f.status !== undefined) {
          this.refuse(socket, f.status, f.body ?? { error: 'injected fault' }, f.contentType);
          return;
        }
      }
    }
    if (socket.destroyed) return;
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      if (role === 'host') this.onHost(ws);
      else this.onViewer(ws);
    });
  }

  // Completes the WebSocket handshake, then never reads again: what the host writes piles up in the
  // socket buffers until its writes block. Nothing is ever sent either; the socket stays open until
  // the client or close() ends it.
  stall(req, socket) {
    const key = req.headers['sec-websocket-key'];
    if (typeof key !== 'string' || req.headers.upgrade?.toLowerCase() !== 'websocket') {
      this.refuse(socket, 400, { error: 'not a WebSocket upgrade' });
      return;
    }
    const accept = crypto.createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
    socket.pause();
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
      + `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
    const conn = ++this.connSeq;
    this.gw.record('host-stalled', { conn });
    socket.on('close', () => this.gw.record('host-stall-closed', { conn }));
  }

  refuse(socket, status, body, contentType) {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    const type = contentType ?? (typeof body === 'string' ? 'text/plain; charset=utf-8' : 'application/json');
    socket.end(`HTTP/1.1 ${status} ${STATUS_CODES[status] ?? 'Status'}\r\n`
      + `Connection: close\r\nContent-Type: ${type}\r\nContent-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`);
  }

  // ---- hosts ----

  onHost(ws) {
    const conn = { id: ++this.connSeq, ws, computer: null, state: 'hello', pongs: 0, connectedAt: null, replaced: false };
    this.gw.record('host-socket-open', { conn: conn.id });
    const timer = setTimeout(() => {
      if (conn.state === 'hello') {
        this.gw.record('host-hello-timeout', { conn: conn.id });
        ws.close(CLOSE.helloTimeout, 'no hello');
      }
    }, this.gw.helloTimeoutMs);
    ws.on('message', (data, isBinary) => this.onHostMessage(conn, data, isBinary));
    ws.on('pong', () => { conn.pongs += 1; });
    ws.on('close', (code, reason) => {
      clearTimeout(timer);
      this.onHostClose(conn, code, reason.toString());
    });
    ws.on('error', () => {}); // 'close' follows
  }

  onHostMessage(conn, data, isBinary) {
    if (isBinary) {
      this.gw.record('host-binary', { conn: conn.id, computerId: conn.computer?.id ?? null, bytes: data.length });
      if (conn.state === 'hello') this.rejectHost(conn, CLOSE.badHello, 'first message must be hello');
      return;
    }
    const raw = data.toString('utf8');
    const msg = parse(raw);
    if (conn.state === 'hello') {
      this.onHello(conn, raw, msg);
      return;
    }
    if (conn.state !== 'open') return;
    const computerId = conn.computer.id;
    this.gw.record('host-message', { conn: conn.id, computerId, type: isObject(msg) ? msg.type ?? null : null, raw });
    if (!isObject(msg)) {
      this.gw.record('host-bad-message', { conn: conn.id, computerId, reason: 'not a JSON object' });
      return;
    }
    if (msg.type !== 'signal') {
      this.gw.record('host-bad-message', { conn: conn.id, computerId, reason: `unexpected type ${JSON.stringify(msg.type)}` });
      return;
    }
    const peer = typeof msg.to === 'string' ? this.peers.get(msg.to) : undefined;
    if (!peer || peer.computerId !== computerId) {
      this.gw.record('signal-dropped', { from: 'host', computerId, to: msg.to ?? null, reason: 'no such peer of this host' });
      return;
    }
    const payload = msg.payload === undefined ? null : msg.payload;
    send(peer.viewer.ws, { type: 'signal', payload });
    const payloadKind = isObject(payload) && typeof payload.kind === 'string' ? payload.kind : null;
    this.gw.record('signal-to-viewer', { computerId, peerId: peer.peerId, payloadKind });
    if (payloadKind === 'consent') this.gw.record('consent', { computerId, peerId: peer.peerId, state: payload.state ?? null });
  }

  onHello(conn, raw, msg) {
    const ticket = isObject(msg) && typeof msg.ticket === 'string' ? msg.ticket : null;
    const shown = ticket ? raw.split(JSON.stringify(ticket)).join('"***"') : raw;
    this.gw.record('host-hello', { conn: conn.id, raw: shown });
    if (!isObject(msg) || msg.type !== 'hello' || ticket === null) {
      this.rejectHost(conn, CLOSE.badHello, 'first message must be hello with a ticket');
      return;
    }
    const t = this.takeTicket(ticket);
    const computer = t && this.gw.dir.computers.get(t.computerId);
    if (!computer) {
      this.rejectHost(conn, CLOSE.badTicket, 'ticket is not valid (unknown, used or expired)');
      return;
    }
    conn.computer = computer;
    const f = this.gw.faults.takeAfterHello();
    if (f) this.gw.record('fault', { fault: 'afterHello', settings: { ...f, messages: f.messages ? f.messages.length : undefined } });
    if (f?.action === 'close' || f?.action === 'terminate') {
      conn.state = 'dropped';
      this.gw.record('host-dropped', { conn: conn.id, computerId: computer.id, mode: f.action });
      if (f.action === 'close') conn.ws.close(f.closeCode ?? CLOSE.faultAfterHello, 'dropped after hello');
      else conn.ws.terminate();
      return;
    }
    conn.state = 'open';
    conn.connectedAt = Date.now();
    const old = this.hosts.get(computer.id);
    this.hosts.set(computer.id, conn);
    if (old) {
      old.replaced = true;
      old.state = 'replaced';
      old.ws.close(CLOSE.replaced, 'replaced by a newer connection');
    }
    this.gw.record('host-connected', {
      conn: conn.id, computerId: computer.id, practiceId: computer.practiceId, hostname: computer.hostname,
    });
    const extra = f?.action === 'garbage' ? GARBAGE_FRAMES : f?.action === 'messages' ? f.messages : [];
    for (const m of extra) send(conn.ws, m);
    if (this.gw.sendReady && !f?.noReady) send(conn.ws, { type: 'ready' });
    const left = this.pendingLeft.get(computer.id) ?? [];
    this.pendingLeft.delete(computer.id);
    for (const peerId of left) {
      send(conn.ws, { type: 'client-left', peerId });
      this.gw.record('client-left-sent', { computerId: computer.id, peerId, late: true });
    }
    for (const peer of this.peers.values()) {
      if (peer.computerId === computer.id) send(peer.viewer.ws, { type: 'host-online', peerId: peer.peerId });
    }
    for (const v of [...this.waiting]) {
      if (v.waiting.practiceId === computer.practiceId && (!v.waiting.computerId || v.waiting.computerId === computer.id)) {
        this.waiting.delete(v);
        v.waiting = null;
        this.attach(v, conn);
      }
    }
  }

  rejectHost(conn, code, reason) {
    conn.state = 'rejected';
    this.gw.record('host-rejected', { conn: conn.id, reason });
    send(conn.ws, { type: 'error', error: reason });
    conn.ws.close(code, reason);
  }

  onHostClose(conn, code, reason) {
    const computer = conn.computer;
    this.gw.record('host-disconnected', { conn: conn.id, computerId: computer?.id ?? null, code, reason, replaced: conn.replaced });
    if (!computer || this.hosts.get(computer.id) !== conn) return;
    this.hosts.delete(computer.id);
    for (const peer of this.peers.values()) {
      if (peer.computerId === computer.id) send(peer.viewer.ws, { type: 'host-offline', peerId: peer.peerId });
    }
  }

  pingHosts() {
    for (const conn of this.hosts.values()) {
      if (conn.ws.readyState === WebSocket.OPEN) conn.ws.ping();
    }
  }

  findHost(practiceId, computerId) {
    let best = null;
    for (const conn of this.hosts.values()) {
      if (conn.computer.practiceId !== practiceId) continue;
      if (computerId && conn.computer.id !== computerId) continue;
      if (!best || conn.connectedAt > best.connectedAt) best = conn;
    }
    return best;
  }

  hostsFor(target = {}) {
    const list = [...this.hosts.values()];
    if (target.computerId) return list.filter((c) => c.computer.id === target.computerId);
    if (target.practiceId) return list.filter((c) => c.computer.practiceId === target.practiceId);
    return list;
  }

  // Sends raw text, a Buffer (binary frame) or a JSON value to matching hosts.
  sendToHost(target, data) {
    const list = this.hostsFor(target);
    for (const conn of list) send(conn.ws, data);
    return list.length;
  }

  dropHost(target, mode = 'close') {
    const list = this.hostsFor(target);
    for (const conn of list) {
      this.gw.record('host-dropped', { conn: conn.id, computerId: conn.computer.id, mode });
      if (mode === 'terminate') conn.ws.terminate();
      else conn.ws.close(CLOSE.faultAfterHello, 'dropped by the gateway');
    }
    return list.length;
  }

  // ---- viewers ----

  onViewer(ws) {
    const v = { id: ++this.connSeq, ws, identity: null, peer: null, waiting: null };
    const timer = setTimeout(() => {
      if (!v.identity) ws.close(CLOSE.helloTimeout, 'no viewer-hello');
    }, this.gw.helloTimeoutMs);
    ws.on('message', (data, isBinary) => this.onViewerMessage(v, data, isBinary));
    ws.on('close', () => {
      clearTimeout(timer);
      this.waiting.delete(v);
      if (v.peer) this.leave(v);
      if (v.identity) this.gw.record('viewer-closed', { conn: v.id, viewer: v.identity.viewer ?? null });
    });
    ws.on('error', () => {});
  }

  viewerError(v, code, error) {
    send(v.ws, { type: 'error', code, error });
  }

  onViewerMessage(v, data, isBinary) {
    const msg = isBinary ? undefined : parse(data.toString('utf8'));
    if (!v.identity) {
      const identity = isObject(msg) && msg.type === 'viewer-hello' && typeof msg.token === 'string'
        ? this.gw.dir.viewerByToken(msg.token) : null;
      if (!identity) {
        this.gw.record('viewer-rejected', { conn: v.id });
        this.viewerError(v, 'unauthorized', 'the first message must be viewer-hello with a valid token');
        v.ws.close(CLOSE.unauthorized, 'unauthorized');
        return;
      }
      v.identity = identity;
      this.gw.record('viewer-hello', { conn: v.id, viewer: identity.viewer ?? null, who: identity.who ?? null });
      send(v.ws, { type: 'welcome', ...identity });
      return;
    }
    if (!isObject(msg) || typeof msg.type !== 'string') {
      this.viewerError(v, 'bad-message', 'messages must be JSON objects with a type');
      return;
    }
    switch (msg.type) {
      case 'join': this.join(v, msg); break;
      case 'signal': this.viewerSignal(v, msg); break;
      case 'leave': {
        const peerId = v.peer?.peerId ?? null;
        this.waiting.delete(v);
        v.waiting = null;
        if (v.peer) this.leave(v);
        send(v.ws, { type: 'left', peerId });
        break;
      }
      default: this.viewerError(v, 'bad-message', `unknown type ${JSON.stringify(msg.type)}`);
    }
  }

  join(v, msg) {
    if (typeof msg.practiceId !== 'string' || msg.practiceId === ''
      || (msg.computerId !== undefined && typeof msg.computerId !== 'string')
      || (msg.wait !== undefined && typeof msg.wait !== 'boolean')) {
      this.viewerError(v, 'bad-message', 'join needs practiceId (string), and optionally computerId (string) and wait (boolean)');
      return;
    }
    if (v.peer) this.leave(v);
    this.waiting.delete(v);
    v.waiting = null;
    const host = this.findHost(msg.practiceId, msg.computerId);
    if (host) {
      this.attach(v, host);
    } else if (msg.wait) {
      v.waiting = { practiceId: msg.practiceId, computerId: msg.computerId ?? null };
      this.waiting.add(v);
      send(v.ws, { type: 'waiting', practiceId: msg.practiceId });
    } else {
      this.viewerError(v, 'offline', 'no host of that practice is online');
    }
  }

  attach(v, host) {
    const peerId = `peer-${crypto.randomBytes(8).toString('hex')}`;
    const computer = host.computer;
    const peer = { peerId, viewer: v, computerId: computer.id, practiceId: computer.practiceId };
    this.peers.set(peerId, peer);
    v.peer = peer;
    send(host.ws, { type: 'client-joined', peerId, ...v.identity });
    this.gw.record('client-joined-sent', { computerId: computer.id, peerId, viewer: v.identity.viewer ?? null });
    send(v.ws, {
      type: 'joined', peerId, practiceId: computer.practiceId, computerId: computer.id, hostname: computer.hostname,
      iceServers: this.gw.viewerIceServers(v.identity.viewer),
    });
  }

  leave(v) {
    const peer = v.peer;
    v.peer = null;
    this.peers.delete(peer.peerId);
    const host = this.hosts.get(peer.computerId);
    if (host) {
      send(host.ws, { type: 'client-left', peerId: peer.peerId });
      this.gw.record('client-left-sent', { computerId: peer.computerId, peerId: peer.peerId, late: false });
    } else {
      const list = this.pendingLeft.get(peer.computerId) ?? [];
      if (list.length < MAX_PENDING_LEFT) list.push(peer.peerId);
      this.pendingLeft.set(peer.computerId, list);
      this.gw.record('client-left-pending', { computerId: peer.computerId, peerId: peer.peerId });
    }
  }

  viewerSignal(v, msg) {
    if (!v.peer) {
      this.viewerError(v, 'not-joined', 'join a host before sending signals');
      return;
    }
    if (!('payload' in msg)) {
      this.viewerError(v, 'bad-message', 'signal needs a payload');
      return;
    }
    const host = this.hosts.get(v.peer.computerId);
    if (!host) {
      this.viewerError(v, 'offline', 'the host is not connected; the signal was dropped');
      return;
    }
    send(host.ws, { type: 'signal', from: v.peer.peerId, payload: msg.payload });
    const payloadKind = isObject(msg.payload) && typeof msg.payload.kind === 'string' ? msg.payload.kind : null;
    this.gw.record('signal-to-host', { computerId: v.peer.computerId, peerId: v.peer.peerId, payloadKind });
  }

  snapshot() {
    return {
      hosts: [...this.hosts.values()].map((c) => ({
        conn: c.id, computerId: c.computer.id, practiceId: c.computer.practiceId, hostname: c.computer.hostname,
        connectedAt: new Date(c.connectedAt).toISOString(), pongs: c.pongs,
      })),
      peers: [...this.peers.values()].map((p) => ({
        peerId: p.peerId, computerId: p.computerId, practiceId: p.practiceId, ...p.viewer.identity,
      })),
      waitingViewers: this.waiting.size,
    };
  }

  close() {
    if (this.pingTimer) clearInterval(this.pingTimer);
    for (const ws of this.wss.clients) ws.terminate();
    this.wss.close();
  }
}
