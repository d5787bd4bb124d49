// The viewer's side of the `files` channel: browsing the office computer's folders, sending files to
// it (uploads), and taking the files it sends (its outbox, and files asked for with `get`).
// Pure code: no DOM, so Node can import and test it against a fake channel.
//
// Wire rules this side keeps:
// - One upload at a time, sent only after the office's `accept`, with exactly the announced size, in
//   binary messages of CHUNK_BYTES. The office reads each message into a 65,535-byte buffer.
// - Sending pauses while more than BUFFER_HIGH bytes wait on the channel and goes on when it has
//   drained to BUFFER_LOW, and the file is read READ_BYTES at a time: memory stays flat whatever
//   the file's size.
// - Every `in-offer` is answered before the office stops waiting (30 s): by the person, by the
//   auto-accept switch, at once for a file this page asked for with `get`, or else declined at
//   ANSWER_MS (an outbox file is offered again a little later).
// - An outbox file is confirmed with `in-received` as soon as `in-done` has arrived; `in-cancel` is
//   the only way to turn one down for good.

import { parseControl } from './messages.js';

export const CHUNK_BYTES = 16384;
export const BUFFER_HIGH = 4 * 1024 * 1024; // the same brake as the office's sender
export const BUFFER_LOW = 1024 * 1024;
export const READ_BYTES = 1024 * 1024;
export const ANSWER_MS = 25000; // a little before the office's 30 s
const KEEP_MESSAGES = 200;
const KEEP_TRANSFERS = 50;

// Upload states: queued → offered → sending → finishing (all bytes out, waiting for `done`) → done;
// or failed (the office's `error`, a send failure, the channel closing) or cancelled.
// Incoming states: offered → receiving → done (confirmed), or declined, cancelling → cancelled,
// failed (`in-error`), expired (unanswered, declined for the person), or lost (the channel closed).
export const FINAL = new Set(['done', 'failed', 'cancelled', 'declined', 'expired', 'lost']);

// Reads one text message of the channel: an object with a string `t`, or null (the control
// channel's reader: the same shape).
export const parseFilesMessage = parseControl;

const str = (v) => (typeof v === 'string' ? v : '');
const count = (v) => (Number.isSafeInteger(v) && v >= 0 ? v : 0);

// One listing entry as shown: the office's fields, checked; order kept (folders come first).
// The line under a listing that the office cut: "Showing the first N of M entries."; null otherwise.
export function cutNotice(listing) {
  if (!listing?.cut) return null;
  return `Showing the first ${listing.entries.length} of ${Math.max(listing.total, listing.entries.length)} entries.`;
}

export function readEntry(e) {
  if (!e || typeof e !== 'object') return null;
  if (typeof e.name !== 'string' || e.name === '') return null;
  return { name: e.name, dir: e.dir === true, size: e.dir === true ? 0 : count(e.size), mod: str(e.mod) };
}

// Joins an office folder path and a name with a backslash (drive roots already end in one).
export function joinPath(dir, name) {
  if (!dir) return name;
  return /[\\/]$/.test(dir) ? `${dir}${name}` : `${dir}\\${name}`;
}

// The last element of an office path.
export function baseName(p) {
  const parts = String(p).split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : '';
}

// The crumbs of an office path: [{label, path}], from "This computer" (the drive list) down.
export function breadcrumbs(p) {
  const out = [{ label: 'This computer', path: '' }];
  if (!p) return out;
  const parts = p.split('\\').filter(Boolean);
  let at = '';
  for (const [i, part] of parts.entries()) {
    at = i === 0 ? `${part}\\` : joinPath(at, part);
    out.push({ label: i === 0 ? `${part}\\` : part, path: at });
  }
  return out;
}

