// The viewer page in headless Chromium, against a stand-in office: the test plays the office's
// signaling side (a fake host connection) and a second page plays its WebRTC side.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { browserTestsBlocked, launchBrowser, openViewer } from '../testing/browser.js';
import { GATEWAY_DIR, certs, connectHost, start } from '../testing/clients.js';
import { openOfficePeer } from '../testing/office-peer.js';
import { frameMessages, rawMessage, tileMessages, tileRecord } from '../testing/screen-messages.js';

const VIEWER_DIR = path.join(GATEWAY_DIR, '..', 'viewer');
const DISPLAYS = { t: 'displays', count: 2, current: 0, displays: [{ w: 1200, h: 800 }, { w: 640, h: 360 }] };
const blocked = browserTestsBlocked();

let browser;

// A gateway, a fake host, the office page and the viewer page, joined. connect() starts the session.
async function setUp(t, { viewer: viewerOpts = {}, viewport } = {}) {
  const gw = await start(t, { viewerDir: VIEWER_DIR });
  const host = await connectHost(gw);
  const office = await openOfficePeer(browser, gw.url, host);
  t.after(async () => {
    await office.stop();
    await office.page.close();
  });
  // Frames come only when a test sends them, so a page that judged the link by them would switch to
  // tiles in the middle of most tests: the one test of that switch turns it back on.
  const viewer = await openViewer(browser, gw, { token: gw.fx.viewers[0].token, practice: 'practice-a', viewport, autoTiles: false, ...viewerOpts });
  t.after(() => viewer.close());
  const joined = await host.next(10000);
  assert.equal(joined.type, 'client-joined');
  await viewer.waitFor((s, peerId) => s.peerId === peerId && s.connection === 'joined', joined.peerId);
  return {
    gw,
    host,
    office,
    viewer,
    peerId: joined.peerId,
    async connect(onControlOpen = [DISPLAYS]) {
      await office.start(joined.peerId, { onControlOpen });
      await viewer.waitFor((s) => s.connection === 'connected' && s.channels.length === 4 && s.channels.every((c) => c.state === 'open'));
      await office.waitFor((s) => s.opened.length === 4 && s.connection === 'connected');
    },
  };
}

// RGBA of one canvas pixel of the viewer page.
function pixel(viewer, x, y) {
  return viewer.page.evaluate(([px, py]) => Array.from(document.getElementById('screen').getContext('2d').getImageData(px, py, 1, 1).data), [x, y]);
}

function assertColor(got, want, what) {
  const off = want.map((v, i) => Math.abs(v - got[i]));
  assert.ok(off.every((d) => d <= 40), `${what}: got rgba(${got}) for rgb(${want})`);
}

// Moves the mouse to a fraction of the canvas as shown; returns the page coordinates.
async function canvasPoint(viewer, fx, fy) {
  const box = await viewer.page.locator('#screen').boundingBox();
  return { x: box.x + fx * box.width, y: box.y + fy * box.height, box };
}

