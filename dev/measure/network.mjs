// The product on a network of the lab's (tools/netlab): how long joins take, and what a viewer gets
// through the office's link in frame mode and in tile mode. Prints each join with the kinds of the
// candidate pair it used, the median join, then per second of streaming the bytes that arrived and the
// frames or tiles drawn, and the share of the link's rate; in each mode the time from a pointer move to
// the picture showing the stand-in pointer there (median and max); an upload and an outbox send as a
// share of the link; with --minutes, tile mode's pointer to picture minute by minute; and all along the
// office program's resident size every --memory-every seconds. Run inside the lab, with the gateway's
// port forwarded:
//   tools/netlab [--rate KBIT --delay MS --loss PCT] [--relay-only] --forward 8643 -- \
//     env QVA_E2E_EXE=build/linux/office-host/agent/quelmar-veraduz-azirer node dev/measure/network.mjs \
//     [--joins N] [--seconds S] [--scene plain|busy|notepad] [--pointer MOVES] [--files MiB] [--minutes M]
//     [--memory-every S] [--modes frame,tile,files] [--drop S] [--check]
// With the Windows exe (QVA_E2E_WINE and the rest, see ../e2e/program.mjs) it runs under Wine in the
// office's namespace, and --scene notepad gives its screen a blinking caret; there is no stand-in
// pointer there, so pointer moves are measured only when --pointer asks for them.
// --check fails (exit 1) when a join does not open control, when a relay-only lab's join used anything
// but the relay, when no screen data arrived, when no pointer move reached the picture or when a file
// did not arrive whole: the short run that CI makes (a few moves and a small file unless told).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { openViewer } from '../gateway/testing/browser.js';
import { EXE, PATIENCE_MS, WINE, programCommand, sleep, until } from '../e2e/program.mjs';
import { filesOf, useDesktop } from '../e2e/files-support.mjs';
import { measuringRun, median, residentMiB } from './measuring.mjs';

const { values: opt } = parseArgs({
  options: {
    joins: { type: 'string', default: '5' },
    seconds: { type: 'string', default: '20' },
    check: { type: 'boolean', default: false },
    drop: { type: 'string', default: '0' },
    scene: { type: 'string', default: 'plain' },
    pointer: { type: 'string' },
    files: { type: 'string' },
    minutes: { type: 'string', default: '0' },
    modes: { type: 'string', default: 'frame,tile,files' },
    'memory-every': { type: 'string', default: '10' },
  },
});
const joins = Number(opt.joins);
const dropSeconds = Number(opt.drop);
const seconds = Number(opt.seconds);
const moves = Number(opt.pointer ?? (WINE ? 0 : opt.check ? 3 : 20));
const minutes = Number(opt.minutes);
const modes = opt.modes.split(',');
const memoryEvery = Number(opt['memory-every']);
const port = Number((process.env.QVA_LAB_FORWARD ?? '').split(' ')[0]);
const relayOnly = process.env.QVA_LAB_RELAY_ONLY === '1';
const linkRate = Number(/rate=([\d.]+)kbit/.exec(process.env.QVA_LAB_LINK ?? '')?.[1] ?? 0) * 1000 / 8; // bytes/s
const MiB = 1024 * 1024;
// Files of about 15 s of the link (64 MiB on an unlimited one); 256 KiB in the short check. --modes
// names what runs after the joins: frame mode, tile mode, the files.
const fileBytes = opt.files !== undefined ? Math.round(Number(opt.files) * MiB)
  : opt.check ? 256 * 1024 : linkRate ? Math.max(MiB, Math.round((linkRate * 15) / MiB) * MiB) : 64 * MiB;
