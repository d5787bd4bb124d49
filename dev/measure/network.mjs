// The product on a network of the lab's (tools/netlab): how long joins take, and what a viewer gets
// through the office's link in frame mode and in tile mode. Prints each join with the kinds of the
// candidate pair it used, the median join, then per second of streaming the bytes that arrived and the
// frames or tiles drawn, and the share of the link's rate. Run inside the lab, with the gateway's port
// forwarded:
//   tools/netlab [--rate KBIT --delay MS --loss PCT] [--relay-only] --forward 8643 -- \
//     env QVA_E2E_EXE=build/linux/office-host/agent/quelmar-veraduz-azirer node dev/measure/network.mjs \
//     [--joins N] [--seconds S] [--check]
// With the Windows exe (QVA_E2E_WINE and the rest, see ../e2e/program.mjs) it runs under Wine in the
// office's namespace, and --scene notepad gives its screen a blinking caret.
// --check fails (exit 1) when a join does not open control, when a relay-only lab's join used anything
// but the relay, or when no screen data arrived: the short run that CI makes.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { openViewer } from '../gateway/testing/browser.js';
import { EXE, PATIENCE_MS, WINE, programCommand, sleep } from '../e2e/program.mjs';
import { measuringRun, median } from './measuring.mjs';

const { values: opt } = parseArgs({
  options: {
    joins: { type: 'string', default: '5' },
    seconds: { type: 'string', default: '20' },
    check: { type: 'boolean', default: false },
    drop: { type: 'string', default: '0' },
    scene: { type: 'string', default: 'plain' },
  },
});
const joins = Number(opt.joins);
const dropSeconds = Number(opt.drop);
const seconds = Number(opt.seconds);
const port = Number((process.env.QVA_LAB_FORWARD ?? '').split(' ')[0]);
if (!EXE || !process.env.QVA_LAB_TURN || !port || !(joins >= 1 && joins <= 100) || !(seconds >= 1 && seconds <= 900)) {
  console.error('usage: tools/netlab [link options] --forward PORT -- env QVA_E2E_EXE=PROGRAM node network.mjs [--joins 1-100] [--seconds 1-900] [--check]');
  process.exit(2);
}
const relayOnly = process.env.QVA_LAB_RELAY_ONLY === '1';
const linkRate = Number(/rate=([\d.]+)kbit/.exec(process.env.QVA_LAB_LINK ?? '')?.[1] ?? 0) * 1000 / 8; // bytes/s
const failures = [];
// Pages come through the lab's forwarders, and the first one in a fresh browser profile, on a busy
// machine, has taken over the page helper's own 15 s: a page gets a minute.
const PAGE_MS = 60000;

// Once, in a busy CI run, the first page's script never ran (its load event came, viewerState did not).
// Such a page is opened once more, and said so; a second failure counts.
async function openPage(opts) {
  try {
    return await openViewer(browser, gw, { token: viewerToken, practice: practiceId, timeoutMs: PAGE_MS, ...opts });
  } catch (err) {
    console.log(`the viewer page did not start (${err.message.split('\n')[0]}); opening it again`);
    return openViewer(browser, gw, { token: viewerToken, practice: practiceId, timeoutMs: PAGE_MS, ...opts });
  }
}
const fail = (text) => { failures.push(text); console.log(`FAILED: ${text}`); };

const run = await measuringRun('network', {
  port, relay: { host: process.env.QVA_LAB_TURN, secret: process.env.QVA_LAB_TURN_SECRET },
});
const { gw, practiceId, viewerToken, agent, browser } = run;
const transport = (viewer) => viewer.page.evaluate(() => window.viewerTest.transportStats());
const controlOpen = (s) => s.channels.some((c) => c.label === 'control' && c.openAt);

// Streams for `secs` seconds and prints each second's bytes and pictures.
async function stream(tiles, secs) {
  const viewer = await openPage({ tiles, autoTiles: false });
  await viewer.waitFor(controlOpen, null, PATIENCE_MS);
  const picture = (s) => (tiles ? s.tiles : s.frames);
  let last = { t: Date.now(), bytes: (await transport(viewer))?.bytesReceived ?? 0, pictures: 0 };
  const rates = [];
  for (let i = 0; i < secs; i++) {
    await sleep(1000);
    const [t, s] = [await transport(viewer), await viewer.state()];
    const now = { t: Date.now(), bytes: t?.bytesReceived ?? 0, pictures: picture(s) };
    const dt = (now.t - last.t) / 1000;
    const rate = (now.bytes - last.bytes) / dt;
    rates.push(rate);
    const share = linkRate ? ` (${(rate / linkRate).toFixed(2)} of the link)` : '';
    console.log(`${tiles ? 'tiles' : 'frames'} second ${i + 1}: ${(rate / 1024).toFixed(1)} KiB/s${share}, `
      + `${((now.pictures - last.pictures) / dt).toFixed(1)} ${tiles ? 'tiles' : 'frames'}/s`);
    last = now;
  }
  const total = rates.reduce((a, b) => a + b, 0) / rates.length;
  console.log(`${tiles ? 'tile' : 'frame'} mode: ${(total / 1024).toFixed(1)} KiB/s on average${linkRate ? `, ${(total / linkRate).toFixed(2)} of the link` : ''}, `
    + `${picture(await viewer.state())} ${tiles ? 'tiles' : 'frames'} in ${secs} s`
    + `${tiles ? '' : `, the last of ${((await viewer.state()).lastFrame?.bytes / 1024).toFixed(0)} KiB`}`);
  if (picture(await viewer.state()) === 0) fail(`no ${tiles ? 'tile' : 'frame'} arrived in ${secs} s`);
  await viewer.close();
}

