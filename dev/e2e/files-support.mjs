// The office side's folders for file-transfer scripts: the signed-in user's Desktop and its outbox,
// and what a viewer page's files panel is asked to do. Used by files.test.mjs and files-throughput.mjs.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { PATIENCE_MS, WINE, native, programCommand, until } from './program.mjs';

export const OUTBOX = 'Print to my computer';
const SHELL_FOLDERS = [
  ['HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders', 'REG_EXPAND_SZ'],
  ['HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders', 'REG_SZ'],
];

function reg(args) {
  return execFileSync(...programCommand('reg', args), { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: PATIENCE_MS });
}

// The signed-in user's Desktop, as a folder of the test's own: the stand-ins' `Desktop` on Linux; under
// Wine the prefix user's Desktop pointed at it (so nothing ever lists the prefix's Z: drive beyond it).
// Returns {dir, native, outbox, restore()}: `native` is the path as the office computer writes it.
export function useDesktop(agent, root) {
  const dir = WINE ? path.join(root, 'Desktop') : path.join(agent.standIns, 'Desktop');
  fs.mkdirSync(dir, { recursive: true });
  const restores = [];
  if (WINE) {
    for (const [key, type] of SHELL_FOLDERS) {
      let old = null;
      try {
        const m = /^\s*Desktop\s+(REG_\w+)\s+(.*?)\s*$/m.exec(reg(['query', key, '/v', 'Desktop']));
        if (m) old = { type: m[1], value: m[2] };
      } catch {
        // not set
      }
      reg(['add', key, '/v', 'Desktop', '/t', type, '/d', native(dir), '/f']);
      restores.push(() => (old ? reg(['add', key, '/v', 'Desktop', '/t', old.type, '/d', old.value, '/f']) : reg(['delete', key, '/v', 'Desktop', '/f'])));
    }
  }
  return {
    dir,
    native: native(dir),
    outbox: path.join(dir, OUTBOX),
    restore() {
      for (const r of restores) {
        try {
          r();
        } catch {
          // best effort: the prefix's other tests do not read the Desktop
        }
      }
    },
  };
}

// A folder and names joined as the office computer writes paths.
export const nativeJoin = (...parts) => (WINE ? parts.join('\\').replace(/\\\\+/g, '\\') : path.join(...parts));

// Processes that hold an open file whose path starts with `prefix` (deleted ones included).
export function openFilesUnder(prefix) {
  const held = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    let fds = [];
    try {
      fds = fs.readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue;
    }
    for (const fd of fds) {
      try {
        const target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
        if (target.startsWith(prefix)) held.push(`${pid}: ${target}`);
      } catch {
        // closed meanwhile
      }
    }
  }
  return held;
}

// The files panel of a viewer page (openViewer's result), through window.viewerTest.files.
export function filesOf(viewer) {
  const call = (name, ...args) => viewer.page.evaluate(([n, a]) => window.viewerTest.files[n](...a), [name, args]);
  const find = (list, id) => (s) => s.files[list].find((x) => x.id === id);
  return {
    call,
    // Waits for the files channel and the answer to the drive list it asks for when it opens.
    ready: () => viewer.waitFor((s) => s.files.open && (s.files.listing !== null || s.files.listingError !== null), null, PATIENCE_MS),
    async ls(p) {
      const before = (await viewer.state()).files.messages.length;
      await call('ls', p);
      const answer = (m) => m.t === 'ls-result' || (m.t === 'fs-error' && 'path' in m);
      const s = await viewer.waitFor((st, n) => st.files.messages.slice(n).some((m) => m.t === 'ls-result' || (m.t === 'fs-error' && 'path' in m)), before, PATIENCE_MS);
      return s.files.messages.slice(before).find(answer).t === 'ls-result' ? { listing: s.files.listing } : { error: s.files.listingError };
    },
    async mkdir(dir, name) {
      const id = await call('mkdir', dir, name);
      const s = await viewer.waitFor((st, i) => st.files.mkdirs.find((m) => m.id === i)?.state !== 'asked', id, PATIENCE_MS);
      return s.files.mkdirs.find((m) => m.id === id);
    },
    // Sends bytes (a Buffer) or, with `size`, a repeating pattern; resolves when the upload has ended.
    async upload({ name, bytes, size, dir = '' }, waitEnd = true) {
      const id = await call('upload', bytes ? { name, base64: bytes.toString('base64'), dir } : { name, size, dir });
      if (!waitEnd) return id;
      const s = await viewer.waitFor((st, i) => ['done', 'failed', 'cancelled'].includes(st.files.uploads.find((u) => u.id === i)?.state), id, PATIENCE_MS * 3);
      return find('uploads', id)(s);
    },
    // The next file the office offers, after the `after` first ones.
    async nextOffer(after = 0, ms = PATIENCE_MS) {
      const s = await viewer.waitFor((st, n) => st.files.incoming.length > n, after, ms);
      return s.files.incoming[after];
    },
    async incomingEnd(id, ms = PATIENCE_MS) {
      const s = await viewer.waitFor((st, i) => ['done', 'failed', 'cancelled', 'declined', 'expired', 'lost'].includes(st.files.incoming.find((f) => f.id === i)?.state), id, ms);
      return find('incoming', id)(s);
    },
    state: async () => (await viewer.state()).files,
  };
}

// Places a file in a folder whole: written beside it under a skipped name, then renamed in, so that
// the outbox never sees it half-written.
export function dropInto(folder, name, bytes) {
  const tmp = path.join(folder, `.${name}.tmp`);
  fs.writeFileSync(tmp, bytes);
  fs.renameSync(tmp, path.join(folder, name));
}

export const untilGone = (p, what = p) => until(`${what} gone`, () => !fs.existsSync(p));
