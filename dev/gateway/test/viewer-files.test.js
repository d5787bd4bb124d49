// The viewer page's files protocol, without a browser: a fake channel plays the office's side.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { describe, it } from 'node:test';
import {
  ANSWER_MS, BUFFER_HIGH, BUFFER_LOW, CHUNK_BYTES, FilesClient, READ_BYTES, baseName, breadcrumbs, bytesSource, cutNotice,
  joinPath, patternSource, readEntry, sizeText,
} from '../../viewer/lib/files-protocol.js';

// A data channel that records what is sent and queues it until the test drains it, as a slow link.
class FakeChannel {
  constructor() {
    this.readyState = 'open';
    this.bufferedAmount = 0;
    this.bufferedAmountLowThreshold = 0;
    this.sent = [];
    this.peak = 0;
    this.listeners = new Map();
  }

  send(data) {
    if (this.readyState !== 'open') throw new Error('InvalidStateError: channel not open');
    if (typeof data === 'string') {
      this.sent.push(JSON.parse(data));
      return;
    }
    const bytes = Buffer.from(data.buffer, data.byteOffset, data.byteLength);
    this.sent.push(Buffer.from(bytes)); // a copy: the sender may reuse its buffer
    this.bufferedAmount += bytes.length;
    this.peak = Math.max(this.peak, this.bufferedAmount);
  }

  // The network takes `n` bytes (all by default); fires bufferedamountlow on crossing the threshold.
  drain(n = this.bufferedAmount) {
    const before = this.bufferedAmount;
    this.bufferedAmount = Math.max(0, before - n);
    if (before > this.bufferedAmountLowThreshold && this.bufferedAmount <= this.bufferedAmountLowThreshold) {
      for (const fn of [...(this.listeners.get('bufferedamountlow') ?? [])]) fn();
    }
  }

  addEventListener(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type).add(fn);
  }

  removeEventListener(type, fn) {
    this.listeners.get(type)?.delete(fn);
  }

  texts() {
    return this.sent.filter((m) => !Buffer.isBuffer(m));
  }

  binary() {
    return this.sent.filter((m) => Buffer.isBuffer(m));
  }
}

const tick = () => new Promise((r) => { setImmediate(r); });
async function until(what, fn, ms = 5000) {
  const end = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > end) throw new Error(`no ${what} within ${ms} ms`);
    await new Promise((r) => { setTimeout(r, 2); });
  }
}

function setUp(hooks = {}) {
  const ch = new FakeChannel();
  const saved = [];
  const client = new FilesClient(ch, { onSaved: (f, parts) => saved.push({ f: { ...f }, bytes: parts && Buffer.concat(parts) }), ...hooks });
  const office = (msg) => client.handle(typeof msg === 'string' ? msg : JSON.stringify(msg));
  return { ch, client, office, saved };
}

const bytes = (n, seed = 1) => {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i += 1) b[i] = (i * 31 + seed) & 0xff;
  return b;
};