if (!EXE || !process.env.QVA_LAB_TURN || !port || !(joins >= 1 && joins <= 100) || !(seconds >= 1 && seconds <= 900)
  || !(Number.isInteger(moves) && moves >= 0 && moves <= 1000) || !(fileBytes >= 0 && fileBytes <= 4096 * MiB)
  || !(minutes >= 0 && minutes <= 120) || !(memoryEvery >= 1 && memoryEvery <= 600) || !['plain', 'busy', 'notepad'].includes(opt.scene)
  || !modes.every((m) => ['frame', 'tile', 'files'].includes(m))) {
  console.error('usage: tools/netlab [link options] --forward PORT -- env QVA_E2E_EXE=PROGRAM node network.mjs [--joins 1-100] '
    + '[--seconds 1-900] [--scene plain|busy|notepad] [--pointer 0-1000] [--files MiB, 0: none] [--minutes 0-120] [--memory-every S] [--modes frame,tile,files] [--drop S] [--check]');
  process.exit(2);
}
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

// Streams for `secs` seconds and prints each second's bytes and pictures, then the time from pointer
// moves to the picture showing them.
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
      + `${((now.pictures - last.pictures) / dt).toFixed(1)} ${tiles ? 'tiles' : 'frames'}/s`
      + `${t?.rttMs != null ? `, round trip ${t.rttMs.toFixed(0)} ms` : ''}`);
    last = now;
  }
  const total = rates.reduce((a, b) => a + b, 0) / rates.length;
  console.log(`${tiles ? 'tile' : 'frame'} mode: ${(total / 1024).toFixed(1)} KiB/s on average${linkRate ? `, ${(total / linkRate).toFixed(2)} of the link` : ''}, `
    + `${picture(await viewer.state())} ${tiles ? 'tiles' : 'frames'} in ${secs} s`
    + `${tiles ? '' : `, the last of ${((await viewer.state()).lastFrame?.bytes / 1024).toFixed(0)} KiB`}`);
  if (!tiles && linkRate && rates.length >= 10) {
    // The first seconds after the join, and the worst 5 s stretch after them, as shares of the link.
    const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
    let worst = Infinity;
    for (let i = 5; i + 5 <= rates.length; i++) worst = Math.min(worst, mean(rates.slice(i, i + 5)));
    console.log(`frame mode: the first 5 s ${(mean(rates.slice(0, 5)) / linkRate).toFixed(2)} of the link, `
      + `the lowest 5 s after them ${(worst / linkRate).toFixed(2)}`);
  }
  if (picture(await viewer.state()) === 0) fail(`no ${tiles ? 'tile' : 'frame'} arrived in ${secs} s`);
  if (moves > 0) {
    const times = await pointerMoves(viewer, moves);
    summarize(`${tiles ? 'tile' : 'frame'} mode pointer to picture`, times, true);
    if (!times.some((t) => t !== null)) fail(`no pointer move reached the picture in ${tiles ? 'tile' : 'frame'} mode`);
  }
  await viewer.close();
}

// ---- pointer to picture ----

// The stand-in pointer (the scene's `pointer` line): a yellow square, top-left at the last move. A move
// counts as seen when the middle of the square at its new place is yellow on the page's canvas, which
// the page polls every few milliseconds: the time from sending the move on the input channel to the
// picture showing it, whatever carried it (a frame, a tile or a key frame).
const POINTER_SIZE = 16;
const POINTER_LINE = `pointer ${POINTER_SIZE} 255 255 0`;
// A move not seen within this long counts as lost (frame mode on a slow lossy link takes seconds).
const GIVE_UP_MS = 15000;
// After a move is seen, the next one waits this long plus a phase that walks the capture loop's 100 ms
// period, so that moves fall on every point of it as moves made at random times do.
const MOVE_SPACING_MS = 300;
const CAPTURE_INTERVAL_MS = 100;
const DISPLAY = { w: 1920, h: 1080 };

// Where the i-th move goes: spread over the display, each far from the one before.
const movePlace = (i) => ({ x: 64 + ((i * 397) % (DISPLAY.w - 128)), y: 64 + ((i * 211) % (DISPLAY.h - 128)) });

