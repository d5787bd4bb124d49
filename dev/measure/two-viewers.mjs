// The agent's CPU share with two viewers of the same computer against one, on a still 1920x1080
// screen: one viewer in frame mode, two in frame mode at once, then both in tile mode. Each session
// captures and encodes the display on its own, so the script also profiles the agent with perf while
// two viewers stream (when perf is on PATH) and prints the share of its CPU spent painting the screen
// (the virtual screen's capture) and encoding JPEG: half of that is what one capture and one encoding
// per display, shared by both sessions, would save. Linux build only: it reads the agent's times from /proc.
//   tools/netns-run env QVA_E2E_EXE=build/linux/office-host/app/quelmar-veraduz-azirer \
//     node dev/measure/two-viewers.mjs [seconds per mode]
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { loopbackOnly, openViewer } from '../gateway/testing/browser.js';
import { EXE, PATIENCE_MS, WINE } from '../e2e/program.mjs';
import { cpuSeconds, measuringRun } from './measuring.mjs';
import { stillDesktop } from './still-desktop.mjs';

const seconds = Number(process.argv[2] ?? 10);
if (!EXE || WINE || !loopbackOnly() || !(seconds >= 1 && seconds <= 600)) {
  console.error('usage: tools/netns-run env QVA_E2E_EXE=LINUX_PROGRAM node two-viewers.mjs [seconds, 1 to 600]');
  process.exit(2);
}
const PERF_HZ = 250; // samples per second: enough for shares to a percent, with call stacks copied at each


// The agent's CPU, % of one core, and each viewer's frames (or tiles) per second, over `seconds`.
async function measure(pid, viewers, counter) {
  const count = async () => Promise.all(viewers.map(async (v) => (await v.state())[counter]));
  const n0 = await count();
  const c0 = cpuSeconds(pid);
  const t0 = performance.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const elapsed = (performance.now() - t0) / 1000;
  const cpu = (100 * (cpuSeconds(pid) - c0)) / elapsed;
  const n1 = await count();
  return { cpu, rates: n1.map((n, i) => (n - n0[i]) / elapsed) };
}

function havePerf() {
  try {
    execFileSync('perf', ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// Shares of the agent's samples spent painting the virtual screen, encoding JPEG and handing messages to
// the WebRTC shim, each with what it calls. Debian's libturbojpeg has no unwind tables for its SIMD code,
// so a sample stopped there counts as encoding by its innermost frame alone.
function profile(pid, dir) {
  const data = path.join(dir, 'perf.data');
  execFileSync('perf', ['record', '-q', '-F', String(PERF_HZ), '--call-graph', 'dwarf', '-p', String(pid), '-o', data,
    '--', 'sleep', String(seconds)], { stdio: 'ignore' });
  const script = execFileSync('perf', ['script', '-i', data, '-F', 'tid,ip,sym,dso'],
    { encoding: 'utf8', maxBuffer: 256 << 20, stdio: ['ignore', 'pipe', 'ignore'] });
  const counts = { samples: 0, paint: 0, encode: 0, send: 0 };
  for (const sample of script.split(/\n\s*\n/)) {
    const frames = sample.split('\n').slice(1).filter((l) => l.trim());
    if (!frames.length) continue;
    counts.samples++;
    const any = (re) => frames.some((f) => re.test(f));
    if (any(/renderScene/)) counts.paint++;
    else if (any(/JpegEncoder::encodeRegion/) || /libturbojpeg/.test(frames[0])) counts.encode++;
    else if (any(/qvaDcSendBinary/)) counts.send++;
  }
  const pct = (n) => (100 * n) / Math.max(1, counts.samples);
  return { samples: counts.samples, paint: pct(counts.paint), encode: pct(counts.encode), send: pct(counts.send) };
}

const run = await measuringRun('two viewers');
const { root, gw, practiceId, viewerToken, agent, browser } = run;
stillDesktop(agent.standIns);
const fps = (rates) => rates.map((r) => r.toFixed(1)).join(' and ');
try {
  agent.start();
  await gw.waitFor('host-connected', { timeoutMs: PATIENCE_MS });
  const pid = agent.proc.pid;
  const first = await openViewer(browser, gw, { token: viewerToken, practice: practiceId });
  await first.waitFor((s) => s.frames >= 5, null, PATIENCE_MS);
  const one = await measure(pid, [first], 'frames');
  console.log(`one viewer, frame mode: agent CPU ${one.cpu.toFixed(1)}% of one core, ${fps(one.rates)} frames/s`);

  const second = await openViewer(browser, gw, { token: viewerToken, practice: practiceId });
  await second.waitFor((s) => s.frames >= 5, null, PATIENCE_MS);
  const two = await measure(pid, [first, second], 'frames');
  console.log(`two viewers, frame mode: agent CPU ${two.cpu.toFixed(1)}% of one core, ${fps(two.rates)} frames/s`);
  let shares = null;
  if (havePerf()) {
    shares = profile(pid, root);
    console.log(`two viewers, frame mode, perf over ${seconds} s (${shares.samples} samples): painting the screen (renderScene) `
      + `${shares.paint.toFixed(1)}%, JPEG encoding ${shares.encode.toFixed(1)}%, handing frames to the shim and its `
      + `sending on the same call ${shares.send.toFixed(1)}%, the rest (WebRTC's own tasks, the Go runtime) `
      + `${(100 - shares.paint - shares.encode - shares.send).toFixed(1)}% of the agent's samples`);
  } else {
    console.log('perf is not on PATH: no profile of the two-viewer run');
  }

  for (const v of [first, second]) await v.page.evaluate(() => window.viewerTest.sendControl({ t: 'caps', tiles: true }));
  for (const v of [first, second]) await v.waitFor((s) => s.tiles >= 1, null, PATIENCE_MS);
  const tiles = await measure(pid, [first, second], 'tiles');
  console.log(`two viewers, tile mode, still screen: agent CPU ${tiles.cpu.toFixed(1)}% of one core, ${fps(tiles.rates)} tiles/s`);

  const perFrame = (m) => m.cpu / m.rates.reduce((a, b) => a + b, 0);
  console.log(`agent CPU, frame mode: two viewers / one = ${(two.cpu / one.cpu).toFixed(2)} `
    + `(${one.cpu.toFixed(1)}% -> ${two.cpu.toFixed(1)}%; the second session adds ${(two.cpu - one.cpu).toFixed(1)} points); `
    + `per frame sent ${perFrame(one).toFixed(2)} -> ${perFrame(two).toFixed(2)} points per frame/s`);
  if (shares) {
    // Shared per display, the two sessions would paint and encode once instead of twice.
    const saved = (two.cpu * (shares.paint + shares.encode)) / 100 / 2;
    console.log(`one capture and encoding per display shared by both sessions would save about ${saved.toFixed(1)} points `
      + `of one core with two viewers in frame mode (${two.cpu.toFixed(1)}% -> ${(two.cpu - saved).toFixed(1)}%); `
      + `each session would still send its own frames`);
  }
  await second.close();
  await first.close();
} finally {
  await run.close();
}
