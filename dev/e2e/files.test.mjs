// Files between the viewer page and the program, end to end: browsing, making folders, uploads to the
// signed-in user's Desktop, `get`, and the outbox, with the Linux build or the Windows exe under Wine,
// one agent run for the whole suite. Runs only in a loopback-only network namespace (tools/netns-run).
//   QVA_E2E_EXE=... node --test files.test.mjs (the variables are those of program.mjs)
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startGateway } from '../gateway/gateway.js';
import { launchBrowser, loopbackOnly, openViewer } from '../gateway/testing/browser.js';
import { certs } from '../gateway/testing/clients.js';
import {
  Agent, EXE, PATIENCE_MS, WINE, freshWineServer, native, sleep, trustCA, until,
} from './program.mjs';
import {
  OUTBOX, dropInto, filesOf, nativeJoin, openFilesUnder, untilGone, useDesktop,
} from './files-support.mjs';

assert.ok(EXE, 'QVA_E2E_EXE names the program');
assert.ok(loopbackOnly(), 'run this in a loopback-only network namespace (tools/netns-run)');

const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');
const partsIn = (dir) => fs.readdirSync(dir).filter((n) => n.endsWith('.part'));
const GiB = 1024 ** 3;

describe(`files with ${WINE ? 'the Windows program under Wine' : 'the Linux build'}`, { timeout: 900000 }, () => {
  let gw;
  let browser;
  let agent;
  let root;
  let desktop;
  let viewerToken;
  let practiceId;

  // A viewer page with its files channel open and its drive list answered.
  async function openFiles() {
    const viewer = await openViewer(browser, gw, { token: viewerToken, practice: practiceId });
    const files = filesOf(viewer);
    await files.ready();
    return { viewer, files };
  }

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'qva files e2e '));
    gw = await startGateway({ certs: certs().dir, port: 0 });
    practiceId = gw.dir.practices.values().next().value.id;
    const host = gw.addHost(practiceId);
    viewerToken = [...gw.dir.viewers.values()].find((v) => v.identity.staff === false).token;
    freshWineServer();
    if (WINE) trustCA('add');
    agent = new Agent(root, gw, practiceId, host.token);
    desktop = useDesktop(agent, root);
    // Plenty of room, whatever this machine's disk holds (the Linux build's stand-in).
    if (!WINE) fs.writeFileSync(path.join(agent.standIns, 'disk-free'), String(100 * GiB));
    agent.start();
    await gw.waitFor('host-connected', { timeoutMs: 2 * PATIENCE_MS }).catch((err) => {
      err.message += `\nagent log:\n${agent.lines().join('\n')}`;
      throw err;
    });
    browser = await launchBrowser({ serverCert: fs.readFileSync(path.join(certs().dir, 'server.pem'), 'utf8') });
  });

  after(async () => {
    const code = await agent?.stop();
    await browser?.close();
    desktop?.restore();
    if (WINE) trustCA('remove');
    await gw?.close();
    fs.rmSync(root, { recursive: true, force: true });
    assert.equal(code, 0, `the agent's exit: ${code}\n${agent?.lines().join('\n')}`);
  });

  test('a listing of the Desktop, folders made under free names, and a file fetched by path', async () => {
    const { viewer, files } = await openFiles();
    const drives = (await files.state()).listing;
    assert.ok(drives && drives.path === '' && drives.up === '' && drives.entries.length >= 1, JSON.stringify(drives));
    assert.ok(drives.entries.every((e) => e.dir && e.size === 0 && e.mod === ''), JSON.stringify(drives.entries));
    if (!WINE) assert.deepEqual(drives.entries.map((e) => e.name), ['/']);

    // The outbox folder is made by the office within a scan of the channel opening.
    await until('the outbox folder', () => fs.existsSync(desktop.outbox));
    fs.mkdirSync(path.join(desktop.dir, 'beta'));
    fs.mkdirSync(path.join(desktop.dir, 'Alpha'));
    fs.writeFileSync(path.join(desktop.dir, 'zeta.txt'), 'zeta\n');
    fs.writeFileSync(path.join(desktop.dir, 'Apple.txt'), '');
    const photo = crypto.randomBytes(300000);
    fs.writeFileSync(path.join(desktop.dir, 'photo.jpg'), photo);
    const { listing } = await files.ls(desktop.native);
    assert.equal(listing.path, desktop.native);
    assert.equal(listing.up, native(path.dirname(desktop.dir)));
    assert.deepEqual(listing.entries.map((e) => [e.name, e.dir]), [
      ['Alpha', true], ['beta', true], [OUTBOX, true], ['Apple.txt', false], ['photo.jpg', false], ['zeta.txt', false],
    ]);
    const zeta = listing.entries.find((e) => e.name === 'zeta.txt');
    assert.equal(zeta.size, 5);
    assert.match(zeta.mod, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/);
    assert.ok(Math.abs(Date.parse(zeta.mod) - fs.statSync(path.join(desktop.dir, 'zeta.txt')).mtimeMs) < 2000, zeta.mod);
    // The panel shows the same rows.
    await viewer.page.waitForSelector('#files-list tbody tr[data-name="zeta.txt"]');
    assert.equal(await viewer.page.locator('#files-list tbody tr').count(), 6);

    const missing = await files.ls(nativeJoin(desktop.native, 'no such folder'));
    assert.equal(missing.error.message, 'That folder no longer exists on the office computer.');
    const notFolder = await files.ls(nativeJoin(desktop.native, 'zeta.txt'));
    assert.equal(notFolder.error.message, `${nativeJoin(desktop.native, 'zeta.txt')} is not a folder`);

    const made = [await files.mkdir(desktop.native, 'Reports'), await files.mkdir(desktop.native, 'Reports'), await files.mkdir('', 'Reports')];
    assert.deepEqual(made.map((m) => [m.state, m.path, m.message]), [
      ['made', nativeJoin(desktop.native, 'Reports'), ''],
      ['made', nativeJoin(desktop.native, 'Reports (2)'), ''],
      ['failed', '', 'Open the office folder it should go in first.'],
    ]);
    for (const n of ['Reports', 'Reports (2)']) assert.ok(fs.statSync(path.join(desktop.dir, n)).isDirectory(), n);

    // get: offered, taken at once (the page asked for it), whole, and left where it is.
    await files.call('get', nativeJoin(desktop.native, 'photo.jpg'));
    const offer = await files.nextOffer(0);
    assert.deepEqual([offer.name, offer.size, offer.asked], ['photo.jpg', photo.length, true]);
    const got = await files.incomingEnd(offer.id);
    assert.equal(got.state, 'done');
    assert.equal(await files.call('sha256', offer.id), sha256(photo));
    assert.ok(fs.existsSync(path.join(desktop.dir, 'photo.jpg')), 'a fetched file stays');
    await agent.waitForLine(`filetransfer: sent "photo.jpg" to the user (${photo.length} bytes)`);

    // get of a folder, and of nothing.
    await files.call('get', nativeJoin(desktop.native, 'Alpha'));
    const s = await viewer.waitFor((st) => st.files.gets.filter((g) => g.state === 'failed').length === 1, null, PATIENCE_MS);
    assert.equal(s.files.gets.find((g) => g.state === 'failed').message, 'Alpha is a folder');
    await viewer.close();
  });

  test('uploads land on the Desktop whole, under safe and free names, and in a chosen folder', async () => {
    const { files } = await openFiles();
    const content = crypto.randomBytes(3 * 1024 * 1024 + 123);
    const cases = [
      { name: 'upload.bin', bytes: content, savedAs: 'upload.bin' },
      { name: 'upload.bin', bytes: content, savedAs: 'upload (2).bin' },
      { name: '..\\..\\x.txt', bytes: Buffer.from('escape?\n'), savedAs: 'x.txt' },
      { name: '../../y.txt', bytes: Buffer.from('escape?\n'), savedAs: 'y.txt' },
      { name: 'CON', bytes: Buffer.from('device?\n'), savedAs: '_CON' },
      { name: 'empty.txt', bytes: Buffer.alloc(0), savedAs: 'empty.txt' },
    ];
    for (const c of cases) {
      const up = await files.upload({ name: c.name, bytes: c.bytes });
      assert.deepEqual([up.state, up.savedAs, up.message], ['done', c.savedAs, ''], c.name);
      const saved = path.join(desktop.dir, c.savedAs);
      assert.equal(sha256(fs.readFileSync(saved)), sha256(c.bytes), c.name);
    }
    // Nothing reached the folders above the Desktop.
    for (const dir of [path.dirname(desktop.dir), path.dirname(path.dirname(desktop.dir))]) {
      for (const n of ['x.txt', 'y.txt', 'CON']) assert.ok(!fs.existsSync(path.join(dir, n)), `${n} in ${dir}`);
    }
    await agent.waitForLine(`filetransfer: saved ${nativeJoin(desktop.native, 'upload (2).bin')} (${content.length} bytes)`);

    // Into a folder the viewer chose.
    fs.mkdirSync(path.join(desktop.dir, 'Chosen'), { recursive: true });
    const chosen = await files.upload({ name: 'note.txt', bytes: Buffer.from('here\n'), dir: nativeJoin(desktop.native, 'Chosen') });
    assert.equal(chosen.state, 'done');
    assert.equal(fs.readFileSync(path.join(desktop.dir, 'Chosen', 'note.txt'), 'utf8'), 'here\n');
    const nowhere = await files.upload({ name: 'note.txt', bytes: Buffer.from('x'), dir: nativeJoin(desktop.native, 'gone') });
    assert.deepEqual([nowhere.state, nowhere.message], ['failed', 'That folder no longer exists on the office computer.']);
    assert.deepEqual(partsIn(desktop.dir), []);

    // The person at the computer was told (the Linux build's stand-in records each notice).
    if (!WINE) {
      const notices = await until('the first notice', () => {
        const f = path.join(agent.standIns, 'notices');
        return fs.existsSync(f) && fs.readFileSync(f, 'utf8');
      });
      assert.ok(notices.includes('File received') && notices.includes('upload.bin was saved to the desktop.'), notices);
    }
  });

  test('two viewers sending the same name at once each get a whole file of their own', async () => {
    const one = await openFiles();
    const two = await openFiles();
    const bytes = [crypto.randomBytes(2 * 1024 * 1024 + 11), crypto.randomBytes(2 * 1024 * 1024 + 22)];
    // Both offers are out before either file is done: the two transfers overlap.
    const ids = [
      await one.files.upload({ name: 'twin.bin', bytes: bytes[0] }, false),
      await two.files.upload({ name: 'twin.bin', bytes: bytes[1] }, false),
    ];
    const ends = await Promise.all([one, two].map(({ viewer }, i) => viewer.waitFor(
      (st, id) => ['done', 'failed', 'cancelled'].includes(st.files.uploads.find((u) => u.id === id)?.state), ids[i], PATIENCE_MS * 3,
    ).then((st) => st.files.uploads.find((u) => u.id === ids[i]))));
    assert.deepEqual(ends.map((u) => [u.state, u.message]), [['done', ''], ['done', '']]);
    assert.deepEqual(ends.map((u) => u.savedAs).sort(), ['twin (2).bin', 'twin.bin']);
    for (const [i, u] of ends.entries()) {
      assert.equal(sha256(fs.readFileSync(path.join(desktop.dir, u.savedAs))), sha256(bytes[i]), `viewer ${i + 1}'s ${u.savedAs}`);
    }
    assert.deepEqual(partsIn(desktop.dir), []);
    await one.viewer.close();
    await two.viewer.close();
  });

  test('a viewer repeating refused requests does not wipe the log', { skip: WINE && 'the Linux build\'s log' }, async () => {
    const logFile = path.join(agent.dir, 'logs', 'host.log');
    const startUp = fs.readFileSync(logFile, 'utf8').split('\n').slice(0, 3);
    assert.ok(startUp.every(Boolean), startUp.join('\n'));
    const { viewer, files } = await openFiles();
    const nowhere = nativeJoin(desktop.native, 'no such folder');
    // 100,000 requests the office refuses, a mkdir each in a folder that does not exist, sent from the
    // page in batches that leave the channel's buffer room.
    const sent = await files.call('floodMkdir', nowhere, 100000);
    assert.equal(sent, 100000);
    // Messages on the channel are handled in order: once an ls after them is answered, all were. While
    // the office is still busy with them, an ls may be refused or its answer dropped: ask again. (The
    // page keeps only its last messages, so the answer is seen in the listing it shows.)
    assert.equal((await files.state()).listing.path, '');
    const listed = async () => {
      await files.call('ls', desktop.native);
      return viewer.waitFor((st, p) => st.files.listing?.path === p, desktop.native, PATIENCE_MS).catch(() => null);
    };
    await until('the office through the requests', listed, 10 * PATIENCE_MS).catch((err) => {
      err.message += `\nagent log:\n${agent.lines().slice(-40).join('\n')}`;
      throw err;
    });
    const log = fs.readFileSync(logFile, 'utf8');
    assert.ok(!fs.existsSync(`${logFile}.1`), 'the log did not roll over');
    for (const line of startUp) assert.ok(log.includes(line), `start-up line kept: ${line}`);
    const flood = log.split('\n').filter((l) => l.includes('filetransfer: cannot make a folder') || l.includes('too many browse commands'));
    assert.ok(flood.length >= 1 && flood.length < 1000, `${flood.length} lines of the flood logged`);
    assert.ok(log.includes('similar line(s) not logged') || flood.length < 100, 'what was held back is counted');
  });

  test('a listing as large as the browser takes comes whole in one message, a larger one cut with its count', async () => {
    // 2,000 entries of ordinary names (about 90 bytes each in the listing: some 180 KB, over the 65,535
    // bytes of a peer that names no size, under the 262,144 Chromium names); then 2,000 of 90-byte names,
    // some 300 KB, which no single message to Chromium can hold.
    const folders = [
      { name: 'many', file: (i) => `report ${String(i).padStart(4, '0')}.pdf`, whole: true },
      { name: 'long names', file: (i) => `${'x'.repeat(82)} ${String(i).padStart(4, '0')}.pd`, whole: false },
    ];
    const { files } = await openFiles();
    for (const f of folders) {
      const dir = path.join(desktop.dir, f.name);
      fs.mkdirSync(dir);
      for (let i = 0; i < 2000; i++) fs.writeFileSync(path.join(dir, f.file(i)), '');
      const { listing, error } = await files.ls(nativeJoin(desktop.native, f.name));
      assert.equal(error, undefined, JSON.stringify(error));
      if (f.whole) {
        assert.equal(listing.entries.length, 2000, f.name);
        assert.ok(!listing.cut, `${f.name}: not cut`);
      } else {
        assert.equal(listing.cut, true, `${f.name}: cut`);
        assert.equal(listing.total, 2000);
        // As many as fit Chromium's 262,144 bytes: far more than 65,535 bytes would hold.
        assert.ok(listing.entries.length > 1500 && listing.entries.length < 2000, `${listing.entries.length} entries`);
      }
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('the office\'s messages when nobody is signed in and when the disk is nearly full', { skip: WINE && 'stand-ins of the Linux build' }, async () => {
    const { files } = await openFiles();
    const disk = path.join(agent.standIns, 'disk-free');
    fs.writeFileSync(disk, String(1.5 * GiB));
    const big = await files.upload({ name: 'big.iso', size: 600 * 1024 * 1024 });
    assert.deepEqual([big.state, big.message], ['failed',
      'The office computer does not have enough free disk space for this file (1.5 GB free; it needs 600 MB, plus 1 GB left spare).']);
    fs.writeFileSync(disk, String(100 * GiB));

    const nobody = path.join(agent.standIns, 'nobody-signed-in');
    fs.writeFileSync(nobody, '');
    try {
      const drives = await files.ls('');
      assert.equal(drives.error.message, 'Nobody is signed in at the office computer, so there is nothing to browse.');
      const up = await files.upload({ name: 'a.txt', bytes: Buffer.from('a') });
      assert.deepEqual([up.state, up.message], ['failed', 'Nobody is signed in at the office computer, so there is no desktop to save to.']);
    } finally {
      fs.rmSync(nobody);
    }
    assert.ok((await files.ls('')).listing, 'browsing again once someone signed in');
  });

  test('an outbox file is offered once whole, declined and offered again, cancelled for good, and removed once received', async () => {
    const { viewer, files } = await openFiles();
    await until('the outbox folder', () => fs.existsSync(desktop.outbox));
    dropInto(desktop.outbox, 'draft.part', Buffer.from('never offered'));
    const invoice = crypto.randomBytes(200000);
    dropInto(desktop.outbox, 'invoice.pdf', invoice);

    let first = await files.nextOffer(0);
    assert.deepEqual([first.name, first.size, first.asked, first.state], ['invoice.pdf', invoice.length, false, 'offered']);
    // Not now: the same file comes again under a new id.
    await files.call('decline', first.id);
    const again = await files.nextOffer(1);
    assert.equal(again.name, 'invoice.pdf');
    assert.notEqual(again.id, first.id);
    // Cancelled for good: nothing more while its size stays.
    await files.call('cancel', again.id);
    assert.equal((await files.incomingEnd(again.id)).state, 'cancelled');
    await agent.waitForLine('filetransfer: the user cancelled "invoice.pdf"');
    await sleep(5000);
    assert.equal((await files.state()).incoming.length, 2, 'offered again after in-cancel');
    assert.ok(fs.existsSync(path.join(desktop.outbox, 'invoice.pdf')));

    // Changed, it is offered anew; accepted, it arrives whole, is confirmed and removed.
    const changed = Buffer.concat([invoice, Buffer.from('appendix')]);
    dropInto(desktop.outbox, 'invoice.pdf', changed);
    first = await files.nextOffer(2);
    assert.deepEqual([first.name, first.size], ['invoice.pdf', changed.length]);
    await files.call('accept', first.id);
    assert.equal((await files.incomingEnd(first.id)).state, 'done');
    assert.equal(await files.call('sha256', first.id), sha256(changed));
    await untilGone(path.join(desktop.outbox, 'invoice.pdf'), 'the received outbox file');
    await agent.waitForLine(`filetransfer: sent "invoice.pdf" to the user (${changed.length} bytes) and cleared it`);
    // The .part file was never offered and stays.
    assert.deepEqual((await files.state()).incoming.map((f) => f.name), ['invoice.pdf', 'invoice.pdf', 'invoice.pdf']);
    assert.ok(fs.existsSync(path.join(desktop.outbox, 'draft.part')));
    fs.rmSync(path.join(desktop.outbox, 'draft.part'));
    await viewer.close();
  });

  test('a viewer that vanishes mid-transfer leaves no .part file, no open file, and the outbox file in place', async () => {
    // Upload: the viewer goes while its file is being written.
    let { viewer, files } = await openFiles();
    await files.upload({ name: 'vanishing.bin', size: 256 * 1024 * 1024 }, false);
    const part = path.join(desktop.dir, 'vanishing.bin.part');
    await until('a .part file of some size', () => fs.existsSync(part) && fs.statSync(part).size >= 4 * 1024 * 1024);
    await viewer.page.close();
    await agent.waitForLine('filetransfer: session ended with "vanishing.bin" unfinished', 2 * PATIENCE_MS);
    await until('no .part file', () => partsIn(desktop.dir).length === 0);
    await until('no open file on the Desktop', () => openFilesUnder(desktop.dir).length === 0).catch((err) => {
      err.message += `\n${openFilesUnder(desktop.dir).join('\n')}`;
      throw err;
    });
    assert.ok(!fs.existsSync(path.join(desktop.dir, 'vanishing.bin')));

    // Outbox: the viewer goes while the file is being sent to it.
    ({ viewer, files } = await openFiles());
    await files.call('keepBytes', false);
    const outboxFile = path.join(desktop.outbox, 'large.bin');
    const fd = fs.openSync(path.join(desktop.outbox, '.large.bin.tmp'), 'w');
    const block = crypto.randomBytes(1024 * 1024);
    for (let i = 0; i < 128; i += 1) fs.writeSync(fd, block);
    fs.closeSync(fd);
    fs.renameSync(path.join(desktop.outbox, '.large.bin.tmp'), outboxFile);
    const offer = await files.nextOffer(0);
    await files.call('accept', offer.id);
    await viewer.waitFor((s, id) => s.files.incoming.find((f) => f.id === id)?.received > 1024 * 1024, offer.id, PATIENCE_MS);
    await viewer.page.close();
    await until('no open file in the outbox', () => openFilesUnder(desktop.outbox).length === 0).catch((err) => {
      err.message += `\n${openFilesUnder(desktop.outbox).join('\n')}\nagent log:\n${agent.lines().join('\n')}`;
      throw err;
    });
    assert.equal(fs.statSync(outboxFile).size, 128 * 1024 * 1024, 'the outbox file stays whole');
    fs.rmSync(outboxFile);
    assert.equal(agent.proc.exitCode, null, 'the agent still runs');
  });
});
