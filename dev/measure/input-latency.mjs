// Input to screen in tile mode: the time from the viewer page sending an input message to the page
// drawing the first tile that shows its effect, one input at a time on a still screen, on loopback.
// Linux build: pointer moves to distinct places, seen through the virtual screen's stand-in pointer (the
// `pointer` line of the stand-ins' `screen` file); the first tile covering the new position counts.
// Windows exe under Wine: a key typed into Notepad; the first tile after the key over the line of
// Notepad's caret counts. Inputs are spread over the phases of the capture loop's period (timeToTile).
// Prints each input, the median, min and max, and the median against the limit of one capture interval
// plus 30 ms. Runs in a loopback-only network namespace:
//   tools/netns-run env QVA_E2E_EXE=build/linux/office-host/app/quelmar-veraduz-azirer \
//     node dev/measure/input-latency.mjs [inputs]        (Wine: the variables of dev/e2e/program.mjs, and a DISPLAY
//                                                     shared by the agent and Notepad)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { loopbackOnly, openViewer } from '../gateway/testing/browser.js';
import { EXE, PATIENCE_MS, WINE, programCommand, sleep, until } from '../e2e/program.mjs';
import { measuringRun, median } from './measuring.mjs';

const inputs = Number(process.argv[2] ?? 20);
if (!EXE || !loopbackOnly() || !(Number.isInteger(inputs) && inputs >= 1 && inputs <= 200)) {
  console.error('usage: tools/netns-run env QVA_E2E_EXE=PROGRAM node input-latency.mjs [inputs, 1 to 200]');
  process.exit(2);
}
if (WINE && !process.env.DISPLAY) {
  console.error('input-latency.mjs: under Wine the agent and Notepad need one X display: set DISPLAY');
  process.exit(2);
}

// The agent's capture loop runs ten passes a second; the goal allows one interval plus 30 ms.
const CAPTURE_INTERVAL_MS = 100;
const LIMIT_MS = CAPTURE_INTERVAL_MS + 30;
// Time between inputs, so that each one's tiles have arrived before the next is sent.
const SPACING_MS = 400;
// The screen counts as still after this long without a tile.
const STILL_MS = 600;
// An input whose tile has not come within this long counts as lost.
const GIVE_UP_MS = 3000;
// The virtual screen's display on Linux; under Wine the display is the X server's.
const VIRTUAL_W = 1920;
const VIRTUAL_H = 1080;
const POINTER_SIZE = 16;

const run = await measuringRun('input latency');
const { gw, practiceId, viewerToken, agent, browser } = run;
fs.writeFileSync(path.join(agent.standIns, 'displays'), `${VIRTUAL_W}x${VIRTUAL_H}+0+0\n`);
// A still desktop-like picture and the stand-in pointer; nothing else moves.
fs.writeFileSync(path.join(agent.standIns, 'screen'), [
  'background 0 90 140',
  'rect 200 120 1100 700 250 250 250', 'rect 200 120 1100 30 40 70 160',
  'text 220 130 2 255 255 255 Notes from the office',
  `pointer ${POINTER_SIZE} 255 255 0`,
].join('\n'));
let notepad = null;
const times = [];
let lost = 0;

// Waits until the page has drawn no tile for STILL_MS; returns the page time then.
async function still(viewer, what) {
  return until(`a still screen (${what})`, () => viewer.page.evaluate((quiet) => {
    const now = performance.now();
    return window.viewerTest.tilesDrawnSince(now - quiet).length === 0 ? now : null;
  }, STILL_MS), PATIENCE_MS);
}

