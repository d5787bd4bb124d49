// The files panel of the viewer page: the office's folders, uploads by picker or drag and drop, the
// office's files with their answers, and the office's messages as they come. Browser only; the
// protocol itself is in files-protocol.js.
import {
  FINAL, FilesClient, baseName, blobSource, breadcrumbs, bytesSource, cutNotice, joinPath, patternSource, sizeText,
} from './files-protocol.js';

const KEEP_SAVED = 20; // received files kept for "Save again" (and for tests to check)
const KEEP_ERRORS = 8;
const RENDER_MS = 100; // progress redraws at most this often

const STATE_TEXT = {
  queued: 'waiting', offered: 'asking the office', sending: 'sending', finishing: 'saving on the office computer',
  done: 'done', failed: 'failed', cancelled: 'cancelled', receiving: 'receiving', cancelling: 'cancelling',
  declined: 'declined', expired: 'not answered in time', lost: 'connection closed',
};

function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'dataset') Object.assign(e.dataset, v);
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k in e) e[k] = v;
    else e.setAttribute(k, v);
  }
  e.append(...children.filter((c) => c !== null && c !== undefined));
  return e;
}

function modText(mod) {
  if (!mod) return '';
  const d = new Date(mod);
  return Number.isNaN(d.getTime()) ? mod : d.toLocaleString();
}

function base64Bytes(b64) {
  const s = atob(b64);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i += 1) out[i] = s.charCodeAt(i);
  return out;
}

const hex = (buf) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, '0')).join('');

export class FilesPanel {
  // hooks: log(text), notice(text)
  constructor(root, hooks = {}) {
    this.hooks = hooks;
    this.client = null;
    this.autoAccept = false;
    this.keepBytes = true;
    this.saved = new Map(); // incoming id -> {name, size, blob, url}
    this.renderTimer = null;
    this.renderSoon = false; // the pending redraw is a full one, right away
    this.fullRender = false;
    const $ = (id) => root.querySelector(`#${id}`);
    this.ui = {
      up: $('files-up'), crumbs: $('files-crumbs'), refresh: $('files-refresh'), mkdir: $('files-mkdir'),
      send: $('files-send'), pick: $('files-pick'), status: $('files-status'), drop: $('files-drop'),
      list: $('files-list').querySelector('tbody'), target: $('files-target'), getForm: $('files-get-form'),
      getPath: $('files-get-path'), get: $('files-get'), auto: $('files-auto'), transfers: $('files-transfers'),
      errors: $('files-errors'),
    };
    this.wire();
    this.render();
  }

  // ---- the channel ----

  attach(channel) {
    this.detach();
    const client = new FilesClient(channel, {
      onChange: (what) => { if (client === this.client) this.changed(what); },
      onSaved: (f, parts) => { if (client === this.client) this.onSaved(f, parts); },
      log: (t) => this.hooks.log?.(t),
      keepBytes: this.keepBytes,
    });
    client.setAutoAccept(this.autoAccept);
    this.client = client;
    const onMessage = (e) => client.handle(e.data);
    channel.addEventListener('message', onMessage);
    const opened = () => {
      this.render();
      client.ls(''); // the drives, to start from
    };
    if (channel.readyState === 'open') opened();
    else channel.addEventListener('open', opened, { once: true });
    channel.addEventListener('close', () => {
      channel.removeEventListener('message', onMessage);
      client.close();
    }, { once: true });
    this.render();
  }

  detach() {
    this.client?.close();
    this.client = null;
    this.render();
  }

  ready() {
    return Boolean(this.client?.open());
  }

  // Where uploads go: the folder shown, or the desktop when only the drives are listed.
  targetDir() {
    return this.client?.listing?.path ?? '';
  }

  // ---- actions ----

  ls(path) {
    this.client?.ls(path);
  }

  sendFiles(fileList) {
    if (!this.ready()) return [];
    const dir = this.targetDir();
    const ids = [];
    for (const f of fileList) ids.push(this.client.upload(blobSource(f), dir));
    this.hooks.log?.(`files: ${ids.length} file(s) queued for ${dir || 'the office desktop'}`);
    return ids;
  }