// Sends one move to (x, y) and resolves with the milliseconds until the canvas shows the pointer there,
// null when it does not within GIVE_UP_MS, or 'shown' when it is there already (nothing to time).
function pointerToPicture(viewer, x, y) {
  const middle = { x: x + POINTER_SIZE / 2, y: y + POINTER_SIZE / 2 };
  // Fractions that name whole pixels: x / (width - 1) is pixel x (see input/mousemap.h).
  const move = { t: 'mm', x: x / (DISPLAY.w - 1), y: y / (DISPLAY.h - 1) };
  return viewer.page.evaluate(async ({ at, move, giveUp }) => {
    const canvas = document.getElementById('screen');
    const ctx = canvas.getContext('2d');
    // Yellow through JPEG: red and green high, blue low (neither scene has such pixels of its own).
    const shows = () => {
      if (canvas.width <= at.x || canvas.height <= at.y) return false;
      const [r, g, b] = ctx.getImageData(at.x, at.y, 1, 1).data;
      return r > 160 && g > 160 && b < 100;
    };
    if (shows()) return 'shown';
    const sent = performance.now();
    window.viewerTest.sendInputUntracked([move]);
    for (;;) {
      await new Promise((r) => { setTimeout(r, 3); });
      if (shows()) return performance.now() - sent;
      if (performance.now() - sent > giveUp) return null;
    }
  }, { at: middle, move, giveUp: GIVE_UP_MS });
}

let moveCount = 0; // moves over the whole run, so that places and phases go on from set to set
// `count` moves, or moves until `untilMs` (Date.now()) when given; each one's time or null (lost).
async function pointerMoves(viewer, count, untilMs = Infinity) {
  const times = [];
  while (untilMs === Infinity ? times.length < count : Date.now() < untilMs) {
    const i = moveCount++;
    const { x, y } = movePlace(i);
    const ms = await pointerToPicture(viewer, x, y);
    if (ms !== 'shown') times.push(ms);
    await sleep(MOVE_SPACING_MS + ((i * 37) % CAPTURE_INTERVAL_MS));
  }
  return times;
}

// Prints the median and max of the times seen (and how many were lost); with `all`, each time too.
function summarize(what, times, all = false) {
  const seen = times.filter((t) => t !== null);
  const lost = times.length - seen.length;
  if (!seen.length) {
    console.log(`${what}: no move seen within ${GIVE_UP_MS} ms (${lost} lost)`);
    return null;
  }
  const mid = median(seen);
  console.log(`${what}: median ${mid.toFixed(0)} ms, max ${Math.max(...seen).toFixed(0)} ms over ${seen.length} moves`
    + `${lost ? `, ${lost} lost (not seen within ${GIVE_UP_MS / 1000} s)` : ''}`
    + `${all ? `: ${times.map((t) => (t === null ? 'lost' : t.toFixed(0))).join(' ')}` : ''}`);
  return mid;
}

// Tile mode for `mins` minutes with a move every MOVE_SPACING_MS or so after the last was seen; prints
// each minute's median and max, and the last minute's median against the first's.
async function longTiles(mins) {
  const viewer = await openPage({ tiles: true, autoTiles: false });
  await viewer.waitFor((s) => s.tiles > 0, null, PATIENCE_MS);
  const from = memory.now();
  const medians = [];
  const all = [];
  for (let m = 1; m <= mins; m++) {
    const times = await pointerMoves(viewer, 0, Date.now() + 60000);
    all.push(...times);
    medians.push(summarize(`tile mode pointer to picture, minute ${m}`, times));
  }
  const overall = summarize(`tile mode pointer to picture over ${mins} minutes`, all);
  if (medians.length > 1 && medians[0] && medians.at(-1)) {
    console.log(`tile mode pointer to picture: minute ${mins}'s median is ${(medians.at(-1) / medians[0]).toFixed(2)} x minute 1's`
      + ` (median ${overall.toFixed(0)} ms against the goal of 300 ms: ${(overall / 300).toFixed(2)} of it)`);
  }
  memory.trend(`over the ${mins} minutes of tile mode`, from);
  await viewer.close();
}

// ---- files ----