// Sends `msgs` at once on the input channel and returns how long after sending the page drew the first
// tile that overlaps the rectangle `area` ({ms, at}: at is the tile's page time), or null if none within
// GIVE_UP_MS. Times are the page's own: sending and drawing are both stamped there.
// The capture loop ticks every CAPTURE_INTERVAL_MS, and where an input falls in that period decides most
// of its latency: so each input is sent at a chosen phase, `gapMs` after a tile drawn at page time `ref`
// (or a whole number of intervals later), or, without `ref`, after the next tile drawn (waiting up to a
// second for one).
function timeToTile(viewer, msgs, area, ref, gapMs) {
  return viewer.page.evaluate(async ({ msgs, area: a, ref, gapMs, interval, giveUp }) => {
    const pause = (ms) => new Promise((r) => setTimeout(r, ms));
    const overlaps = (t) => t.x < a.x + a.w && a.x < t.x + t.w && t.y < a.y + a.h && a.y < t.y + t.h;
    if (ref === null) {
      const from = performance.now();
      for (;;) {
        const next = window.viewerTest.tilesDrawnSince(from)[0];
        if (next || performance.now() - from > 1000) {
          ref = next ? next.at : performance.now();
          break;
        }
        await pause(2);
      }
    }
    const behind = performance.now() + 2 - (ref + gapMs);
    const sendAt = ref + gapMs + (behind > 0 ? Math.ceil(behind / interval) * interval : 0);
    while (performance.now() < sendAt) await pause(Math.max(0, Math.min(sendAt - performance.now() - 1, 50)));
    const sent = performance.now();
    window.viewerTest.sendInputUntracked(msgs);
    for (;;) {
      const tile = window.viewerTest.tilesDrawnSince(sent).find(overlaps);
      if (tile) return { ms: tile.at - sent, at: tile.at };
      if (performance.now() - sent > giveUp) return null;
      await pause(5);
    }
  }, { msgs, area, ref, gapMs, interval: CAPTURE_INTERVAL_MS, giveUp: GIVE_UP_MS });
}

// The bounding box of the tiles drawn since page time `t`.
async function drawnSince(viewer, t) {
  return viewer.page.evaluate((since) => {
    const ts = window.viewerTest.tilesDrawnSince(since);
    if (!ts.length) return null;
    const x = Math.min(...ts.map((d) => d.x)), y = Math.min(...ts.map((d) => d.y));
    return { x, y, w: Math.max(...ts.map((d) => d.x + d.w)) - x, h: Math.max(...ts.map((d) => d.y + d.h)) - y };
  }, t);
}

// Spreads the i-th input's phase over the capture interval, from 20 ms after a tile on: every point of
// the capture loop's period gets its share, as for inputs made at random times.
const phaseGapMs = (i) => 20 + ((i * 37) % CAPTURE_INTERVAL_MS);

function record(what, hit) {
  if (hit === null) {
    lost += 1;
    console.log(`${what}: no tile within ${GIVE_UP_MS} ms`);
  } else {
    times.push(hit.ms);
    console.log(`${what}: ${hit.ms.toFixed(1)} ms`);
  }
}

// Pointer moves to places spread over the display, each far from the one before.
async function measurePointer(viewer, width, height) {
  let ref = null; // the last move's tile: the capture loop's phase
  for (let i = 0; i < inputs; i++) {
    const x = 64 + ((i * 397) % (width - 128));
    const y = 64 + ((i * 211) % (height - 128));
    await still(viewer, `before move ${i + 1}`);
    // Fractions that name whole pixels: x / (width - 1) is pixel x (see input/mousemap.h).
    const move = { t: 'mm', x: x / (width - 1), y: y / (height - 1) };
    const hit = await timeToTile(viewer, [move], { x, y, w: 1, h: 1 }, ref, phaseGapMs(i));
    record(`move ${i + 1} to ${x},${y}`, hit);
    ref = hit?.at ?? null;
    await sleep(SPACING_MS);
  }
}