  makeFolder() {
    const dir = this.targetDir();
    if (!this.ready()) return;
    // eslint-disable-next-line no-alert
    const name = window.prompt(`New folder in ${dir || 'the office computer'}:`, 'New folder');
    if (name && name.trim()) this.client.mkdir(dir, name.trim());
  }

  async sha256(id) {
    const s = this.saved.get(id);
    if (!s) return null;
    return hex(await crypto.subtle.digest('SHA-256', await s.blob.arrayBuffer()));
  }

  // ---- events ----

  wire() {
    const { ui } = this;
    ui.up.addEventListener('click', () => this.client?.up());
    ui.refresh.addEventListener('click', () => this.ls(this.client?.listing?.path ?? this.client?.lastAsked ?? ''));
    ui.mkdir.addEventListener('click', () => this.makeFolder());
    ui.send.addEventListener('click', () => ui.pick.click());
    ui.pick.addEventListener('change', () => {
      this.sendFiles(Array.from(ui.pick.files));
      ui.pick.value = '';
    });
    ui.getForm.addEventListener('submit', (e) => {
      e.preventDefault();
      const p = ui.getPath.value.trim();
      if (p && this.ready()) this.client.get(p);
    });
    ui.getPath.addEventListener('input', () => this.render());
    ui.auto.addEventListener('change', () => {
      this.autoAccept = ui.auto.checked;
      this.client?.setAutoAccept(this.autoAccept);
    });
    const over = (on) => { ui.drop.dataset.over = String(on); };
    ui.drop.addEventListener('dragover', (e) => {
      if (!this.ready() || !e.dataTransfer?.types?.includes('Files')) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'copy';
      over(true);
    });
    ui.drop.addEventListener('dragleave', () => over(false));
    ui.drop.addEventListener('drop', (e) => {
      over(false);
      if (!this.ready() || !e.dataTransfer) return;
      e.preventDefault();
      const files = [];
      let folders = 0;
      const items = Array.from(e.dataTransfer.items ?? []);
      Array.from(e.dataTransfer.files).forEach((f, i) => {
        if (items[i]?.webkitGetAsEntry?.()?.isDirectory) folders += 1;
        else files.push(f);
      });
      if (folders) this.hooks.notice?.('Folders cannot be sent; drop the files inside them.');
      this.sendFiles(files);
    });
  }

  changed(what) {
    if (what === 'error') this.renderErrors();
    if (what === 'mkdir') {
      // A folder made where we are: show it.
      const made = this.client?.mkdirs.at(-1);
      if (made?.state === 'made' && made.dir === this.targetDir()) this.ls(made.dir);
    }
    // Progress redraws only the transfers, at most every RENDER_MS; anything else redraws the panel.
    if (what !== 'progress') this.fullRender = true;
    if (this.renderTimer) {
      if (!this.fullRender || this.renderSoon) return;
      clearTimeout(this.renderTimer);
    }
    this.renderSoon = this.fullRender;
    this.renderTimer = setTimeout(() => {
      this.renderTimer = null;
      this.renderSoon = false;
      if (this.fullRender) this.render();
      else this.renderTransfers();
      this.fullRender = false;
    }, this.fullRender ? 0 : RENDER_MS);
  }

  onSaved(f, parts) {
    const entry = { name: f.name, size: f.received, blob: null, url: '' };
    if (parts) {
      entry.blob = new Blob(parts);
      entry.url = URL.createObjectURL(entry.blob);
      // Hand it to the browser's downloads, under the office's name.
      el('a', { href: entry.url, download: f.name }).click();
    }
    this.saved.set(f.id, entry);
    while (this.saved.size > KEEP_SAVED) {
      const [oldId, old] = this.saved.entries().next().value;
      if (old.url) URL.revokeObjectURL(old.url);
      this.saved.delete(oldId);
    }
    this.hooks.log?.(`files: received ${f.name} (${f.received} bytes)`);
    this.hooks.notice?.(`${f.name} arrived from the office computer.`);
  }

