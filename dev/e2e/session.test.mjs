// The program and a real browser viewer, end to end: the development gateway in this process, the
// agent (the Linux build, or the Windows exe under Wine) connected to it, and headless Chromium
// running the viewer page. Runs only in a loopback-only network namespace (tools/netns-run).
//   QVA_E2E_EXE=... node --test session.test.mjs (the variables are those of program.mjs)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startGateway } from '../gateway/gateway.js';
import { launchBrowser, loopbackOnly, openViewer } from '../gateway/testing/browser.js';
import { certs } from '../gateway/testing/clients.js';
import { spawn, execFileSync } from 'node:child_process';
import { Agent, EXE, PATIENCE_MS, WINE, freshWineServer, native, programCommand, trustCA, until } from './program.mjs';

const PROBE = process.env.QVA_E2E_INPUT_PROBE;
const DESK_TOOL = process.env.QVA_E2E_DESK_TOOL;
const CONSENT_CAPTION = 'Quelmar Connect - Permission request';
// What the agent logs, once, when a viewer sends more candidates than a session takes.
const CANDIDATE_CAP_LINE = 'session: more than 64 ICE candidates from the viewer; ignoring the rest';

assert.ok(EXE, 'QVA_E2E_EXE names the program');
assert.ok(loopbackOnly(), 'run this in a loopback-only network namespace (tools/netns-run)');

// The person at the office computer. The Linux build reads its answer from a stand-in file and logs
// each question's text; under Wine a small Windows program finds the box and presses its button.
function questionsAsked(agent) {
  const log = path.join(agent.standIns, 'consent-log');
  return fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
}

// Answers the question after the first `seen` ones (the count of questionsAsked before the viewer came).
async function answerQuestion(agent, root, button, seen) {
  if (WINE) {
    const out = path.join(root, `question-${Date.now()}.txt`);
    execFileSync(...programCommand(DESK_TOOL, ['answer', CONSENT_CAPTION, button, String(PATIENCE_MS / 1000), native(out)]),
      { stdio: 'pipe', timeout: PATIENCE_MS + 10000 });
    return fs.readFileSync(out, 'utf8');
  }
  const asked = await until('a question in consent-log', () => questionsAsked(agent)[seen]);
  fs.writeFileSync(path.join(agent.standIns, 'consent-answer'), button);
  return asked;
}

// The office computer's clipboard: the stand-in file, or the prefix's clipboard through the Windows API.
function setOfficeClipboard(agent, root, text) {
  if (!WINE) {
    fs.writeFileSync(path.join(agent.standIns, 'clipboard'), text);
    return;
  }
  const file = path.join(root, 'clip-in.txt');
  fs.writeFileSync(file, text);
  execFileSync(...programCommand(DESK_TOOL, ['clip-set', native(file)]), { stdio: 'pipe', timeout: PATIENCE_MS });
}

function officeClipboard(agent, root) {
  if (!WINE) {
    const file = path.join(agent.standIns, 'clipboard');
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
  }
  const file = path.join(root, 'clip-out.txt');
  execFileSync(...programCommand(DESK_TOOL, ['clip-get', native(file)]), { stdio: 'pipe', timeout: PATIENCE_MS });
  return fs.readFileSync(file, 'utf8');
}