// Under Wine: Notepad in the agent's prefix and display, clicked to give it the keyboard, then keys typed
// one at a time. Its caret blinks, and each blink makes a tile, so the screen is never still: the blink's
// tiles show where the caret is, the key's tile is the first one over the caret's line after the key, and
// each key is sent 20 to 119 ms after a blink's tile, long before the next blink (500 ms).
async function measureNotepad(viewer, width, height) {
  const before = await still(viewer, 'before Notepad');
  notepad = spawn(...programCommand('notepad.exe', []), { env: agent.env(), stdio: 'ignore', detached: true });
  await until('Notepad on the screen', async () => (await drawnSince(viewer, before)) !== null, PATIENCE_MS);
  await sleep(2000); // let it finish drawing
  const win = await drawnSince(viewer, before);
  console.log(`Notepad's window, as the tiles drawn while it opened: ${win.w}x${win.h} at ${win.x},${win.y}`);
  // Click in the middle of that area, which is Notepad's text.
  const cx = (win.x + win.w / 2) / (width - 1), cy = (win.y + win.h / 2) / (height - 1);
  await viewer.page.evaluate((m) => window.viewerTest.sendInputUntracked(m),
    [{ t: 'mm', x: cx, y: cy }, { t: 'md', x: cx, y: cy, b: 0 }, { t: 'mu', x: cx, y: cy, b: 0 }]);
  await sleep(1000);
  // The blink with nothing typed: its tiles' rate and where they lie.
  const blinkFrom = await viewer.page.evaluate(() => performance.now());
  await sleep(3000);
  const blink = await drawnSince(viewer, blinkFrom);
  const blinkTiles = await viewer.page.evaluate((t) => window.viewerTest.tilesDrawnSince(t).length, blinkFrom);
  if (!blink) throw new Error('Notepad shows no caret: it did not get the keyboard');
  console.log(`with nothing typed: ${(blinkTiles / 3).toFixed(1)} tiles a second, over ${blink.w}x${blink.h} at `
    + `${blink.x},${blink.y} (the caret's blink)`);
  // Typed text grows to the right of the caret on its line.
  const line = { x: blink.x, y: blink.y, w: width - blink.x, h: blink.h };
  for (let i = 0; i < inputs; i++) {
    const code = `Key${String.fromCharCode(65 + (i % 26))}`;
    const hit = await timeToTile(viewer, [{ t: 'kd', code }, { t: 'ku', code }], line, null, phaseGapMs(i));
    record(`key ${i + 1} ${code}`, hit);
    await sleep(SPACING_MS);
  }
  return blinkTiles / 3;
}

let blinkRate = 0;
try {
  agent.start();
  await gw.waitFor('host-connected', { timeoutMs: PATIENCE_MS });
  const viewer = await openViewer(browser, gw, { token: viewerToken, practice: practiceId, tiles: true });
  const { lastTile } = await viewer.waitFor((s) => s.tileMode.confirmed && s.tiles >= 1, null, PATIENCE_MS);
  console.log(`display ${lastTile.displayW}x${lastTile.displayH}, tile mode`);
  if (WINE) blinkRate = await measureNotepad(viewer, lastTile.displayW, lastTile.displayH);
  else await measurePointer(viewer, lastTile.displayW, lastTile.displayH);
  await viewer.close();
} finally {
  if (notepad) {
    try {
      process.kill(-notepad.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  await run.close();
}
if (!times.length) {
  console.log(`no input reached the screen (${lost} lost)`);
  process.exit(1);
}
const middle = median(times);
const what = WINE ? 'key typed into Notepad' : 'pointer move';
console.log(`${WINE ? 'windows (Wine)' : 'linux'}: median ${middle.toFixed(1)} ms from ${what} to the first tile showing it `
  + `over ${times.length} inputs (min ${Math.min(...times).toFixed(1)}, max ${Math.max(...times).toFixed(1)}${lost ? `, ${lost} lost` : ''}); `
  + `${(middle / LIMIT_MS).toFixed(2)} of the limit of ${LIMIT_MS} ms (one capture interval + 30 ms)`
  + `${WINE ? `; keys sent 20 to 119 ms after a caret blink's tile (${blinkRate.toFixed(1)} a second)` : ''}`);