const NETLAB = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../tools/netlab');

// Cuts the link under a viewer in frame mode; prints when pictures came again and how.
async function drop(secs) {
  const viewer = await openPage({ autoTiles: false });
  await viewer.waitFor((s) => s.frames > 0, null, PATIENCE_MS);
  const before = await viewer.state();
  const t0 = Date.now();
  execFileSync(NETLAB, ['drop', String(secs)], { stdio: 'inherit' });
  const after = await viewer.state();
  const states = [];
  let back = null;
  for (const deadline = Date.now() + 60000; Date.now() < deadline;) {
    const s = await viewer.state();
    if (states.at(-1) !== s.peer) states.push(s.peer);
    if (s.peer === 'connected' && s.frames > after.frames) {
      back = { s, at: Date.now() };
      break;
    }
    await sleep(250);
  }
  const how = back === null ? 'no picture within 60 s of the link coming back'
    : back.s.offers > before.offers ? `a new session (the page joined again ${back.s.reconnects} time(s) by itself)`
      : 'the same session';
  console.log(`drop of ${secs} s: ${how}${back ? `, pictures again ${((back.at - t0) / 1000 - secs).toFixed(1)} s after the link returned` : ''}; connection states ${states.join(' → ')}`);
  if (back === null) fail(`no picture after a drop of ${secs} s`);
  await viewer.close();
}

// A 1920x1080 binary PPM of smooth colour with grain: JPEG keeps most of the grain, as it does a photo's.
function busyScene(dir) {
  const [w, h] = [1920, 1080];
  const header = Buffer.from(`P6\n${w} ${h}\n255\n`);
  const px = Buffer.alloc(w * h * 3);
  let seed = 12345;
  const grain = () => { seed = (seed * 1103515245 + 12345) >>> 0; return (seed >>> 24) % 48; };
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 3;
      px[i] = Math.min(255, (x * 200) / w + grain());
      px[i + 1] = Math.min(255, (y * 200) / h + grain());
      px[i + 2] = Math.min(255, 120 + grain());
    }
  }
  fs.writeFileSync(path.join(dir, 'grain.ppm'), Buffer.concat([header, px]));
  fs.writeFileSync(path.join(dir, 'screen'), 'background 0 0 0\nimage 0 0 grain.ppm\ncounter 100 100 400 120 1000 0 110 0\n');
}

// Under Wine the screen is the run's X server, still but for what runs on it: --scene notepad opens
// Notepad there, whose caret blinks (a small change twice a second, like the stand-in's counter).
let notepad = null;
function notepadScene() {
  notepad = spawn(...programCommand('notepad.exe', []), { env: agent.env(), stdio: 'ignore', detached: true });
}

try {
  console.log(`lab: ${process.env.QVA_LAB_LINK}${relayOnly ? ', relay only' : ''}`);
  if (opt.scene === 'busy') busyScene(agent.standIns);
  if (opt.scene === 'notepad' && WINE) notepadScene();
  agent.start();
  await gw.waitFor('host-connected', { timeoutMs: PATIENCE_MS });
  const times = [];
  for (let i = 0; i < joins; i++) {
    let viewer;
    try {
      viewer = await openPage({});
    } catch (err) {
      fail(`join ${i + 1}: the viewer page did not start: ${err.message.split('\n')[0]}`);
      continue;
    }
    let state;
    try {
      state = await viewer.waitFor(controlOpen, null, PATIENCE_MS);
    } catch (err) {
      fail(`join ${i + 1}: control did not open`);
      await viewer.close();
      continue;
    }
    const joined = Date.parse(gw.state.events.findLast((e) => e.kind === 'client-joined-sent' && e.peerId === state.peerId).at);
    const ms = state.channels.find((c) => c.label === 'control').openAt - joined;
    const t = await transport(viewer);
    times.push(ms);
    console.log(`join ${i + 1}: ${ms} ms, pair ${t?.local ?? '?'} (viewer) to ${t?.remote ?? '?'} (office)`
      + `${t?.rttMs != null ? `, round trip ${t.rttMs.toFixed(0)} ms` : ''}`);
    if (relayOnly && t?.local !== 'relay' && t?.remote !== 'relay') fail(`join ${i + 1} did not use the relay`);
    await viewer.close();
    await sleep(300);
  }
  if (times.length) console.log(`join median: ${median(times)} ms of ${times.length} (min ${Math.min(...times)}, max ${Math.max(...times)})`);
  await stream(false, seconds);
  await stream(true, seconds);
  if (dropSeconds > 0) await drop(dropSeconds);
} finally {
  if (notepad) process.kill(-notepad.pid, 'SIGKILL');
  await run.close();
}
if (opt.check) {
  console.log(failures.length ? `network check: ${failures.length} failures` : 'network check: passed');
  process.exit(failures.length ? 1 : 0);
}