// Sizes for people: 1 KB is 1,024 bytes, one decimal below 10 units.
export function sizeText(n) {
  if (!Number.isFinite(n) || n < 0) return '';
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  let v = n;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u += 1;
  }
  if (u === 0) return `${n} ${n === 1 ? 'byte' : 'bytes'}`;
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[u]}`;
}

// A source of bytes to upload: {name, size, read(start, end) → Promise<Uint8Array>}.
export function blobSource(blob, name = blob.name) {
  return {
    name,
    size: blob.size,
    read: async (start, end) => new Uint8Array(await blob.slice(start, end).arrayBuffer()),
  };
}

export function bytesSource(name, bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  return { name, size: b.length, read: async (start, end) => b.subarray(start, end) };
}

// `size` bytes of a repeating pattern, for measurements: no memory beyond one block.
export function patternSource(name, size, block = new Uint8Array(READ_BYTES).map((_, i) => (i * 131 + 7) & 0xff)) {
  return {
    name,
    size,
    read: async (start, end) => {
      const out = new Uint8Array(end - start);
      for (let at = 0; at < out.length;) {
        const off = (start + at) % block.length;
        const n = Math.min(block.length - off, out.length - at);
        out.set(block.subarray(off, off + n), at);
        at += n;
      }
      return out;
    },
  };
}

// The protocol over one `files` channel. `channel` is an RTCDataChannel or a fake with send(),
// readyState, bufferedAmount, bufferedAmountLowThreshold and add/removeEventListener for
// 'bufferedamountlow'. hooks: onChange(what), onSaved(incoming, blob-or-null), log(text),
// now() for times (tests), keepBytes (default true: keep received bytes for saving).
export class FilesClient {
  constructor(channel, hooks = {}) {
    this.channel = channel;
    this.hooks = hooks;
    this.keepBytes = hooks.keepBytes !== false;
    this.autoAccept = false;
    this.listing = null; // {path, up, entries} of the last ls-result
    this.listingError = null; // {path, message} of the last fs-error that answered ls
    this.lastAsked = null; // the path of the last ls sent
    this.uploads = []; // newest last
    this.incoming = [];
    this.mkdirs = []; // {id, dir, name, state: 'asked'|'made'|'failed', path, message}
    this.gets = []; // {path, state: 'asked'|'offered'|'failed', message}
    this.messages = []; // the office's text messages, newest last
    this.errors = []; // texts shown to the person, newest last
    this.ignoredBinary = 0;
    this.nextId = 0;
    this.closed = false;
    this.pumping = null;
    this.timers = new Set();
    if ('bufferedAmountLowThreshold' in channel) channel.bufferedAmountLowThreshold = BUFFER_LOW;
  }

  id(prefix) {
    this.nextId += 1;
    return `${prefix}${Date.now().toString(36)}-${this.nextId}`;
  }

  changed(what) {
    this.hooks.onChange?.(what);
  }

  log(text) {
    this.hooks.log?.(text);
  }

  error(text) {
    this.errors.push(text);
    if (this.errors.length > KEEP_MESSAGES) this.errors.shift();
    this.changed('error');
  }

  open() {
    return !this.closed && this.channel.readyState === 'open';
  }

  sendJSON(msg) {
    if (!this.open()) return false;
    try {
      this.channel.send(JSON.stringify(msg));
      return true;
    } catch (err) {
      this.log(`files: could not send ${msg.t}: ${err.message}`);
      return false;
    }
  }

  // ---- browsing ----

  ls(path = '') {
    this.lastAsked = path;
    return this.sendJSON({ t: 'ls', path });
  }

  up() {
    return this.listing ? this.ls(this.listing.up) : this.ls('');
  }

  mkdir(dir, name) {
    const id = this.id('m');
    this.mkdirs.push({ id, dir, name, state: 'asked', path: '', message: '' });
    if (this.mkdirs.length > KEEP_TRANSFERS) this.mkdirs.shift();
    this.sendJSON({ t: 'mkdir', id, path: dir, name });
    this.changed('mkdir');
    return id;
  }

  // Asks for one file; its in-offer is accepted without asking the person again.
  get(path) {
    this.gets.push({ path, name: baseName(path), state: 'asked', message: '' });
    if (this.gets.length > KEEP_TRANSFERS) this.gets.shift();
    this.sendJSON({ t: 'get', path });
    this.changed('get');
  }

  // ---- uploads ----

  // Queues a file; it is offered as soon as no other upload is under way. `dir` (optional) is the
  // office folder to put it in; without it the office uses the desktop.
  upload(source, dir = '') {
    const up = {
      id: this.id('u'), name: source.name, size: source.size, dir, state: 'queued', sent: 0,
      savedAs: '', message: '', startedAt: 0, endedAt: 0, source,
    };
    this.uploads.push(up);
    this.trim(this.uploads);
    this.changed('upload');
    this.nextUpload();
    return up.id;
  }

  currentUpload() {
    return this.uploads.find((u) => u.state === 'offered' || u.state === 'sending' || u.state === 'finishing') ?? null;
  }

  nextUpload() {
    if (this.currentUpload() || !this.open()) return;
    const up = this.uploads.find((u) => u.state === 'queued');
    if (!up) return;
    up.state = 'offered';
    up.startedAt = this.now();
    const offer = { t: 'offer', id: up.id, name: up.name, size: up.size };
    if (up.dir) offer.dir = up.dir;
    this.sendJSON(offer);
    this.changed('upload');
  }

  // Cancels an upload (the current one by default). Returns whether there was one to cancel.
  cancelUpload(id) {
    const up = id ? this.uploads.find((u) => u.id === id) : this.currentUpload();
    if (!up || FINAL.has(up.state)) return false;
    const wasOffered = up.state !== 'queued';
    this.endUpload(up, 'cancelled', '');
    if (wasOffered) this.sendJSON({ t: 'cancel', id: up.id });
    this.nextUpload();
    return true;
  }

  endUpload(up, state, message) {
    up.state = state;
    up.message = message;
    up.endedAt = this.now();
    up.source = null;
    this.changed('upload');
  }

  async pump(up) {
    const ch = this.channel;
    try {
      while (up.sent < up.size) {
        if (up.state !== 'sending' || !this.open()) return;
        if (ch.bufferedAmount > BUFFER_HIGH) {
          await this.drained();
          continue;
        }
        const end = Math.min(up.size, up.sent + READ_BYTES);
        const block = await up.source.read(up.sent, end);
        if (block.length !== end - up.sent) throw new Error('the file changed while it was being sent');
        for (let at = 0; at < block.length; at += CHUNK_BYTES) {
          if (up.state !== 'sending' || !this.open()) return;
          ch.send(block.subarray(at, Math.min(block.length, at + CHUNK_BYTES)));
          up.sent += Math.min(CHUNK_BYTES, block.length - at);
        }
        this.changed('progress');
      }
      if (up.state === 'sending') {
        up.state = 'finishing';
        this.changed('upload');
      }
    } catch (err) {
      if (up.state !== 'sending') return;
      this.endUpload(up, 'failed', `Sending stopped: ${err.message}`);
      this.error(`${up.name}: sending stopped: ${err.message}`);
      this.sendJSON({ t: 'cancel', id: up.id });
      this.nextUpload();
    }
  }

  // Resolves once the channel's queue has drained to BUFFER_LOW, or it closed.
  drained() {
    const ch = this.channel;
    return new Promise((resolve) => {
      let poll = null;
      const done = () => {
        ch.removeEventListener?.('bufferedamountlow', done);
        clearInterval(poll);
        resolve();
      };
      ch.addEventListener?.('bufferedamountlow', done);
      // In case the event is missed (the queue drained before we listened) or the channel closes.
      poll = setInterval(() => { if (ch.bufferedAmount <= BUFFER_LOW || !this.open()) done(); }, 50);
    });
  }

  // ---- incoming files ----

  findIncoming(id) {
    return this.incoming.find((f) => f.id === id) ?? null;
  }

  acceptIncoming(id) {
    const f = this.findIncoming(id);
    if (!f || f.state !== 'offered') return false;
    this.clearTimer(f);
    f.state = 'receiving';
    f.startedAt = this.now();
    this.sendJSON({ t: 'in-accept', id });
    this.changed('incoming');
    return true;
  }

  declineIncoming(id, state = 'declined') {
    const f = this.findIncoming(id);
    if (!f || f.state !== 'offered') return false;
    this.clearTimer(f);
    f.state = state;
    f.endedAt = this.now();
    this.sendJSON({ t: 'in-decline', id });
    this.changed('incoming');
    return true;
  }

  // Turns a file down for good (the office keeps it but offers it no more), before or while it comes.
  cancelIncoming(id) {
    const f = this.findIncoming(id);
    if (!f || (f.state !== 'offered' && f.state !== 'receiving')) return false;
    this.clearTimer(f);
    f.state = 'cancelling';
    f.chunks = [];
    this.sendJSON({ t: 'in-cancel', id });
    this.changed('incoming');
    return true;
  }

  clearTimer(f) {
    if (f.timer) {
      clearTimeout(f.timer);
      this.timers.delete(f.timer);
      f.timer = null;
    }
  }

  setAutoAccept(on) {
    this.autoAccept = Boolean(on);
    if (this.autoAccept) for (const f of this.incoming) if (f.state === 'offered') this.acceptIncoming(f.id);
  }

  onInOffer(msg) {
    const id = str(msg.id);
    if (!id || this.findIncoming(id)) return;
    const name = str(msg.name);
    const f = {
      id, name, size: count(msg.size), state: 'offered', received: 0, chunks: [], message: '',
      asked: false, offeredAt: this.now(), startedAt: 0, endedAt: 0, timer: null,
    };
    // A file this page asked for: the oldest open `get` with that name.
    const g = this.gets.find((x) => x.state === 'asked' && x.name === name);
    if (g) {
      g.state = 'offered';
      f.asked = true;
    }
    this.incoming.push(f);
    this.trim(this.incoming);
    this.changed('incoming');
    if (f.asked || this.autoAccept) {
      this.acceptIncoming(id);
      return;
    }
    f.timer = setTimeout(() => {
      this.timers.delete(f.timer);
      f.timer = null;
      if (this.declineIncoming(id, 'expired')) this.log(`files: ${name} was not answered in time; the office may offer it again`);
    }, ANSWER_MS);
    this.timers.add(f.timer);
  }

  onBinary(data) {
    const f = this.incoming.find((x) => x.state === 'receiving' || x.state === 'cancelling');
    if (!f || f.state === 'cancelling') {
      this.ignoredBinary += 1;
      return;
    }
    const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
    f.received += bytes.length;
    if (this.keepBytes) f.chunks.push(bytes);
    else if (this.hooks.onChunk) this.hooks.onChunk(f, bytes);
    this.changed('progress');
  }

  onInDone(msg) {
    const f = this.findIncoming(str(msg.id));
    if (!f || f.state !== 'receiving') return;
    if (str(msg.name)) f.name = str(msg.name);
    f.state = 'done';
    f.endedAt = this.now();
    const parts = f.chunks;
    f.chunks = [];
    this.sendJSON({ t: 'in-received', id: f.id });
    this.changed('incoming');
    this.hooks.onSaved?.(f, this.keepBytes ? parts : null);
  }

  // ---- the office's messages ----

  // Takes one message of the channel: a string (JSON) or binary data (ArrayBuffer or a view).
  handle(data) {
    if (typeof data !== 'string') {
      this.onBinary(data);
      return;
    }
    const msg = parseFilesMessage(data);
    if (!msg) return;
    this.messages.push(msg.t === 'ls-result' ? { t: msg.t, path: msg.path, up: msg.up, entries: Array.isArray(msg.entries) ? msg.entries.length : 0 } : msg);
    if (this.messages.length > KEEP_MESSAGES) this.messages.shift();
    switch (msg.t) {
      case 'ls-result':
        this.listing = {
          path: str(msg.path),
          up: str(msg.up),
          entries: (Array.isArray(msg.entries) ? msg.entries : []).map(readEntry).filter(Boolean),
        };
        // A listing the office had to cut to fit one message says so, with how many it had.
        if (msg.cut === true) {
          this.listing.cut = true;
          this.listing.total = Number.isSafeInteger(msg.total) && msg.total >= 0 ? msg.total : this.listing.entries.length;
        }
        this.listingError = null;
        this.changed('listing');
        break;
      case 'fs-error': {
        const message = str(msg.message);
        if (typeof msg.path === 'string') {
          this.listingError = { path: msg.path, message };
          this.error(`Cannot open ${msg.path || 'the drive list'}: ${message}`);
        } else {
          // No path: a `get` that could not start; the oldest one still waiting.
          const g = this.gets.find((x) => x.state === 'asked');
          if (g) {
            g.state = 'failed';
            g.message = message;
          }
          this.error(g ? `Cannot fetch ${g.name}: ${message}` : message);
        }
        break;
      }
      case 'mkdir-ok': {
        const m = this.mkdirs.find((x) => x.id === msg.id);
        if (m) {
          m.state = 'made';
          m.path = str(msg.path);
        }
        this.changed('mkdir');
        break;
      }
      case 'mkdir-error': {
        const m = this.mkdirs.find((x) => x.id === msg.id);
        if (m) {
          m.state = 'failed';
          m.message = str(msg.message);
        }
        this.error(`Cannot make the folder${m ? ` ${m.name}` : ''}: ${str(msg.message)}`);
        break;
      }
      case 'accept': {
        const up = this.uploads.find((u) => u.id === msg.id);
        if (!up || up.state !== 'offered') break;
        up.savedAs = str(msg.name);
        up.state = up.size === 0 ? 'finishing' : 'sending';
        this.changed('upload');
        if (up.state === 'sending') this.pumping = this.pump(up);
        break;
      }
      case 'done': {
        const up = this.uploads.find((u) => u.id === msg.id);
        if (!up || (up.state !== 'finishing' && up.state !== 'sending' && up.state !== 'offered')) break;
        if (str(msg.name)) up.savedAs = str(msg.name);
        this.endUpload(up, 'done', '');
        this.nextUpload();
        break;
      }
      case 'error': {
        const message = str(msg.message);
        const up = this.uploads.find((u) => u.id === msg.id);
        if (up && !FINAL.has(up.state) && up.state !== 'queued') {
          this.endUpload(up, 'failed', message);
          this.error(`${up.name} was not sent: ${message}`);
          this.nextUpload();
        } else {
          this.error(message);
        }
        break;
      }
      case 'in-offer':
        this.onInOffer(msg);
        break;
      case 'in-done':
        this.onInDone(msg);
        break;
      case 'in-error': {
        const f = this.findIncoming(str(msg.id));
        if (f && !FINAL.has(f.state)) {
          this.clearTimer(f);
          f.state = 'failed';
          f.message = str(msg.message);
          f.chunks = [];
          f.endedAt = this.now();
        }
        this.error(`${f ? f.name : 'A file'} could not be received: ${str(msg.message)}`);
        this.changed('incoming');
        break;
      }
      case 'in-cancelled': {
        const f = this.findIncoming(str(msg.id));
        if (f && f.state === 'cancelling') {
          f.state = 'cancelled';
          f.endedAt = this.now();
          this.changed('incoming');
        }
        break;
      }
      default:
        break;
    }
  }

  // The channel closed: whatever was under way is over.
  close() {
    if (this.closed) return;
    this.closed = true;
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    for (const up of this.uploads) if (!FINAL.has(up.state)) this.endUpload(up, 'failed', 'The connection closed.');
    for (const f of this.incoming) {
      if (FINAL.has(f.state)) continue;
      f.timer = null;
      f.state = 'lost';
      f.chunks = [];
      f.endedAt = this.now();
    }
    this.changed('closed');
  }

  now() {
    return this.hooks.now ? this.hooks.now() : Date.now();
  }

  trim(list) {
    while (list.length > KEEP_TRANSFERS) {
      const i = list.findIndex((x) => FINAL.has(x.state));
      if (i < 0) break;
      list.splice(i, 1);
    }
  }

  // A plain copy for tests and the page's state: no sources, chunks or timers.
  snapshot() {
    const up = ({ source, ...rest }) => rest;
    const inc = ({ chunks, timer, ...rest }) => rest;
    return {
      open: this.open(),
      autoAccept: this.autoAccept,
      listing: this.listing && { ...this.listing, entries: this.listing.entries.map((e) => ({ ...e })) },
      listingError: this.listingError && { ...this.listingError },
      lastAsked: this.lastAsked,
      uploads: this.uploads.map(up),
      incoming: this.incoming.map(inc),
      mkdirs: this.mkdirs.map((m) => ({ ...m })),
      gets: this.gets.map((g) => ({ ...g })),
      messages: this.messages.map((m) => ({ ...m })),
      errors: [...this.errors],
      ignoredBinary: this.ignoredBinary,
    };
  }
}