describe('files: uploads to the office', () => {
  it('offer, accept, 16 KiB chunks of the exact size, done; the next queued file follows', async () => {
    const { ch, client, office } = setUp();
    const content = bytes(CHUNK_BYTES * 2 + 100);
    const a = client.upload(bytesSource('report.pdf', content), 'C:\\Users\\ann\\Documents');
    const b = client.upload(bytesSource('empty.txt', Buffer.alloc(0)));
    assert.deepEqual(ch.texts(), [{ t: 'offer', id: a, name: 'report.pdf', size: content.length, dir: 'C:\\Users\\ann\\Documents' }]);
    assert.deepEqual(client.snapshot().uploads.map((u) => u.state), ['offered', 'queued']);
    assert.equal(ch.binary().length, 0, 'nothing before accept');

    office({ t: 'accept', id: 'someone-else', name: 'x' }); // not ours: ignored
    assert.equal(ch.binary().length, 0);
    office({ t: 'accept', id: a, name: 'report (2).pdf' });
    await client.pumping;
    assert.deepEqual(ch.binary().map((m) => m.length), [CHUNK_BYTES, CHUNK_BYTES, 100]);
    assert.ok(Buffer.concat(ch.binary()).equals(content));
    let s = client.snapshot();
    assert.deepEqual([s.uploads[0].state, s.uploads[0].sent, s.uploads[0].savedAs], ['finishing', content.length, 'report (2).pdf']);

    office({ t: 'done', id: a, name: 'report (2).pdf' });
    s = client.snapshot();
    assert.deepEqual(s.uploads.map((u) => u.state), ['done', 'offered']);
    // The empty file: offered without dir, accepted and done at once by the office.
    assert.deepEqual(ch.texts()[1], { t: 'offer', id: b, name: 'empty.txt', size: 0 });
    office({ t: 'accept', id: b, name: 'empty.txt' });
    office({ t: 'done', id: b, name: 'empty.txt' });
    assert.deepEqual(client.snapshot().uploads.map((u) => u.state), ['done', 'done']);
    assert.equal(ch.binary().length, 3);
  });

  it('pauses above the buffer threshold and goes on when it drains: the queue never passes high plus one read', async () => {
    const { ch, client, office } = setUp();
    assert.equal(ch.bufferedAmountLowThreshold, BUFFER_LOW);
    const size = 12 * 1024 * 1024 + 5;
    const id = client.upload(patternSource('big.bin', size));
    office({ t: 'accept', id, name: 'big.bin' });
    await until('the first pause', () => ch.bufferedAmount > BUFFER_HIGH);
    const paused = ch.binary().length;
    for (let i = 0; i < 5; i += 1) await tick();
    assert.equal(ch.binary().length, paused, 'kept sending above the threshold');
    // Draining to just above the low mark does not restart it; reaching it does.
    ch.drain(ch.bufferedAmount - BUFFER_LOW - 1);
    for (let i = 0; i < 5; i += 1) await tick();
    assert.equal(ch.binary().length, paused);
    while (client.snapshot().uploads[0].state === 'sending') {
      ch.drain();
      await tick();
    }
    await client.pumping;
    assert.ok(ch.peak <= BUFFER_HIGH + READ_BYTES, `peak queue ${ch.peak}`);
    const sent = ch.binary();
    assert.ok(sent.every((m) => m.length <= CHUNK_BYTES));
    assert.equal(sent.reduce((n, m) => n + m.length, 0), size);
    const hash = (buf) => crypto.createHash('sha256').update(buf).digest('hex');
    assert.equal(hash(Buffer.concat(sent)), hash(Buffer.from(await patternSource('x', size).read(0, size))));
  });

  it('cancel mid-transfer stops the chunks and tells the office; the queue moves on', async () => {
    const { ch, client, office } = setUp();
    const id = client.upload(patternSource('big.bin', 20 * 1024 * 1024));
    const next = client.upload(bytesSource('small.txt', bytes(10)));
    office({ t: 'accept', id, name: 'big.bin' });
    await until('the pause', () => ch.bufferedAmount > BUFFER_HIGH);
    assert.equal(client.cancelUpload(), true);
    const count = ch.binary().length;
    ch.drain();
    await client.pumping;
    assert.equal(ch.binary().length, count, 'chunks after cancel');
    const texts = ch.texts();
    assert.deepEqual(texts.slice(1), [{ t: 'cancel', id }, { t: 'offer', id: next, name: 'small.txt', size: 10 }]);
    assert.deepEqual(client.snapshot().uploads.map((u) => u.state), ['cancelled', 'offered']);
    assert.equal(client.cancelUpload(id), false, 'a finished upload cannot be cancelled again');
    // A queued file is dropped without telling the office.
    const later = client.upload(bytesSource('later.txt', bytes(3)));
    assert.equal(client.cancelUpload(later), true);
    assert.equal(ch.texts().length, 3);
  });

  it('the office\'s error texts end the upload and are shown as they come', async () => {
    const texts = [
      'Another file is still transferring.',
      'The office computer does not have enough free disk space for this file (1.5 GB free; it needs 600 MB, plus 1 GB left spare).',
      'Nobody is signed in at the office computer, so there is no desktop to save to.',
      'The file sent more data than it said it would.',
    ];
    const { ch, client, office } = setUp();
    for (const [i, message] of texts.entries()) {
      const id = client.upload(bytesSource(`f${i}.txt`, bytes(CHUNK_BYTES * 3)));
      if (i === 3) {
        office({ t: 'accept', id, name: `f${i}.txt` });
        office({ t: 'error', id, message }); // while the chunks are going out
        await client.pumping;
      } else {
        office({ t: 'error', id, message });
      }
      const up = client.snapshot().uploads[i];
      assert.deepEqual([up.state, up.message], ['failed', message]);
      assert.equal(client.snapshot().errors.at(-1), `f${i}.txt was not sent: ${message}`);
    }
    assert.ok(ch.binary().length <= 3);
    // An error for no upload of ours is still shown.
    office({ t: 'error', id: 'old', message: 'The office computer could not save the file.' });
    assert.equal(client.snapshot().errors.at(-1), 'The office computer could not save the file.');
  });

  it('a closed channel fails what was under way and sends nothing more', async () => {
    const { ch, client, office } = setUp();
    const id = client.upload(patternSource('big.bin', 10 * 1024 * 1024));
    office({ t: 'accept', id, name: 'big.bin' });
    await until('the pause', () => ch.bufferedAmount > BUFFER_HIGH);
    ch.readyState = 'closed';
    client.close();
    const count = ch.sent.length;
    ch.drain();
    await client.pumping;
    assert.equal(ch.sent.length, count);
    assert.deepEqual([client.snapshot().uploads[0].state, client.snapshot().uploads[0].message], ['failed', 'The connection closed.']);
    assert.equal(client.snapshot().open, false);
  });
});