  // ---- drawing ----

  render() {
    const { ui } = this;
    const c = this.client;
    const ready = this.ready();
    const listing = c?.listing ?? null;
    for (const b of [ui.refresh, ui.send, ui.mkdir]) b.disabled = !ready;
    ui.mkdir.disabled = !ready || !listing?.path;
    ui.up.disabled = !ready || !listing || listing.path === '';
    ui.get.disabled = !ready || ui.getPath.value.trim() === '';
    ui.auto.checked = this.autoAccept;
    ui.target.textContent = listing?.path ? listing.path : 'the office desktop';

    if (!c) ui.status.textContent = 'The office computer\'s files appear here once connected.';
    else if (!ready) ui.status.textContent = c.closed ? 'The files connection closed.' : 'Opening the files connection…';
    else if (c.listingError && c.listingError.path === c.lastAsked) ui.status.textContent = c.listingError.message;
    else if (!listing) ui.status.textContent = 'Loading…';
    else if (cutNotice(listing)) ui.status.textContent = cutNotice(listing);
    else ui.status.textContent = listing.path === '' ? `${listing.entries.length} drive(s)` : `${listing.entries.length} item(s)`;

    ui.crumbs.replaceChildren(...breadcrumbs(listing?.path ?? '').flatMap((cr, i, all) => {
      const last = i === all.length - 1;
      const b = el('button', { type: 'button', textContent: cr.label, disabled: !ready, onclick: () => this.ls(cr.path) });
      if (last) b.setAttribute('aria-current', 'page');
      return i === 0 ? [b] : [el('span', { className: 'sep', textContent: '›' }), b];
    }));

    ui.list.replaceChildren(...(listing?.entries ?? []).map((e) => {
      const full = joinPath(listing.path, e.name);
      const open = () => (e.dir ? this.ls(full) : this.client?.get(full));
      const row = el('tr', { dataset: { dir: String(e.dir), name: e.name }, ondblclick: open },
        el('td', {}, el('button', {
          type: 'button',
          className: 'entry',
          textContent: e.name,
          title: e.dir ? 'Open' : 'Double-click to fetch',
          onclick: () => {
            if (e.dir) open();
            else {
              this.ui.getPath.value = full;
              this.render();
            }
          },
        })),
        el('td', { className: 'num', textContent: e.dir ? '' : sizeText(e.size) }),
        el('td', { textContent: modText(e.mod) }),
        el('td', {}, e.dir ? null : el('button', { type: 'button', textContent: 'Fetch', disabled: !ready, onclick: open })));
      return row;
    }));

    this.renderTransfers();
    this.renderErrors();
  }

  renderTransfers() {
    const c = this.client;
    const items = [];
    const progress = (done, size, state) => (FINAL.has(state) && state !== 'done' ? null
      : el('progress', { max: Math.max(size, 1), value: size === 0 && state === 'done' ? 1 : done }));
    for (const u of c?.uploads ?? []) {
      const label = `↑ ${u.name}${u.savedAs && u.savedAs !== u.name ? ` (saved as ${u.savedAs})` : ''} → ${u.dir || 'the office desktop'}`;
      items.push({
        at: u.startedAt || Infinity,
        li: el('li', { dataset: { kind: 'upload', id: u.id, state: u.state } },
          el('span', { textContent: label }),
          progress(u.sent, u.size, u.state),
          el('span', { textContent: `${sizeText(u.sent)} of ${sizeText(u.size)} · ${STATE_TEXT[u.state] ?? u.state}${u.message ? `: ${u.message}` : ''}` }),
          FINAL.has(u.state) ? null : el('button', { type: 'button', textContent: 'Cancel', onclick: () => c.cancelUpload(u.id) })),
      });
    }
    for (const f of c?.incoming ?? []) {
      const saved = this.saved.get(f.id);
      const buttons = [];
      if (f.state === 'offered') {
        buttons.push(el('button', { type: 'button', textContent: 'Accept', onclick: () => c.acceptIncoming(f.id) }));
        buttons.push(el('button', { type: 'button', textContent: 'Not now', title: 'The office offers it again later', onclick: () => c.declineIncoming(f.id) }));
      }
      if (f.state === 'offered' || f.state === 'receiving') {
        buttons.push(el('button', { type: 'button', textContent: 'Cancel', title: 'Do not take this file', onclick: () => c.cancelIncoming(f.id) }));
      }
      if (saved?.url) buttons.push(el('a', { href: saved.url, download: saved.name, textContent: 'Save again' }));
      items.push({
        at: f.offeredAt,
        li: el('li', { dataset: { kind: 'incoming', id: f.id, state: f.state } },
          el('span', { textContent: `↓ ${f.name}${f.asked ? '' : ' (from the office\'s outbox)'}` }),
          progress(f.received, f.size, f.state),
          el('span', { textContent: `${sizeText(f.received)} of ${sizeText(f.size)} · ${f.state === 'offered' ? 'offered to you' : STATE_TEXT[f.state] ?? f.state}${f.message ? `: ${f.message}` : ''}` }),
          ...buttons),
      });
    }
    items.sort((a, b) => b.at - a.at);
    this.ui.transfers.replaceChildren(...items.map((i) => i.li));
  }