describe(`sessions with ${WINE ? 'the Windows program under Wine' : 'the Linux build'}`, { timeout: 600000 }, () => {
  let gw;
  let browser;
  let agent;
  let root;
  let viewerToken;
  let staff; // a staff viewer: {token, who, viewer}
  let practiceId;

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'qva session e2e '));
    gw = await startGateway({ certs: certs().dir, port: 0 });
    practiceId = gw.dir.practices.values().next().value.id;
    const host = gw.addHost(practiceId);
    viewerToken = [...gw.dir.viewers.values()].find((v) => v.identity.staff === false).token;
    const staffEntry = [...gw.dir.viewers.values()].find((v) => v.identity.staff === true);
    staff = { token: staffEntry.token, ...staffEntry.identity };
    freshWineServer();
    if (WINE) trustCA('add');
    // Asking is on: staff viewers are asked first, the others (most tests here) are not.
    agent = new Agent(root, gw, practiceId, host.token, { askPermission: true });
    agent.start();
    // The first Wine program in a fresh prefix also waits for the prefix to be made.
    await gw.waitFor('host-connected', { timeoutMs: 2 * PATIENCE_MS }).catch((err) => {
      err.message += `\nagent log:\n${agent.lines().join('\n')}`;
      throw err;
    });
    browser = await launchBrowser({ serverCert: fs.readFileSync(path.join(certs().dir, 'server.pem'), 'utf8') });
  });

  after(async () => {
    const code = await agent?.stop();
    await browser?.close();
    if (WINE) trustCA('remove');
    await gw?.close();
    const token = agent && JSON.parse(fs.readFileSync(agent.config, 'utf8')).token;
    fs.rmSync(root, { recursive: true, force: true });
    assert.equal(code, 0, `the agent's exit: ${code}\n${agent?.lines().join('\n')}`);
    for (const l of agent.lines()) assert.ok(!l.includes(token), `the token leaked into: ${l}`);
  });

  test('a viewer gets the four channels in order, the displays first, and works the control channel', async () => {
    const viewer = await openViewer(browser, gw, { token: viewerToken, practice: practiceId });
    const open = await viewer.waitFor((s) => s.connection === 'connected' && s.channels.length === 4
      && s.channels.every((c) => c.state === 'open'), null, PATIENCE_MS);
    assert.deepEqual(open.channels.map((c) => [c.label, c.ordered]),
      [['input', true], ['control', true], ['screen', true], ['files', true]]);

    const first = await viewer.waitFor((s) => s.control.length > 0);
    const displays = first.control[0];
    assert.equal(displays.t, 'displays', JSON.stringify(first.control));
    assert.equal(displays.current, 0);
    assert.ok(displays.count >= 1);
    assert.equal(displays.displays.length, displays.count);
    if (!WINE) assert.deepEqual(displays.displays, [{ w: 1920, h: 1080 }, { w: 1280, h: 1024 }]);
    await agent.waitForLine(`session: announced ${displays.count} display(s)`);
    await agent.waitForLine('session: connection connected');

    // Control messages: an index out of range is ignored, a good one switches; tiles get caps-ok.
    const send = (msg) => viewer.page.evaluate((m) => window.viewerTest.sendControl(m), msg);
    await send({ t: 'display', index: displays.count + 3 });
    await send({ t: 'caps', tiles: false });
    await send({ t: 'caps', tiles: true });
    const capsOk = await viewer.waitFor((s) => s.control.some((m) => m.t === 'caps-ok'));
    assert.deepEqual(capsOk.control.filter((m) => m.t === 'caps-ok'), [{ t: 'caps-ok', tiles: true }]);
    const last = displays.count - 1;
    await send({ t: 'display', index: last });
    await send({ t: 'displays' });
    const again = await viewer.waitFor((s, n) => s.control.filter((m) => m.t === 'displays').length === 2, null);
    assert.equal(again.control.filter((m) => m.t === 'displays')[1].current, last);
    assert.deepEqual(agent.lines().filter((l) => l.startsWith('session: switched')), [`session: switched to monitor ${last}`]);

    // Leaving closes the session on the agent's side.
    const peerId = open.peerId;
    await viewer.close();
    await agent.waitForLine(`host: client ${peerId} left`);
    await agent.waitForLine('session: connection closed');
  });

  test('the viewer\'s pointer and keys are injected at the streamed display', { skip: WINE && 'the Linux build records what it injects' }, async () => {
    const inputLog = path.join(agent.standIns, 'input-log');
    fs.writeFileSync(inputLog, '');
    const viewer = await openViewer(browser, gw, { token: viewerToken, practice: practiceId });
    await viewer.waitFor((s) => s.channels.length === 4 && s.channels.every((c) => c.state === 'open'), null, PATIENCE_MS);
    const box = await viewer.page.locator('#screen').boundingBox();
    await viewer.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await viewer.page.mouse.down();
    await viewer.page.mouse.up();
    await viewer.page.keyboard.press('KeyA');
    await viewer.page.keyboard.press('ControlRight');

    // "<call> <index>/<count> mouse dx=.. dy=.. data=.. flags=0x.." or "... key vk=0x.. scan=0 flags=0x.."
    const records = () => fs.readFileSync(inputLog, 'utf8').split('\n').filter(Boolean).map((l) => {
      const [call, pos, kind, ...fields] = l.split(' ');
      const f = Object.fromEntries(fields.map((x) => x.split('=')));
      return { call: Number(call), pos, kind, ...Object.fromEntries(Object.entries(f).map(([k, v]) => [k, Number(v)])) };
    });
    const got = await until('the key-up of ControlRight', () => {
      const r = records();
      return r.some((x) => x.kind === 'key' && x.vk === 0x11 && x.flags === 0x3) && r;
    });
    const keys = got.filter((x) => x.kind === 'key').map((x) => [x.vk, x.flags]);
    assert.deepEqual(keys, [[0x41, 0], [0x41, 2], [0x11, 1], [0x11, 3]]);
    const buttons = got.filter((x) => x.kind === 'mouse' && (x.flags & 0x6));
    assert.deepEqual(buttons.map((x) => [x.pos, x.flags]), [['2/2', 0xc002], ['2/2', 0xc004]]);
    // Display 0 is 1920 px wide in a 3200 px virtual desktop: its middle is at 960 of 3199 on
    // Windows' 0..65535 scale, and the one row of displays is 1080 high.
    for (const b of buttons) {
      assert.ok(Math.abs(b.dx - (960 * 65535) / 3199) < 2 * 65535 / 3199, `dx ${b.dx}`);
      assert.ok(Math.abs(b.dy - (540 * 65535) / 1079) < 2 * 65535 / 1079, `dy ${b.dy}`);
    }
    await viewer.close();
  });

  test('the screen streams as whole frames, then as tiles: a key frame, nothing while still, then the change', async () => {
    const sceneFile = path.join(agent.standIns, 'screen');
    if (!WINE) fs.writeFileSync(sceneFile, 'background 30 60 90\nrect 100 100 200 100 255 0 0\n');
    const viewer = await openViewer(browser, gw, { token: viewerToken, practice: practiceId });
    const framed = await viewer.waitFor((s) => s.frames >= 3, null, PATIENCE_MS);
    const first = framed.control.find((m) => m.t === 'displays').displays[0];
    assert.equal(framed.lastFrame.width, first.w);
    assert.equal(framed.lastFrame.height, first.h);
    assert.equal(framed.tiles, 0);

    await viewer.page.evaluate(() => window.viewerTest.sendControl({ t: 'caps', tiles: true }));
    const keyed = await viewer.waitFor((s) => s.tiles >= 1, null, PATIENCE_MS);
    assert.deepEqual([keyed.lastTile.x, keyed.lastTile.y, keyed.lastTile.w, keyed.lastTile.h, keyed.lastTile.full],
      [0, 0, first.w, first.h, true]);
    // A still screen sends nothing (the Linux scene has no moving part; the Xvfb desktop is bare),
    // and frames have stopped.
    await new Promise((r) => setTimeout(r, 1000));
    const still = await viewer.state();
    assert.equal(still.tiles, keyed.tiles, 'tiles while the screen was still');
    assert.ok(still.frames - keyed.frames <= 1, 'frames kept coming in tile mode');

    // Something small appears at (600, 300): a rectangle in the scene, or a window on the Wine desktop.
    let window = null;
    let windowEnded = null;
    if (WINE) {
      window = spawn(...programCommand(PROBE, [native(path.join(root, 'window.log')), '60', '600', '300', '20', '20']),
        { stdio: 'ignore' });
      windowEnded = new Promise((resolve) => window.on('exit', resolve));
    } else {
      fs.writeFileSync(sceneFile, 'background 30 60 90\nrect 100 100 200 100 255 0 0\nrect 600 300 20 20 0 255 0\n');
    }
    try {
      const changed = await viewer.waitFor((s, n) => s.tiles > n, still.tiles, PATIENCE_MS);
      const t = changed.lastTile;
      assert.equal(t.full, false);
      assert.ok(t.x <= 600 && t.y <= 300 && t.x + t.w >= 620 && t.y + t.h >= 320, JSON.stringify(t));
      assert.ok(t.w * t.h <= 256 * 256, `only the changed tiles: ${JSON.stringify(t)}`);
    } finally {
      if (window) {
        window.kill('SIGKILL');
        await windowEnded;
      }
    }
    await viewer.close();
  });

  test('two viewers of one display at once: each numbers its frames from 1, and tiles for one leave frames for the other', async () => {
    const first = await openViewer(browser, gw, { token: viewerToken, practice: practiceId });
    const ahead = await first.waitFor((s) => s.screen.frames >= 15, null, PATIENCE_MS);
    const second = await openViewer(browser, gw, { token: viewerToken, practice: practiceId });
    try {
      const joined = await second.waitFor((s) => s.frames >= 3, null, PATIENCE_MS);
      const both = await first.state();
      // Frame numbers run 1, 2, 3... per session, so the newest drawn is never above the count received.
      assert.ok(joined.lastFrame.id >= 1 && joined.lastFrame.id <= joined.screen.frames,
        `the second viewer's frame ${joined.lastFrame.id} after ${joined.screen.frames} received`);
      assert.ok(both.lastFrame.id >= ahead.screen.frames && both.lastFrame.id <= both.screen.frames,
        `the first viewer's frame ${both.lastFrame.id} after ${both.screen.frames} received`);
      assert.ok(both.lastFrame.id > joined.lastFrame.id, 'the first viewer numbers on from its own frames');
      assert.deepEqual([joined.lastFrame.width, joined.lastFrame.height], [both.lastFrame.width, both.lastFrame.height]);

      await second.page.evaluate(() => window.viewerTest.sendControl({ t: 'caps', tiles: true }));
      const keyed = await second.waitFor((s) => s.tiles >= 1, null, PATIENCE_MS);
      assert.ok(keyed.lastTile.id >= 1 && keyed.lastTile.id <= keyed.screen.tiles,
        `the second viewer's tile message ${keyed.lastTile.id} after ${keyed.screen.tiles} received: its own numbers`);
      const before = (await first.state()).screen.frames;
      const still = await first.waitFor((s, n) => s.screen.frames >= n + 5, before, PATIENCE_MS);
      assert.equal(still.tiles, 0, 'the first viewer stays in frame mode');
    } finally {
      await second.close();
      await first.close();
    }
  });

  test('under Wine the viewer moves the pointer, clicks and types into a window', { skip: !WINE && 'Wine only' }, async () => {
    const probeLog = path.join(root, 'probe.log');
    const probe = spawn(...programCommand(PROBE, [native(probeLog), '120']), { stdio: 'ignore' });
    const probeEnded = new Promise((resolve) => probe.on('exit', resolve));
    try {
      const readLog = () => (fs.existsSync(probeLog) ? fs.readFileSync(probeLog, 'utf8').split('\n').filter(Boolean) : []);
      const ready = await until('the probe window', () => readLog().find((l) => l.startsWith('ready ')));
      const [w, h] = ready.split(' ').slice(1).map(Number);
      const viewer = await openViewer(browser, gw, { token: viewerToken, practice: practiceId });
      await viewer.waitFor((s) => s.frames >= 1, null, PATIENCE_MS);
      const box = await viewer.page.locator('#screen').boundingBox();
      await viewer.page.mouse.move(box.x + box.width * 0.25, box.y + box.height * 0.5);
      await viewer.page.mouse.down();
      await viewer.page.mouse.up();
      await viewer.page.keyboard.press('KeyH');
      await viewer.page.keyboard.press('KeyI');
      const lines = await until('the typed characters', () => {
        const l = readLog();
        return l.includes('char 105') && l;
      });
      const down = lines.find((l) => l.startsWith('down ')).split(' ').slice(1).map(Number);
      assert.ok(Math.abs(down[0] - w / 4) <= 2 && Math.abs(down[1] - h / 2) <= 2, `clicked at ${down} on ${w}x${h}`);
      assert.ok(lines.some((l) => l.startsWith('up ')));
      assert.deepEqual(lines.filter((l) => l.startsWith('char ')), ['char 104', 'char 105']);
      // The X server agrees on where the pointer is.
      const where = execFileSync('xdotool', ['getmouselocation'], { encoding: 'utf8' });
      const [, x, y] = /x:(\d+) y:(\d+)/.exec(where).map(Number);
      assert.ok(Math.abs(x - w / 4) <= 2 && Math.abs(y - h / 2) <= 2, `X pointer at ${x},${y}`);
      await viewer.close();
    } finally {
      probe.kill('SIGKILL');
      await probeEnded;
    }
  });

  test('a hostile viewer: its own channels are closed at once, its candidates are capped, and the session keeps working', async () => {
    const viewer = await openViewer(browser, gw, { token: viewerToken, practice: practiceId });
    await viewer.waitFor((s) => s.connection === 'connected' && s.channels.length === 4
      && s.channels.every((c) => c.state === 'open'), null, PATIENCE_MS);
    const closed = await viewer.page.evaluate(() => window.viewerTest.extraChannels(200, 15000));
    assert.equal(closed, 200, 'channels the viewer opened and the office side closed');

    await viewer.page.evaluate(() => {
      for (let i = 0; i < 500; i += 1) {
        window.viewerTest.sendSignal({
          kind: 'candidate',
          candidate: { candidate: `candidate:${1000 + i} 1 udp 2122260223 127.0.0.1 9 typ host`, sdpMid: '0', sdpMLineIndex: 0 },
        });
      }
    });
    await agent.waitForLine(CANDIDATE_CAP_LINE);
    // The session still answers on control, and its own four channels are still open.
    await viewer.page.evaluate(() => window.viewerTest.sendControl({ t: 'displays' }));
    const after = await viewer.waitFor((s) => s.control.filter((m) => m.t === 'displays').length >= 2, null, PATIENCE_MS);
    assert.ok(after.channels.every((c) => c.state === 'open'), JSON.stringify(after.channels));
    assert.equal(agent.lines().filter((l) => l.includes(CANDIDATE_CAP_LINE)).length, 1);
    await viewer.close();
  });

  test('a viewer that vanishes holding Ctrl and a button gets both released on the office computer', async () => {
    const viewer = await openViewer(browser, gw, { token: viewerToken, practice: practiceId });
    await viewer.waitFor((s) => s.channels.length === 4 && s.channels.every((c) => c.state === 'open'), null, PATIENCE_MS);
    // Pressed through the channel directly, so the page never releases them itself.
    const press = [{ t: 'kd', code: 'ControlLeft' }, { t: 'md', x: 0.25, y: 0.5, b: 0 }];
    if (!WINE) {
      const inputLog = path.join(agent.standIns, 'input-log');
      fs.writeFileSync(inputLog, '');
      const records = () => fs.readFileSync(inputLog, 'utf8').split('\n').filter(Boolean).map((l) => {
        const [, , kind, ...fields] = l.split(' ');
        return { kind, ...Object.fromEntries(fields.map((x) => x.split('=')).map(([k, v]) => [k, Number(v)])) };
      });
      await viewer.page.evaluate((m) => window.viewerTest.sendInputUntracked(m), press);
      await until('the presses', () => records().some((r) => r.kind === 'mouse' && (r.flags & 0x2)));
      assert.deepEqual(records().filter((r) => r.kind === 'key').map((r) => [r.vk, r.flags]), [[0x11, 0]]);
      await viewer.close();
      const released = await until('the releases', () => {
        const r = records();
        return r.some((x) => x.kind === 'key' && x.vk === 0x11 && x.flags === 0x2) && r.some((x) => x.kind === 'mouse' && (x.flags & 0x4)) && r;
      });
      assert.deepEqual(released.filter((r) => r.kind === 'key').map((r) => [r.vk, r.flags]), [[0x11, 0], [0x11, 2]]);
      assert.equal(released.filter((r) => r.kind === 'mouse' && (r.flags & 0x4)).length, 1);
      return;
    }
    const probeLog = path.join(root, 'held-probe.log');
    const probe = spawn(...programCommand(PROBE, [native(probeLog), '120']), { stdio: 'ignore' });
    const probeEnded = new Promise((resolve) => probe.on('exit', resolve));
    try {
      const readLog = () => (fs.existsSync(probeLog) ? fs.readFileSync(probeLog, 'utf8').split('\n').filter(Boolean) : []);
      await until('the probe window', () => readLog().find((l) => l.startsWith('ready ')));
      await viewer.page.evaluate((m) => window.viewerTest.sendInputUntracked(m), press);
      await until('the presses', () => readLog().includes('keydown 17') && readLog().some((l) => l.startsWith('down ')));
      await viewer.close();
      await until('the releases', () => readLog().includes('keyup 17') && readLog().some((l) => l.startsWith('up ')));
    } finally {
      probe.kill('SIGKILL');
      await probeEnded;
    }
  });

  test('Ctrl+Alt+Del: the service\'s answer reaches the viewer, and without a service the viewer hears why', async () => {
    const viewer = await openViewer(browser, gw, { token: viewerToken, practice: practiceId });
    await viewer.waitFor((s) => s.channels.length === 4 && s.channels.every((c) => c.state === 'open'), null, PATIENCE_MS);
    const state = path.join(agent.dir, 'state');
    const request = path.join(state, 'sas-request');

    // This test plays the service: it takes the request and answers "ok".
    await viewer.page.click('#sas');
    await until('the request file', () => fs.existsSync(request));
    fs.rmSync(request);
    fs.writeFileSync(path.join(state, 'sas-result'), 'ok');
    const answered = await viewer.waitFor((s) => s.sas.results.length === 1, null, PATIENCE_MS);
    assert.deepEqual(answered.sas.results, [{ ok: true, message: '' }]);
    await agent.waitForLine('session: Ctrl+Alt+Delete raised by the service');

    // Nobody answers: after five seconds the viewer is told, and no request is left for a later service.
    const asked = Date.now();
    await viewer.page.click('#sas');
    const unanswered = await viewer.waitFor((s) => s.sas.results.length === 2, null, PATIENCE_MS);
    assert.ok(Date.now() - asked >= 4500, `answered after ${Date.now() - asked} ms`);
    const noAnswer = 'the Quelmar Connect service did not answer, so Ctrl+Alt+Delete was not sent';
    assert.deepEqual(unanswered.sas.results[1], { ok: false, message: noAnswer });
    await agent.waitForLine(`session: Ctrl+Alt+Delete failed: ${noAnswer}`);
    assert.ok(!fs.existsSync(request), 'the agent removes the request it gave up on');
    await viewer.close();
  });

  test('a staff viewer is asked first: Cancel refuses, OK lets them in, and coming back soon is not asked again', async () => {
    const prompt = `Quelmar Tech ${staff.who} is asking to connect to this computer.`;
    const channelsOpen = (s) => s.channels.length === 4 && s.channels.every((c) => c.state === 'open');

    const seen = questionsAsked(agent).length;
    const refused = await openViewer(browser, gw, { token: staff.token, practice: practiceId });
    await refused.waitFor((s) => s.consent === 'asking', null, PATIENCE_MS);
    assert.ok((await answerQuestion(agent, root, 'cancel', seen)).startsWith(prompt));
    const denied = await refused.waitFor((s) => s.consent === 'denied', null, PATIENCE_MS);
    assert.equal(denied.offers, 0, 'a refused viewer got an offer');
    await agent.waitForLine(`host: permission REFUSED for ${staff.who}`);
    const refusedPeer = denied.peerId;
    await refused.close();
    await agent.waitForLine(`host: client ${refusedPeer} left`);

    const allowed = await openViewer(browser, gw, { token: staff.token, practice: practiceId });
    await allowed.waitFor((s) => s.consent === 'asking', null, PATIENCE_MS);
    const asked = await answerQuestion(agent, root, 'ok', seen + 1);
    assert.ok(asked.includes('If nobody answers within 60 seconds, the request is refused.'), asked);
    const inside = await allowed.waitFor(channelsOpen, null, PATIENCE_MS);
    await agent.waitForLine(`host: permission GIVEN for ${staff.who}`);
    const grant = JSON.parse(fs.readFileSync(path.join(agent.dir, 'state', 'consent-grant'), 'utf8'));
    assert.equal(grant.viewer, staff.viewer);
    const left = Date.parse(grant.until) - Date.now();
    assert.ok(left > 100000 && left <= 120000, `the grant runs for ${left} ms more`);
    await allowed.close();
    await agent.waitForLine(`host: client ${inside.peerId} left`);

    const back = await openViewer(browser, gw, { token: staff.token, practice: practiceId });
    const again = await back.waitFor(channelsOpen, null, PATIENCE_MS);
    assert.equal(again.consent, null, 'the returning viewer was asked');
    await agent.waitForLine(`host: ${staff.who} was allowed in a moment ago; not asking again`);
    await back.close();
    await agent.waitForLine(`host: client ${again.peerId} left`);
  });

  test('clipboard text goes both ways with the line ends converted, and nothing comes back', async () => {
    // What the office clipboard holds when the session starts is not sent.
    setOfficeClipboard(agent, root, 'held before\r\n');
    const viewer = await openViewer(browser, gw, { token: viewerToken, practice: practiceId });
    await viewer.waitFor((s) => s.clipboard.ready && s.channels.every((c) => c.state === 'open'), null, PATIENCE_MS);
    const readyAt = await viewer.state();
    assert.ok(readyAt.control.findIndex((m) => m.t === 'displays') < readyAt.control.findIndex((m) => m.t === 'clip-ready'));

    setOfficeClipboard(agent, root, 'copied on the office\r\nsecond line ü\r\n');
    const got = await viewer.waitFor((s) => s.clipboard.received.length > 0, null, PATIENCE_MS);
    assert.deepEqual(got.clipboard.received, ['copied on the office\nsecond line ü\n']);
    assert.equal(await viewer.page.inputValue('#clip-received'), 'copied on the office\nsecond line ü\n');

    // Typed into the page's box and sent with its button.
    await viewer.page.fill('#clip-outgoing', 'from the viewer\nline two');
    await viewer.page.click('#clip-send');
    await until('the viewer\'s text on the office clipboard', () => officeClipboard(agent, root) === 'from the viewer\r\nline two');

    // A long text of terminal colours: its chunks stay within the channel's message limit.
    const colours = '\x1b[31mred\x1b[0m\t\x01\n'.repeat(2000);
    assert.equal(await viewer.page.evaluate((t) => window.viewerTest.sendClipboard(t), colours), '');
    await until('the long text on the office clipboard', () => officeClipboard(agent, root) === colours.replaceAll('\n', '\r\n'));

    // The office clipboard changed twice because of the viewer; neither change came back.
    await new Promise((r) => setTimeout(r, 1500));
    const after = await viewer.state();
    assert.equal(after.clipboard.received.length, 1, JSON.stringify(after.clipboard.received.map((t) => t.slice(0, 40))));
    assert.deepEqual(after.clipboard.errors, []);
    assert.ok(after.channels.every((c) => c.state === 'open'), JSON.stringify(after.channels));
    await viewer.close();
  });

  test('a join after a leave gets a fresh session; the agent stays connected throughout', async () => {
    const viewer = await openViewer(browser, gw, { token: viewerToken, practice: practiceId });
    await viewer.waitFor((s) => s.channels.length === 4 && s.channels.every((c) => c.state === 'open'), null, PATIENCE_MS);
    const state = await viewer.state();
    assert.equal(state.control[0].t, 'displays');
    assert.equal(state.control[0].current, 0, 'a new session starts on display 0');
    await viewer.close();
    assert.equal(gw.state.events.filter((e) => e.kind === 'host-connected').length, 1);
  });
});