// An upload of `bytes` to the Desktop and an outbox file of as many bytes to the viewer, on a still
// screen in tile mode (so that nothing else shares the link), each as MiB/s and as a share of the link.
async function files(bytes) {
  const desktop = useDesktop(agent, run.root);
  quietScene();
  const viewer = await openPage({ tiles: true, autoTiles: false });
  let sampler = null;
  try {
    const f = filesOf(viewer);
    await f.ready();
    await f.call('keepBytes', false);
    await f.call('autoAccept', true);
    await until('the outbox folder', () => fs.existsSync(desktop.outbox));
    await viewer.waitFor((s) => s.tiles > 0, null, PATIENCE_MS); // the key frame has gone by
    await sleep(1000);
    // A transfer may take 20 times the link's time (a lossy link gives a loss-driven sender a small
    // share of it) before it counts as stuck.
    const longMs = PATIENCE_MS + (linkRate ? (bytes / linkRate) * 20000 : bytes / 1000);
    const spent = (t) => (t.endedAt - t.startedAt) / 1000;
    // The candidate pair's round trip (the browser's STUN checks, which queue on the link as the data
    // does) during a transfer: how much the transfer keeps queued.
    // With it, the bytes the viewer's transport sent and received each second: how steadily the
    // sender keeps the link busy.
    let rtts = [];
    let seconds = [];
    let prev = null;
    sampler = setInterval(async () => {
      const t = await transport(viewer).catch(() => null);
      if (t?.rttMs != null) rtts.push(t.rttMs);
      if (t && prev) seconds.push({ up: t.bytesSent - prev.bytesSent, down: t.bytesReceived - prev.bytesReceived });
      prev = t;
    }, 1000);
    const line = (what, t) => {
      const rate = bytes / spent(t);
      const dir = what === 'upload' ? 'up' : 'down';
      console.log(`${what}: ${(bytes / MiB).toFixed(2)} MiB in ${spent(t).toFixed(1)} s, ${(rate / MiB).toFixed(3)} MiB/s`
        + `${linkRate ? `, ${(rate / linkRate).toFixed(2)} of the link` : ''}`
        + `${rtts.length ? `; round trip meanwhile median ${median(rtts).toFixed(0)} ms, max ${Math.max(...rtts).toFixed(0)} ms` : ''}`
        + `${seconds.length ? `; KiB each second: ${seconds.map((x) => (x[dir] / 1024).toFixed(0)).join(' ')}` : ''}`);
      rtts = [];
      seconds = [];
    };
    const id = await f.upload({ name: 'network.bin', size: bytes }, false);
    const up = await until('the upload', async () => {
      const u = (await f.state()).uploads.find((x) => x.id === id);
      return ['done', 'failed', 'cancelled'].includes(u.state) && u;
    }, longMs);
    if (up.state === 'done' && up.sent === bytes) {
      line('upload', up);
      fs.rmSync(path.join(desktop.dir, up.savedAs), { force: true });
    } else {
      fail(`upload: ${up.state}, ${up.sent} of ${bytes} bytes`);
    }
    const before = (await f.state()).incoming.length;
    const tmp = path.join(desktop.outbox, 'network.bin.tmp');
    fs.writeFileSync(tmp, Buffer.alloc(bytes, 0x5a));
    fs.renameSync(tmp, path.join(desktop.outbox, 'network.bin'));
    rtts = [];
    seconds = [];
    const offer = await f.nextOffer(before, longMs);
    const down = await f.incomingEnd(offer.id, longMs);
    if (down.state === 'done' && down.received === bytes) line('outbox', down);
    else fail(`outbox: ${down.state}, ${down.received} of ${bytes} bytes`);
  } finally {
    clearInterval(sampler);
    await viewer.close();
    desktop.restore();
    streamScene();
  }
}

// ---- memory ----