  renderErrors() {
    const errors = this.client?.errors.slice(-KEEP_ERRORS) ?? [];
    this.ui.errors.replaceChildren(...errors.map((t) => el('li', { textContent: t })));
  }

  // ---- for the page's state and tests ----

  snapshot() {
    const s = this.client ? this.client.snapshot() : null;
    return {
      ...(s ?? { open: false, listing: null, listingError: null, uploads: [], incoming: [], mkdirs: [], gets: [], messages: [], errors: [] }),
      saved: Array.from(this.saved, ([id, v]) => ({ id, name: v.name, size: v.size })),
    };
  }

  testHooks() {
    const need = () => {
      if (!this.ready()) throw new Error('the files channel is not open');
      return this.client;
    };
    return Object.freeze({
      ls: (path) => need().ls(path),
      mkdir: (dir, name) => need().mkdir(dir, name),
      get: (path) => need().get(path),
      // {name, base64, dir}: a file of those bytes; {name, size, dir}: a repeating pattern of that size.
      upload: ({ name, base64, size, dir = '' }) => need().upload(base64 !== undefined ? bytesSource(name, base64Bytes(base64)) : patternSource(name, size), dir),
      cancelUpload: (id) => need().cancelUpload(id),
      accept: (id) => need().acceptIncoming(id),
      decline: (id) => need().declineIncoming(id),
      cancel: (id) => need().cancelIncoming(id),
      autoAccept: (on) => {
        this.autoAccept = Boolean(on);
        this.client?.setAutoAccept(this.autoAccept);
        this.render();
      },
      // Off: received bytes are counted, not kept (measurements of large files).
      keepBytes: (on) => {
        this.keepBytes = Boolean(on);
        if (this.client) this.client.keepBytes = this.keepBytes;
      },
      sha256: (id) => this.sha256(id),
      sendRaw: (msg) => need().sendJSON(msg),
      // count raw mkdir requests into dir, as fast as the channel's buffer takes them; resolves with how
      // many went out (a viewer flooding the office, for the log tests).
      floodMkdir: async (dir, count) => {
        const c = need();
        let n = 0;
        let failures = 0;
        while (n < count && c.open() && failures < 100) {
          // Now and then the page reads what came back, as a viewer does.
          if (c.channel.bufferedAmount > 1 << 20 || n % 1000 === 999) {
            await new Promise((r) => { setTimeout(r, 2); });
          }
          if (c.channel.bufferedAmount > 1 << 20) {
            // still full: wait again
          } else if (c.sendJSON({ t: 'mkdir', id: `flood${n}`, path: dir, name: 'x' })) {
            n += 1;
          } else {
            failures += 1;
          }
        }
        return n;
      },
      baseName,
    });
  }
}