describe('files: files from the office', () => {
  it('in-offer, accept, chunks, in-done, in-received; the bytes are handed over whole', () => {
    const { ch, client, office, saved } = setUp();
    office({ t: 'in-offer', id: 'o17', name: 'scan.pdf', size: 40000 });
    assert.equal(client.snapshot().incoming[0].state, 'offered');
    assert.equal(client.acceptIncoming('o17'), true);
    const content = bytes(40000, 9);
    for (let i = 0; i < content.length; i += CHUNK_BYTES) client.handle(content.subarray(i, i + CHUNK_BYTES).buffer.slice(
      content.byteOffset + i, content.byteOffset + Math.min(content.length, i + CHUNK_BYTES)));
    assert.equal(client.snapshot().incoming[0].received, 40000);
    office({ t: 'in-done', id: 'o17', name: 'scan.pdf' });
    assert.deepEqual(ch.texts(), [{ t: 'in-accept', id: 'o17' }, { t: 'in-received', id: 'o17' }]);
    assert.equal(saved.length, 1);
    assert.ok(saved[0].bytes.equals(content));
    assert.equal(saved[0].f.name, 'scan.pdf');
    assert.equal(client.snapshot().incoming[0].state, 'done');
    // A second in-done changes nothing and confirms nothing again.
    office({ t: 'in-done', id: 'o17', name: 'scan.pdf' });
    assert.equal(ch.texts().length, 2);
  });

  it('decline, cancel before and during, in-cancelled, in-error, and data that belongs to nothing', () => {
    const { ch, client, office, saved } = setUp();
    office({ t: 'in-offer', id: 'o1', name: 'a.txt', size: 5 });
    assert.equal(client.declineIncoming('o1'), true);
    assert.equal(client.acceptIncoming('o1'), false, 'a declined offer cannot be accepted');
    office({ t: 'in-offer', id: 'o2', name: 'b.txt', size: 5 });
    assert.equal(client.cancelIncoming('o2'), true);
    office({ t: 'in-cancelled', id: 'o2' });
    office({ t: 'in-offer', id: 'o3', name: 'c.bin', size: 100000 });
    client.acceptIncoming('o3');
    client.handle(new Uint8Array(CHUNK_BYTES).buffer);
    assert.equal(client.cancelIncoming('o3'), true);
    client.handle(new Uint8Array(CHUNK_BYTES).buffer); // already on its way: dropped
    office({ t: 'in-cancelled', id: 'o3' });
    client.handle(new Uint8Array(10).buffer); // nothing current
    office({ t: 'in-offer', id: 'o4', name: 'd.txt', size: 5 });
    client.acceptIncoming('o4');
    office({ t: 'in-error', id: 'o4', message: 'The office computer could not read the file.' });
    assert.deepEqual(ch.texts(), [
      { t: 'in-decline', id: 'o1' }, { t: 'in-cancel', id: 'o2' }, { t: 'in-accept', id: 'o3' }, { t: 'in-cancel', id: 'o3' }, { t: 'in-accept', id: 'o4' },
    ]);
    const s = client.snapshot();
    assert.deepEqual(s.incoming.map((f) => [f.id, f.state]), [['o1', 'declined'], ['o2', 'cancelled'], ['o3', 'cancelled'], ['o4', 'failed']]);
    assert.equal(s.incoming[2].received, CHUNK_BYTES);
    assert.equal(s.ignoredBinary, 2);
    assert.equal(s.errors.at(-1), 'd.txt could not be received: The office computer could not read the file.');
    assert.equal(saved.length, 0);
  });

  it('answers before the office stops waiting: files asked for with get and auto-accept at once, others declined in time', (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const { ch, client, office } = setUp();
    client.get('C:\\Users\\ann\\Desktop\\notes.txt');
    office({ t: 'in-offer', id: 'o1', name: 'notes.txt', size: 3 });
    office({ t: 'in-offer', id: 'o2', name: 'outbox.pdf', size: 3 });
    assert.deepEqual(ch.texts(), [{ t: 'get', path: 'C:\\Users\\ann\\Desktop\\notes.txt' }, { t: 'in-accept', id: 'o1' }]);
    assert.equal(client.snapshot().gets[0].state, 'offered');
    t.mock.timers.tick(ANSWER_MS - 1);
    assert.equal(ch.texts().length, 2);
    t.mock.timers.tick(1);
    assert.deepEqual(ch.texts()[2], { t: 'in-decline', id: 'o2' });
    assert.equal(client.snapshot().incoming[1].state, 'expired');
    assert.ok(ANSWER_MS < 30000);
    // Switched on, auto-accept takes the waiting offer and every later one.
    office({ t: 'in-offer', id: 'o3', name: 'outbox.pdf', size: 3 });
    client.setAutoAccept(true);
    office({ t: 'in-offer', id: 'o4', name: 'other.pdf', size: 3 });
    assert.deepEqual(ch.texts().slice(3), [{ t: 'in-accept', id: 'o3' }, { t: 'in-accept', id: 'o4' }]);
    t.mock.timers.tick(ANSWER_MS);
    assert.equal(ch.texts().length, 5, 'no late decline');
    // An offer repeated with the same id is not a new file.
    office({ t: 'in-offer', id: 'o4', name: 'other.pdf', size: 3 });
    assert.equal(client.snapshot().incoming.length, 4);
  });

  it('the channel closing loses a file on its way and stops its answer timer', (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const { ch, client, office } = setUp();
    office({ t: 'in-offer', id: 'o1', name: 'a.txt', size: 5 });
    office({ t: 'in-offer', id: 'o2', name: 'b.txt', size: 5 });
    client.acceptIncoming('o2');
    ch.readyState = 'closed';
    client.close();
    t.mock.timers.tick(ANSWER_MS);
    assert.deepEqual(client.snapshot().incoming.map((f) => f.state), ['lost', 'lost']);
    assert.deepEqual(ch.texts(), [{ t: 'in-accept', id: 'o2' }]);
  });
});