describe('viewer page in Chromium', { skip: blocked ?? false, timeout: 180000 }, () => {
  before(async () => {
    browser = await launchBrowser({ serverCert: fs.readFileSync(path.join(certs().dir, 'server.pem'), 'utf8') });
  });
  after(async () => {
    await browser?.close();
  });

  it('shows consent states, answers the offer and accepts the channels in order', async (t) => {
    const { viewer, host, office, peerId, connect, gw } = await setUp(t);
    const texts = new Set();
    for (const state of ['asking', 'timeout', 'denied']) {
      host.send({ type: 'signal', to: peerId, payload: { kind: 'consent', state } });
      const s = await viewer.waitFor((st, want) => st.consent === want, state);
      assert.equal(s.connection, state);
      assert.equal(await viewer.page.textContent('#status'), state);
      texts.add(await viewer.page.textContent('#notice'));
    }
    assert.equal(texts.size, 3, 'each consent state has its own message');

    await connect();
    const s = await viewer.state();
    assert.deepEqual(s.channels.map((c) => [c.label, c.ordered]), [['input', true], ['control', true], ['screen', true], ['files', true]]);
    assert.equal(await viewer.page.textContent('#status'), 'connected');

    const sent = office.fromViewer;
    assert.equal(sent[0]?.kind, 'answer', 'the answer comes first');
    assert.match(sent[0].sdp, /^v=0\r\n/);
    assert.match(sent[0].sdp, /a=setup:(active|passive)/);
    assert.deepEqual(sent.filter((p) => p.kind === 'answer').length, 1);
    assert.ok(sent.every((p) => p.kind === 'answer' || p.kind === 'candidate'), `only answer and candidates: ${JSON.stringify(sent.map((p) => p.kind))}`);
    const candidates = sent.filter((p) => p.kind === 'candidate');
    assert.ok(candidates.length >= 1);
    for (const c of candidates) {
      assert.deepEqual(Object.keys(c.candidate).sort(), ['candidate', 'sdpMLineIndex', 'sdpMid', 'usernameFragment']);
      assert.match(c.candidate.candidate, /^candidate:/);
      assert.ok(typeof c.candidate.sdpMid === 'string' || Number.isInteger(c.candidate.sdpMLineIndex));
      assert.doesNotMatch(c.candidate.candidate, /\.local /, 'no mDNS names');
    }
    assert.ok(candidates.some((c) => / (127\.0\.0\.1|::1) \d+ typ host/.test(c.candidate.candidate)), 'a loopback host candidate');
    assert.ok(s.remoteCandidates.added >= 1, 'the office\'s candidates were applied');
    assert.deepEqual(gw.state.events.filter((e) => e.kind === 'signal-to-host' && e.payloadKind === 'offer'), []);
    assert.deepEqual(viewer.problems.pageErrors, []);
  });

  it('shows the displays and sends display, tiles and keyframe requests', async (t) => {
    const { viewer, office, connect } = await setUp(t);
    await connect();
    const s = await viewer.waitFor((st) => st.displays !== null);
    assert.deepEqual(s.displays, DISPLAYS);
    const buttons = viewer.page.locator('#displays button');
    assert.deepEqual(await buttons.allTextContents(), ['Display 1 (1200×800)', 'Display 2 (640×360)']);
    assert.equal(await buttons.nth(0).getAttribute('aria-pressed'), 'true');

    const steps = [
      { act: () => buttons.nth(1).click(), want: { t: 'display', index: 1 } },
      { act: () => viewer.page.check('#tiles'), want: { t: 'caps', tiles: true } },
      { act: () => viewer.page.click('#keyframe'), want: { t: 'keyframe' } },
      { act: () => buttons.nth(0).click(), want: { t: 'display', index: 0 } },
    ];
    for (const [i, step] of steps.entries()) {
      await step.act();
      const st = await office.waitFor((o, n) => o.received.control.length >= n, i + 1);
      assert.deepEqual(JSON.parse(st.received.control[i]), step.want, `step ${i}`);
    }
    assert.equal(await buttons.nth(1).getAttribute('aria-pressed'), 'false');
    assert.equal(await buttons.nth(0).getAttribute('aria-pressed'), 'true');
    assert.equal(await viewer.page.isDisabled('#tiles'), true, 'tiles cannot be switched off again');
    await office.sendControl({ t: 'caps-ok', tiles: true });
    await viewer.waitFor((st) => st.tileMode.confirmed === true);
    // Garbage on control changes nothing and breaks nothing.
    await office.sendControl('not json');
    await office.sendControl({ t: 'displays', count: 1, current: 0, displays: [{ w: 800, h: 600 }] });
    const after = await viewer.waitFor((st) => st.displays.count === 1);
    assert.deepEqual(await buttons.allTextContents(), ['Display 1 (800×600)']);
    assert.equal(after.control.filter((m) => m.t === 'displays').length, 2);
    assert.deepEqual(viewer.problems.pageErrors, []);
  });

  it('asks for tiles when the page is opened with the tiles option', async (t) => {
    const { viewer, office, connect } = await setUp(t, { viewer: { tiles: true } });
    await connect();
    const st = await office.waitFor((o) => o.received.control.length >= 1);
    assert.deepEqual(JSON.parse(st.received.control[0]), { t: 'caps', tiles: true });
    const s = await viewer.state();
    assert.deepEqual(s.tileMode, { requested: true, sent: true, confirmed: false, automatic: false });
  });

  it('asks for tiles by itself when whole frames come slower than three a second, and says so', async (t) => {
    const { viewer, office, connect } = await setUp(t, { viewer: { autoTiles: true } });
    await connect();
    const jpeg = await office.makeJpeg(320, 200, '#0000c0');
    await office.sendScreen(frameMessages(1, jpeg)); // one frame, then nothing: the link looks stalled
    const st = await office.waitFor((o) => o.received.control.length >= 1, null, 15000);
    assert.deepEqual(JSON.parse(st.received.control[0]), { t: 'caps', tiles: true });
    const s = await viewer.state();
    assert.deepEqual(s.tileMode, { requested: true, sent: true, confirmed: false, automatic: true });
    assert.match(await viewer.page.textContent('#notice'), /only the changes on the screen are sent now/);
  });

  it('draws chunked frames and tiles at the size they give, and ignores garbage', async (t) => {
    const { viewer, office, connect } = await setUp(t);
    await connect();
    // A 1200×800 frame: noise at the top makes it several chunks, the rest is green.
    const jpeg = await office.makeJpeg(1200, 800, '#00c000', { x: 0, y: 0, w: 600, h: 120 });
    const frame = frameMessages(1, jpeg);
    assert.ok(frame.length >= 3, `frame of ${jpeg.length} bytes in ${frame.length} chunks`);
    const garbage = [
      Buffer.from([1, 2, 3]),
      rawMessage('frame', 9, 2, 2, [1]),
      rawMessage('frame', 9, 0, 0, [1]),
      rawMessage('tile', 9, 1, 2, [1]),
      Buffer.from([0xff, 0xff, 0xff, 0xf1, 0, 0]),
      rawMessage('frame', 9, 0, 2, [1, 2, 3]),
    ];
    await office.sendScreen([...garbage, ...frame]);
    let s = await viewer.waitFor((st) => st.frames === 1);
    assert.deepEqual({ ...s.lastFrame }, { id: 1, width: 1200, height: 800, bytes: jpeg.length });
    assert.deepEqual(s.canvas, { width: 1200, height: 800 });
    assert.equal(s.screen.ignored, garbage.length);
    assertColor(await pixel(viewer, 600, 600), [0, 192, 0], 'frame body');

    // A red tile within the same display, then a noisy one in several chunks.
    const red = await office.makeJpeg(64, 48, '#ff0000');
    const tile1 = { x: 100, y: 300, w: 64, h: 48, displayW: 1200, displayH: 800, full: false };
    const noisy = await office.makeJpeg(300, 200, '#0000ff', { x: 0, y: 0, w: 300, h: 100 });
    const tile2 = { x: 800, y: 500, w: 300, h: 200, displayW: 1200, displayH: 800, full: false };
    const tile2Messages = tileMessages(2, tileRecord(tile2, noisy));
    assert.ok(tile2Messages.length >= 2, 'the second tile takes several chunks');
    await office.sendScreen([...tileMessages(1, tileRecord(tile1, red)), ...tile2Messages]);
    s = await viewer.waitFor((st) => st.tiles === 2);
    assert.deepEqual(s.lastTile, { id: 2, ...tile2, bytes: noisy.length });
    assertColor(await pixel(viewer, 130, 320), [255, 0, 0], 'red tile');
    assertColor(await pixel(viewer, 1000, 680), [0, 0, 255], 'lower half of the noisy tile');
    assertColor(await pixel(viewer, 600, 600), [0, 192, 0], 'the frame around the tiles stays');
    assert.deepEqual(s.canvas, { width: 1200, height: 800 });

    // A full tile of another display size resizes the canvas.
    const blue = await office.makeJpeg(640, 360, '#2040ff');
    await office.sendScreen(tileMessages(3, tileRecord({ x: 0, y: 0, w: 640, h: 360, displayW: 640, displayH: 360, full: true }, blue)));
    s = await viewer.waitFor((st) => st.tiles === 3);
    assert.deepEqual(s.canvas, { width: 640, height: 360 });
    assert.equal(s.lastTile.full, true);
    assertColor(await pixel(viewer, 320, 180), [32, 64, 255], 'full tile');
    // A tile that does not fit its display is not drawn.
    await office.sendScreen(tileMessages(4, tileRecord({ x: 600, y: 0, w: 64, h: 48, displayW: 640, displayH: 360 }, red)));
    s = await viewer.waitFor((st) => st.screen.badTiles === 1);
    assert.equal(s.tiles, 3);
    assert.equal(s.frames, 1);
    assert.deepEqual(viewer.problems.pageErrors, []);
  });

  it('sends pointer positions as fractions of the display, buttons, wheel and keys by code', async (t) => {
    const { viewer, office, connect } = await setUp(t, { viewport: { width: 800, height: 900 } });
    await connect();
    // A 1200×800 display shown smaller than its size, so pixels and fractions differ.
    await office.sendScreen(frameMessages(1, await office.makeJpeg(1200, 800, '#404040')));
    await viewer.waitFor((s) => s.frames === 1);
    const { box } = await canvasPoint(viewer, 0, 0);
    assert.ok(box.width < 1000 && box.width > 500, `canvas shown ${box.width} wide`);
    const page = viewer.page;

    const count = async () => (await office.received('input')).length;
    const next = async (from, n) => {
      await office.waitFor((o, want) => o.received.input.length >= want, from + n);
      return (await office.received('input')).slice(from, from + n);
    };
    // The next n messages after `from` other than moves (a click may move first, by zero pixels).
    const nextButtons = async (from, n) => {
      const deadline = Date.now() + 10000;
      for (;;) {
        const got = (await office.received('input')).slice(from).filter((m) => m.t !== 'mm');
        if (got.length >= n) return got.slice(0, n);
        if (Date.now() > deadline) assert.fail(`expected ${n} button messages, got ${JSON.stringify(got)}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    };
    const near = (got, want, what) => {
      assert.equal(got.t, want.t, what);
      for (const k of ['x', 'y']) if (k in want) assert.ok(Math.abs(got[k] - want[k]) <= 0.005, `${what}: ${k} ${got[k]} for ${want[k]}`);
      for (const k of ['b', 'dy', 'code']) if (k in want) assert.equal(got[k], want[k], `${what}: ${k}`);
    };

    for (const [fx, fy] of [[0.25, 0.75], [0.9, 0.1], [0.5, 0.5]]) {
      const from = await count();
      const p = await canvasPoint(viewer, fx, fy);
      await page.mouse.move(p.x, p.y);
      const got = await next(from, 1);
      near(got[0], { t: 'mm', x: fx, y: fy }, `move to ${fx},${fy}`);
    }

    // Right button down and up; a drag beyond the right edge clamps to 1.
    let from = await count();
    await page.mouse.down({ button: 'right' });
    let p = await canvasPoint(viewer, 1, 0.5);
    await page.mouse.move(p.x + 10, p.y); // still inside the window, in its margin
    await page.mouse.up({ button: 'right' });
    let got = await next(from, 3);
    near(got[0], { t: 'md', x: 0.5, y: 0.5, b: 2 }, 'right down');
    near(got[1], { t: 'mm', x: 1, y: 0.5 }, 'drag outside');
    near(got[2], { t: 'mu', x: 1, y: 0.5, b: 2 }, 'right up outside');

    // Left and middle click.
    p = await canvasPoint(viewer, 0.2, 0.3);
    await page.mouse.move(p.x, p.y);
    from = await count();
    await page.mouse.click(p.x, p.y);
    await page.mouse.click(p.x, p.y, { button: 'middle' });
    got = await nextButtons(from, 4);
    near(got[0], { t: 'md', x: 0.2, y: 0.3, b: 0 }, 'left down');
    near(got[1], { t: 'mu', x: 0.2, y: 0.3, b: 0 }, 'left up');
    near(got[2], { t: 'md', x: 0.2, y: 0.3, b: 1 }, 'middle down');
    near(got[3], { t: 'mu', x: 0.2, y: 0.3, b: 1 }, 'middle up');

    // Wheel: down then up.
    from = await count();
    await page.mouse.wheel(0, 120);
    await page.mouse.wheel(0, -240);
    got = await next(from, 2);
    assert.deepEqual(got, [{ t: 'w', dy: 120 }, { t: 'w', dy: -240 }]);

    // Keys go by physical code: Shift+1 is ShiftLeft and Digit1, not "!".
    from = await count();
    await page.keyboard.press('KeyA');
    await page.keyboard.down('Shift');
    await page.keyboard.press('Digit1');
    await page.keyboard.up('Shift');
    await page.keyboard.press('Enter');
    got = await next(from, 8);
    assert.deepEqual(got, [
      { t: 'kd', code: 'KeyA' }, { t: 'ku', code: 'KeyA' },
      { t: 'kd', code: 'ShiftLeft' }, { t: 'kd', code: 'Digit1' }, { t: 'ku', code: 'Digit1' }, { t: 'ku', code: 'ShiftLeft' },
      { t: 'kd', code: 'Enter' }, { t: 'ku', code: 'Enter' },
    ]);
    const s = await viewer.state();
    assert.deepEqual(s.held, { keys: [], buttons: [] });
    assert.deepEqual(viewer.problems.pageErrors, []);
  });

  it('releases every key and button it holds when it loses focus, is hidden or disconnects', async (t) => {
    const { viewer, office, connect, peerId } = await setUp(t);
    await connect();
    await office.sendScreen(frameMessages(1, await office.makeJpeg(640, 360, '#808080')));
    await viewer.waitFor((s) => s.frames === 1);
    const page = viewer.page;
    const ways = [
      { name: 'the screen loses the keyboard focus', act: () => page.focus('#tiles') },
      { name: 'the window loses focus', act: () => page.evaluate(() => window.dispatchEvent(new Event('blur'))) },
      {
        name: 'the page is hidden',
        act: () => page.evaluate(() => {
          Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
          document.dispatchEvent(new Event('visibilitychange'));
          delete document.visibilityState;
        }),
      },
      // clicked from the page, so that the held mouse button is not let go by the click itself
      { name: 'the viewer disconnects', act: () => page.evaluate(() => document.getElementById('disconnect').click()) },
    ];
    for (const way of ways) {
      const p = await canvasPoint(viewer, 0.4, 0.6);
      await page.mouse.move(p.x, p.y);
      const from = (await office.received('input')).length;
      await page.mouse.down();
      await page.keyboard.down('Shift');
      await page.keyboard.down('KeyB');
      await viewer.waitFor((s) => s.held.keys.length === 2 && s.held.buttons.length === 1);
      await way.act();
      // The move to the point may reach the office only after `from` was read: it is skipped, and what
      // follows it is checked whole.
      await office.waitFor((o, args) => o.received.input.slice(args.from)
        .filter((m) => (typeof m === 'string' ? JSON.parse(m) : m).t !== 'mm').length >= 6, { from });
      const all = await office.received('input');
      let start = from;
      while (start < all.length && all[start].t === 'mm') start += 1;
      const got = all.slice(start);
      const held = got.slice(0, 3);
      assert.deepEqual(held.map((m) => m.t), ['md', 'kd', 'kd'], way.name);
      assert.deepEqual(got.slice(3, 5), [{ t: 'ku', code: 'ShiftLeft' }, { t: 'ku', code: 'KeyB' }], way.name);
      assert.equal(got[5].t, 'mu', way.name);
      assert.equal(got[5].b, 0, way.name);
      assert.ok(Math.abs(got[5].x - 0.4) < 0.005 && Math.abs(got[5].y - 0.6) < 0.005, `${way.name}: released where it was held`);
      assert.deepEqual((await viewer.state()).held, { keys: [], buttons: [] }, way.name);
      // The real releases that follow send nothing more.
      await page.keyboard.up('KeyB');
      await page.keyboard.up('Shift');
      await page.mouse.up();
      if (way.name !== 'the viewer disconnects') {
        await page.mouse.move(p.x + 1, p.y); // a marker: the next message must be this move
        await office.waitFor((o, n) => o.received.input.length > n, start + 6);
        const extra = (await office.received('input')).slice(start + 6);
        assert.equal(extra[0].t, 'mm', `${way.name}: no stray release, got ${JSON.stringify(extra)}`);
      }
    }
    // Disconnecting left the session at the gateway too.
    const deadline = Date.now() + 5000;
    while (!office.hostMessages.some((m) => m.type === 'client-left') && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(office.hostMessages.find((m) => m.type === 'client-left'), { type: 'client-left', peerId });
    assert.equal((await viewer.state()).connection, 'closed');
    assert.deepEqual(viewer.problems.pageErrors, []);
  });
  it('shares clipboard text once the office offers it: chunks in, typed text out, and the office\'s errors', async (t) => {
    const { office, viewer, connect } = await setUp(t);
    await connect();
    assert.equal(await viewer.page.isDisabled('#clip-send'), true, 'sending before the office shares its clipboard');
    await office.sendControl({ t: 'clip-ready' });
    await viewer.waitFor((s) => s.clipboard.ready);
    assert.equal(await viewer.page.isDisabled('#clip-send'), false);

    // A text in three chunks, out of order, with a duplicate.
    for (const [i, s] of [[2, 'three'], [0, 'one\n'], [0, 'ignored'], [1, 'two\n']]) await office.sendControl({ t: 'clip', id: 9, i, n: 3, s });
    await viewer.waitFor((s) => s.clipboard.received.length === 1);
    assert.equal(await viewer.page.inputValue('#clip-received'), 'one\ntwo\nthree');
    assert.equal(await viewer.page.isDisabled('#clip-copy'), false);

    const from = (await office.state()).received.input.length;
    await viewer.page.fill('#clip-outgoing', `x\r\n${'y'.repeat(20000)}`);
    await viewer.page.click('#clip-send');
    const got = await office.waitFor((o, n) => o.received.input.length >= n, from + 2);
    const chunks = got.received.input.slice(from).map((m) => JSON.parse(m));
    assert.deepEqual(chunks.map((c) => [c.t, c.id, c.i, c.n, c.s.length]), [['clip', chunks[0].id, 0, 2, 16384], ['clip', chunks[0].id, 1, 2, 20002 - 16384]]);
    assert.equal(chunks.map((c) => c.s).join(''), `x\n${'y'.repeat(20000)}`);

    await office.sendControl({ t: 'clip-error', message: 'OpenClipboard: access denied' });
    await viewer.waitFor((s) => s.clipboard.errors.length === 1);
    assert.match(await viewer.page.textContent('#notice'), /could not take the text: OpenClipboard: access denied/);
    assert.deepEqual(viewer.problems.pageErrors, []);
  });

  it('files panel: browses, makes a folder, sends by picker and by drop, cancels, takes the office\'s files and shows its messages', async (t) => {
    const { office, viewer, connect } = await setUp(t);
    await connect();
    const page = viewer.page;
    const texts = async () => (await office.state()).received.files.filter((m) => typeof m === 'string').map((m) => JSON.parse(m));
    const officeSends = (msg) => office.page.evaluate((m) => window.office.sendText('files', m), JSON.stringify(msg));
    // The n-th (from 0) message the office received that passes `pred`.
    const received = async (pred, what, n = 0) => {
      const deadline = Date.now() + 10000;
      for (;;) {
        const got = (await texts()).filter(pred);
        if (got.length > n) return got[n];
        if (Date.now() > deadline) assert.fail(`the office never got ${what}: ${JSON.stringify(await texts())}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    };
    // The office page keeps the bytes it receives on `files` and hashes them on request.
    await office.page.evaluate(() => {
      window.filesBytes = [];
      window.filesCount = 0;
      window.office.channels.files.addEventListener('message', (e) => {
        if (typeof e.data === 'string') return;
        window.filesCount += e.data.byteLength;
        if (window.filesKeep) window.filesBytes.push(new Uint8Array(e.data));
      });
      window.filesKeep = true;
      window.filesDigest = async () => {
        const all = new Uint8Array(window.filesBytes.reduce((n, b) => n + b.length, 0));
        let at = 0;
        for (const b of window.filesBytes) { all.set(b, at); at += b.length; }
        window.filesBytes = [];
        const d = await crypto.subtle.digest('SHA-256', all);
        return { size: all.length, sha256: Array.from(new Uint8Array(d), (x) => x.toString(16).padStart(2, '0')).join('') };
      };
    });
    const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');
    const officeDigest = () => office.page.evaluate(() => window.filesDigest());
    const li = (id) => page.locator(`#files-transfers li[data-id="${id}"]`);

    // The drive list is asked for as soon as the channel opens; a folder opens with a click.
    await received((m) => m.t === 'ls' && m.path === '', 'ls of the drives');
    await officeSends({ t: 'ls-result', path: '', up: '', entries: [{ name: 'C:\\', dir: true, size: 0, mod: '' }, { name: 'D:\\', dir: true, size: 0, mod: '' }] });
    await viewer.waitFor((s) => s.files.listing?.entries.length === 2);
    assert.deepEqual(await page.locator('#files-list tbody tr').evaluateAll((rs) => rs.map((r) => r.dataset.name)), ['C:\\', 'D:\\']);
    assert.equal(await page.isDisabled('#files-up'), true);
    assert.equal(await page.isDisabled('#files-mkdir'), true, 'no folder to make one in');
    await page.locator('#files-list tbody tr').first().locator('.entry').click();
    await received((m) => m.t === 'ls' && m.path === 'C:\\', 'ls of C:\\');
    const entries = [
      { name: 'Users', dir: true, size: 0, mod: '2026-12-15T10:00:00Z' },
      { name: 'windows', dir: true, size: 0, mod: '2026-12-15T10:00:00Z' },
      { name: 'a.txt', dir: false, size: 1536, mod: '2026-12-14T09:00:00Z' },
    ];
    await officeSends({ t: 'ls-result', path: 'C:\\', up: '', entries });
    await viewer.waitFor((s) => s.files.listing?.path === 'C:\\');
    const rows = await page.locator('#files-list tbody tr').evaluateAll((rs) => rs.map((r) => [r.dataset.name, r.dataset.dir, r.cells[1].textContent]));
    assert.deepEqual(rows, [['Users', 'true', ''], ['windows', 'true', ''], ['a.txt', 'false', '1.5 KB']], 'the office\'s order, folders first');
    assert.deepEqual(await page.locator('#files-crumbs button').allTextContents(), ['This computer', 'C:\\']);
    assert.equal(await page.textContent('#files-target'), 'C:\\');

    // A new folder is asked for in the folder shown; once made, that folder is listed again.
    page.once('dialog', (d) => d.accept('Reports'));
    await page.click('#files-mkdir');
    const mk = await received((m) => m.t === 'mkdir', 'mkdir');
    assert.deepEqual({ path: mk.path, name: mk.name }, { path: 'C:\\', name: 'Reports' });
    await officeSends({ t: 'mkdir-ok', id: mk.id, path: 'C:\\Reports (2)' });
    await received((m) => m.t === 'ls' && m.path === 'C:\\', 'ls of C:\\ again', 1);
    await officeSends({ t: 'fs-error', path: 'C:\\windows', message: 'Access is denied — the office user account cannot open that folder.' });
    await viewer.waitFor((s) => s.files.errors.length === 1);
    assert.match(await page.textContent('#files-errors'), /Cannot open C:\\windows: Access is denied — the office user account cannot open that folder\./);

    // By the file picker, into the folder shown: offer, nothing before accept, then the bytes, then done.
    const content = crypto.randomBytes(40000);
    await page.setInputFiles('#files-pick', { name: 'hello.bin', mimeType: 'application/octet-stream', buffer: content });
    const offer = await received((m) => m.t === 'offer', 'the offer');
    assert.deepEqual({ ...offer, id: 0 }, { t: 'offer', id: 0, name: 'hello.bin', size: 40000, dir: 'C:\\' });
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await office.page.evaluate(() => window.filesCount), 0, 'bytes before accept');
    await officeSends({ t: 'accept', id: offer.id, name: 'hello (2).bin' });
    await office.waitFor(() => window.filesCount === 40000);
    assert.deepEqual(await officeDigest(), { size: 40000, sha256: sha256(content) });
    assert.deepEqual((await office.state()).received.files.filter((m) => typeof m !== 'string').map((m) => m.binary), [16384, 16384, 7232]);
    await officeSends({ t: 'done', id: offer.id, name: 'hello (2).bin' });
    await viewer.waitFor((s, id) => s.files.uploads.find((u) => u.id === id)?.state === 'done', offer.id);
    await page.waitForSelector(`#files-transfers li[data-id="${offer.id}"][data-state="done"]`);
    assert.match(await li(offer.id).textContent(), /hello\.bin \(saved as hello \(2\)\.bin\) → C:\\/);

    // Dropped on the list: the office refuses it, and says why.
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['dropped content'], 'dropped.txt', { type: 'text/plain' }));
      const zone = document.getElementById('files-drop');
      zone.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
      zone.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    const dropped = await received((m) => m.t === 'offer', 'the dropped file\'s offer', 1);
    assert.deepEqual([dropped.name, dropped.size, dropped.dir], ['dropped.txt', 15, 'C:\\']);
    const full = 'The office computer does not have enough free disk space for this file (1.5 GB free; it needs 600 MB, plus 1 GB left spare).';
    await officeSends({ t: 'error', id: dropped.id, message: full });
    await viewer.waitFor((s, id) => s.files.uploads.find((u) => u.id === id)?.state === 'failed', dropped.id);
    assert.ok((await page.textContent('#files-errors')).includes(`dropped.txt was not sent: ${full}`));

    // A large file, cancelled with its button while it goes: the office hears `cancel`, no more bytes follow.
    await office.page.evaluate(() => { window.filesKeep = false; window.filesCount = 0; });
    const big = await page.evaluate(() => window.viewerTest.files.upload({ name: 'big.bin', size: 512 * 1024 * 1024 }));
    await received((m) => m.t === 'offer' && m.id === big, 'the big offer');
    await officeSends({ t: 'accept', id: big, name: 'big.bin' });
    await viewer.waitFor((s, id) => s.files.uploads.find((u) => u.id === id)?.sent > 0, big);
    await li(big).getByRole('button', { name: 'Cancel' }).click();
    await received((m) => m.t === 'cancel', 'cancel');
    const stopped = await viewer.waitFor((s, id) => s.files.uploads.find((u) => u.id === id)?.state === 'cancelled', big);
    const sentThen = stopped.files.uploads.find((u) => u.id === big).sent;
    assert.ok(sentThen < 512 * 1024 * 1024, `sent ${sentThen}`);
    await new Promise((r) => setTimeout(r, 500));
    const officeGot = await office.page.evaluate(() => window.filesCount);
    assert.ok(officeGot <= sentThen, `the office got ${officeGot} of ${sentThen} bytes sent`);
    const order = await texts();
    assert.equal(order.at(-1).t, 'cancel');

    // From the office: accepted by the person, the bytes arrive whole and are confirmed.
    const scan = crypto.randomBytes(30000);
    await officeSends({ t: 'in-offer', id: 'o1', name: 'scan.pdf', size: scan.length });
    await li('o1').getByRole('button', { name: 'Accept' }).click();
    await received((m) => m.t === 'in-accept' && m.id === 'o1', 'in-accept');
    await office.page.evaluate((list) => window.office.sendBinary('files', list), [scan.subarray(0, 16384), scan.subarray(16384)].map((b) => b.toString('base64')));
    await officeSends({ t: 'in-done', id: 'o1', name: 'scan.pdf' });
    await received((m) => m.t === 'in-received' && m.id === 'o1', 'in-received');
    await viewer.waitFor((s) => s.files.saved.some((f) => f.id === 'o1'));
    assert.equal(await page.evaluate(() => window.viewerTest.files.sha256('o1')), sha256(scan));
    await page.waitForSelector('#files-transfers li[data-id="o1"][data-state="done"]');
    assert.equal(await li('o1').getByRole('link', { name: 'Save again' }).count(), 1);

    // Not now (decline), and Cancel (for good), answered by in-cancelled.
    await officeSends({ t: 'in-offer', id: 'o2', name: 'later.pdf', size: 10 });
    await li('o2').getByRole('button', { name: 'Not now' }).click();
    await received((m) => m.t === 'in-decline' && m.id === 'o2', 'in-decline');
    await officeSends({ t: 'in-offer', id: 'o3', name: 'never.pdf', size: 10 });
    await li('o3').getByRole('button', { name: 'Cancel' }).click();
    await received((m) => m.t === 'in-cancel' && m.id === 'o3', 'in-cancel');
    await officeSends({ t: 'in-cancelled', id: 'o3' });
    await viewer.waitFor((s) => s.files.incoming.find((f) => f.id === 'o3')?.state === 'cancelled');

    // Taken without asking once switched on; a read failure on the office's side is shown.
    await page.check('#files-auto');
    await officeSends({ t: 'in-offer', id: 'o4', name: 'locked.docx', size: 10 });
    await received((m) => m.t === 'in-accept' && m.id === 'o4', 'in-accept of o4');
    await officeSends({ t: 'in-error', id: 'o4', message: 'The office computer could not read the file.' });
    await viewer.waitFor((s) => s.files.incoming.find((f) => f.id === 'o4')?.state === 'failed');
    assert.ok((await page.textContent('#files-errors')).includes('locked.docx could not be received: The office computer could not read the file.'));

    // By path: the request goes as typed, and a get that cannot start is shown as such.
    await page.fill('#files-get-path', 'C:\\Users');
    await page.click('#files-get');
    await received((m) => m.t === 'get' && m.path === 'C:\\Users', 'get');
    await officeSends({ t: 'fs-error', message: 'Users is a folder' });
    await viewer.waitFor((s) => s.files.gets.some((g) => g.state === 'failed'));
    assert.ok((await page.textContent('#files-errors')).includes('Cannot fetch Users: Users is a folder'));
    assert.deepEqual(viewer.problems.pageErrors, []);
  });
});
