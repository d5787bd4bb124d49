// The agent's CPU share with one, two and three viewers of the same 1920x1080 display: in frame mode on
// a still screen, then in tile mode on a screen that changes every pass (a few counters ticking ten
// times a second, as a clock, a caret and a progress bar do). The viewers of one display share its
// capture, its change detection and the JPEGs they send alike, so each added viewer costs little more
// than its own sending. Prints each figure and its ratio to one viewer's, and the agent's resident size at
// each step (the Go collector's pacing shows there). Linux build only: it reads the
// agent's times from /proc.
//   tools/netns-run env QVA_E2E_EXE=build/linux/office-host/app/quelmar-veraduz-azirer \
//     node dev/measure/two-viewers.mjs [seconds per measurement]
import fs from 'node:fs';
import path from 'node:path';
import { loopbackOnly, openViewer } from '../gateway/testing/browser.js';
import { EXE, PATIENCE_MS, WINE } from '../e2e/program.mjs';
import { cpuSeconds, measuringRun, residentMiB } from './measuring.mjs';
import { stillDesktop } from './still-desktop.mjs';

const seconds = Number(process.argv[2] ?? 10);
if (!EXE || WINE || !loopbackOnly() || !(seconds >= 1 && seconds <= 600)) {
  console.error('usage: tools/netns-run env QVA_E2E_EXE=LINUX_PROGRAM node two-viewers.mjs [seconds, 1 to 600]');
  process.exit(2);
}
const MOST = 3;

// The agent's CPU, % of one core, and each viewer's frames (or tiles) per second, over `seconds`; and
// its resident size at the end.
async function measure(pid, viewers, counter) {
  const count = async () => Promise.all(viewers.map(async (v) => (await v.state())[counter]));
  const n0 = await count();
  const c0 = cpuSeconds(pid);
  const t0 = performance.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const elapsed = (performance.now() - t0) / 1000;
  const cpu = (100 * (cpuSeconds(pid) - c0)) / elapsed;
  const n1 = await count();
  return { cpu, rates: n1.map((n, i) => (n - n0[i]) / elapsed), rss: residentMiB(agent) };
}

// The still desktop with three counters that change every 100 ms, in three tiles far apart.
function changingDesktop(standIns) {
  stillDesktop(standIns);
  const screen = path.join(standIns, 'screen');
  fs.appendFileSync(screen, ['', 'counter 1400 900 60 20 100 0 0 0', 'counter 300 1000 60 20 100 0 0 0',
    'counter 1600 100 60 20 100 0 0 0'].join('\n'));
}

const run = await measuringRun('viewers of one display');
const { gw, practiceId, viewerToken, agent, browser } = run;
stillDesktop(agent.standIns);
const fps = (rates) => rates.map((r) => r.toFixed(1)).join(', ');
const join = async (tiles) => {
  const v = await openViewer(browser, gw, { token: viewerToken, practice: practiceId });
  await v.waitFor((s) => s.frames >= 3, null, PATIENCE_MS);
  if (tiles) {
    await v.page.evaluate(() => window.viewerTest.sendControl({ t: 'caps', tiles: true }));
    await v.waitFor((s) => s.tiles >= 1, null, PATIENCE_MS);
  }
  return v;
};
try {
  agent.start();
  await gw.waitFor('host-connected', { timeoutMs: PATIENCE_MS });
  const pid = agent.proc.pid;
  const results = {};
  for (const [mode, counter] of [['frame mode, still screen', 'frames'], ['tile mode, changing screen', 'tiles']]) {
    const tiles = counter === 'tiles';
    if (tiles) changingDesktop(agent.standIns);
    const viewers = [];
    results[mode] = [];
    for (let n = 1; n <= MOST; n++) {
      viewers.push(await join(tiles));
      const m = await measure(pid, viewers, counter);
      results[mode].push(m);
      console.log(`${n} viewer(s), ${mode}: agent CPU ${m.cpu.toFixed(1)}% of one core, ${fps(m.rates)} ${counter}/s, `
        + `resident ${m.rss.toFixed(1)} MiB`);
    }
    for (const v of viewers) await v.close();
    // Let the sessions end before the next mode's first viewer measures alone.
    await new Promise((r) => setTimeout(r, 2000));
  }
  for (const [mode, ms] of Object.entries(results)) {
    const ratios = ms.slice(1).map((m, i) => `${i + 2} viewers / one = ${(m.cpu / ms[0].cpu).toFixed(2)}`);
    console.log(`agent CPU, ${mode}: ${ratios.join(', ')} (${ms.map((m) => m.cpu.toFixed(1) + '%').join(' -> ')})`);
  }
} finally {
  await run.close();
}