describe('files: browsing', () => {
  it('tells a listing the office cut to fit one message: "Showing the first N of M entries."', () => {
    const { client, office } = setUp();
    client.ls('C:\\big');
    const entries = [{ name: 'a', dir: false, size: 1, mod: '' }, { name: 'b', dir: false, size: 1, mod: '' }];
    office({ t: 'ls-result', path: 'C:\\big', up: 'C:\\', entries, cut: true, total: 2000 });
    const cut = client.snapshot().listing;
    assert.deepEqual([cut.cut, cut.total], [true, 2000]);
    assert.equal(cutNotice(cut), 'Showing the first 2 of 2000 entries.');
    // Not cut, or a total that makes no sense: nothing, or the count it has.
    office({ t: 'ls-result', path: 'C:\\', up: '', entries });
    assert.equal(cutNotice(client.snapshot().listing), null);
    assert.equal('cut' in client.snapshot().listing, false);
    office({ t: 'ls-result', path: 'C:\\big', up: 'C:\\', entries, cut: true, total: 'many' });
    assert.equal(cutNotice(client.snapshot().listing), 'Showing the first 2 of 2 entries.');
  });

  it('keeps the office\'s order of entries (folders first), checks their fields, and shows errors with their path', () => {
    const { ch, client, office } = setUp();
    client.ls('');
    office({
      t: 'ls-result', path: '', up: '', entries: [{ name: 'C:\\', dir: true, size: 0, mod: '' }, { name: 'D:\\', dir: true, size: 0, mod: '' }],
    });
    assert.deepEqual(client.snapshot().listing.entries.map((e) => e.name), ['C:\\', 'D:\\']);
    client.ls('C:\\Users\\ann');
    const entries = [
      { name: 'Desktop', dir: true, size: 0, mod: '2026-12-15T10:00:00+01:00' },
      { name: 'zeta', dir: true, size: 0, mod: '2026-12-15T10:00:00Z' },
      { name: 'Alpha.txt', dir: false, size: 12, mod: '2026-12-14T09:00:00Z' },
      { name: 'beta.txt', dir: false, size: 7, mod: '' },
      { name: '', dir: false, size: 1, mod: '' },
      { name: 'odd', dir: 'yes', size: -4 },
      null,
    ];
    office({ t: 'ls-result', path: 'C:\\Users\\ann', up: 'C:\\Users', entries });
    const listing = client.snapshot().listing;
    assert.deepEqual(listing, {
      path: 'C:\\Users\\ann',
      up: 'C:\\Users',
      entries: [...entries.slice(0, 4), { name: 'odd', dir: false, size: 0, mod: '' }],
    });
    assert.deepEqual(ch.texts(), [{ t: 'ls', path: '' }, { t: 'ls', path: 'C:\\Users\\ann' }]);
    client.up();
    assert.deepEqual(ch.texts().at(-1), { t: 'ls', path: 'C:\\Users' });

    office({ t: 'fs-error', path: 'C:\\gone', message: 'That folder no longer exists on the office computer.' });
    office({ t: 'ls-result', path: 'C:\\', up: '', entries: null });
    const s = client.snapshot();
    assert.deepEqual(s.listing.entries, []);
    assert.equal(s.errors.at(-1), 'Cannot open C:\\gone: That folder no longer exists on the office computer.');
    office({ t: 'fs-error', path: '', message: 'Nobody is signed in at the office computer, so there is nothing to browse.' });
    assert.deepEqual(client.snapshot().listingError, { path: '', message: 'Nobody is signed in at the office computer, so there is nothing to browse.' });
    assert.match(client.snapshot().errors.at(-1), /^Cannot open the drive list: Nobody is signed in/);
    // Not JSON, not an object, no kind: ignored.
    for (const bad of ['nope', '[]', '{"path":"x"}', '7']) office(bad);
    assert.equal(client.snapshot().messages.length, 5);
  });

  it('mkdir answers by id, and a get that cannot start is told apart from a listing error', () => {
    const { ch, client, office } = setUp();
    const a = client.mkdir('C:\\Users\\ann\\Desktop', 'Reports');
    const b = client.mkdir('', 'Reports');
    assert.deepEqual(ch.texts(), [
      { t: 'mkdir', id: a, path: 'C:\\Users\\ann\\Desktop', name: 'Reports' }, { t: 'mkdir', id: b, path: '', name: 'Reports' },
    ]);
    office({ t: 'mkdir-error', id: b, message: 'Open the office folder it should go in first.' });
    office({ t: 'mkdir-ok', id: a, path: 'C:\\Users\\ann\\Desktop\\Reports (3)' });
    assert.deepEqual(client.snapshot().mkdirs.map((m) => [m.state, m.path, m.message]), [
      ['made', 'C:\\Users\\ann\\Desktop\\Reports (3)', ''], ['failed', '', 'Open the office folder it should go in first.'],
    ]);
    assert.equal(client.snapshot().errors.at(-1), 'Cannot make the folder Reports: Open the office folder it should go in first.');

    client.get('C:\\Users\\ann\\Desktop');
    office({ t: 'fs-error', message: 'Desktop is a folder' });
    const s = client.snapshot();
    assert.deepEqual(s.gets.map((g) => [g.state, g.message]), [['failed', 'Desktop is a folder']]);
    assert.equal(s.listingError, null);
    assert.equal(s.errors.at(-1), 'Cannot fetch Desktop: Desktop is a folder');
    office({ t: 'fs-error', message: 'another transfer is already running' });
    assert.equal(client.snapshot().errors.at(-1), 'another transfer is already running');
  });

  it('paths, crumbs, sizes and entries for the panel', () => {
    const cases = [
      [joinPath('C:\\', 'Users'), 'C:\\Users'],
      [joinPath('C:\\Users', 'ann'), 'C:\\Users\\ann'],
      [joinPath('', 'C:\\'), 'C:\\'],
      [baseName('C:\\Users\\ann\\notes.txt'), 'notes.txt'],
      [baseName('C:/Users/ann/'), 'ann'],
      [baseName('C:\\'), 'C:'],
      [sizeText(0), '0 bytes'],
      [sizeText(1), '1 byte'],
      [sizeText(1023), '1023 bytes'],
      [sizeText(1536), '1.5 KB'],
      [sizeText(600 * 1024 * 1024), '600 MB'],
      [sizeText(1.5 * 1024 ** 3), '1.5 GB'],
    ];
    for (const [got, want] of cases) assert.equal(got, want);
    assert.deepEqual(breadcrumbs('C:\\Users\\ann'), [
      { label: 'This computer', path: '' }, { label: 'C:\\', path: 'C:\\' }, { label: 'Users', path: 'C:\\Users' }, { label: 'ann', path: 'C:\\Users\\ann' },
    ]);
    assert.deepEqual(breadcrumbs(''), [{ label: 'This computer', path: '' }]);
    assert.equal(readEntry({ dir: true }), null);
    assert.deepEqual(readEntry({ name: 'a', dir: true, size: 99, mod: 3 }), { name: 'a', dir: true, size: 0, mod: '' });
  });
});