// The office program's resident size every `everyS` seconds from now until stop(), which prints
// the samples and their first, last, smallest and largest.
function memoryWatch(everyS) {
  const samples = [];
  const t0 = Date.now();
  const take = () => {
    try {
      samples.push({ s: (Date.now() - t0) / 1000, mib: residentMiB(agent) });
    } catch {
      // the program has gone; the run says so elsewhere
    }
  };
  take();
  const timer = setInterval(take, everyS * 1000);
  // The range of the samples taken from `fromS` seconds on and, with `slope`, their least-squares
  // slope, as a line.
  const trend = (what, fromS, slope = true) => {
    const xs = samples.filter((x) => x.s >= fromS);
    if (xs.length < 3) return;
    const n = xs.length;
    const mt = xs.reduce((a, x) => a + x.s, 0) / n;
    const mm = xs.reduce((a, x) => a + x.mib, 0) / n;
    const perS = xs.reduce((a, x) => a + (x.s - mt) * (x.mib - mm), 0) / xs.reduce((a, x) => a + (x.s - mt) ** 2, 0);
    const mibs = xs.map((x) => x.mib);
    console.log(`office program resident size ${what}: first ${mibs[0].toFixed(1)} MiB, last ${mibs.at(-1).toFixed(1)}, `
      + `min ${Math.min(...mibs).toFixed(1)}, max ${Math.max(...mibs).toFixed(1)}`
      + `${slope ? `, trend ${(perS * 600).toFixed(2)} MiB per 10 minutes` : ''}`);
  };
  return {
    now: () => (Date.now() - t0) / 1000,
    trend,
    stop() {
      clearInterval(timer);
      take();
      if (samples.length < 2) return;
      const mibs = samples.map((x) => x.mib);
      console.log(`office program resident size every ${everyS} s (MiB): ${mibs.map((m) => m.toFixed(1)).join(' ')}`);
      // Idle, viewers coming and going, and the end after the last one left: a range, not a trend.
      trend(`over the whole run (${(samples.at(-1).s / 60).toFixed(1)} minutes, idle and with viewers)`, 0, false);
    },
  };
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
function busyImage(dir) {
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
}

// The scene streamed (the program's default one, or the grain with a bigger counter) with the stand-in
// pointer; and a still one for the files.
const SCENES = {
  plain: ['background 30 70 110', 'counter 16 16 160 32 1000 240 240 240'],
  busy: ['background 0 0 0', 'image 0 0 grain.ppm', 'counter 100 100 400 120 1000 0 110 0'],
};
const writeScene = (lines) => fs.writeFileSync(path.join(agent.standIns, 'screen'), `${lines.join('\n')}\n`);
const streamScene = () => writeScene([...(SCENES[opt.scene] ?? SCENES.plain), POINTER_LINE]);
const quietScene = () => writeScene(['background 30 70 110']);

// Under Wine the screen is the run's X server, still but for what runs on it: --scene notepad opens
// Notepad there, whose caret blinks (a small change twice a second, like the stand-in's counter).
let notepad = null;
function notepadScene() {
  notepad = spawn(...programCommand('notepad.exe', []), { env: agent.env(), stdio: 'ignore', detached: true });
}

let memory = null;
try {
  console.log(`lab: ${process.env.QVA_LAB_LINK}${relayOnly ? ', relay only' : ''}`);
  if (opt.scene === 'busy') busyImage(agent.standIns);
  if (opt.scene === 'notepad' && WINE) notepadScene();
  streamScene();
  agent.start();
  await gw.waitFor('host-connected', { timeoutMs: PATIENCE_MS });
  memory = memoryWatch(memoryEvery);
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
  if (modes.includes('frame')) await stream(false, seconds);
  if (modes.includes('tile')) await stream(true, seconds);
  if (modes.includes('files') && fileBytes > 0) await files(fileBytes).catch((err) => fail(`files: ${err.message.split('\n')[0]}`));
  if (minutes > 0) await longTiles(minutes);
  if (dropSeconds > 0) await drop(dropSeconds);
} finally {
  memory?.stop();
  if (notepad) process.kill(-notepad.pid, 'SIGKILL');
  await run.close();
}
if (opt.check) {
  console.log(failures.length ? `network check: ${failures.length} failures` : 'network check: passed');
  process.exit(failures.length ? 1 : 0);
}
