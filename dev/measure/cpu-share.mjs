// The agent's CPU share while one viewer watches a still 1920x1080 screen: first in frame mode (every
// pass captures, encodes and sends the whole display), then in tile mode (one capture and one
// comparison a pass, nothing sent). Linux build only: it reads the agent's times from /proc.
// The viewer's share in frame mode (frame mode less no viewer) is compared with capture and encoding
// alone of the same scene at the same rate (qva-capture-encode, beside the program in the build), run
// after the agent in the same run. QVA_E2E_PERF=FILE also records the agent in frame mode with perf.
//   tools/netns-run env QVA_E2E_EXE=build/linux/office-host/app/quelmar-veraduz-azirer \
//     node dev/measure/cpu-share.mjs [seconds per mode]
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import { loopbackOnly, openViewer } from '../gateway/testing/browser.js';
import { EXE, PATIENCE_MS, WINE } from '../e2e/program.mjs';
import { cpuSeconds, measuringRun } from './measuring.mjs';
import { stillDesktop } from './still-desktop.mjs';

const seconds = Number(process.argv[2] ?? 10);
const CAPTURE_ENCODE = path.resolve(path.dirname(EXE ?? '.'), '../../dev/qva-capture-encode');
const PERF = process.env.QVA_E2E_PERF;
if (!EXE || WINE || !loopbackOnly() || !(seconds >= 1 && seconds <= 600)) {
  console.error('usage: tools/netns-run env QVA_E2E_EXE=LINUX_PROGRAM node cpu-share.mjs [seconds, 1 to 600]');
  process.exit(2);
}


// The process's CPU share over `seconds`, and what count() (a promise) grew by per second meanwhile.
async function measure(pid, count = async () => 0, perfFile = null) {
  const perf = perfFile && spawn('perf', ['record', '-g', '-q', '-o', perfFile, '-p', String(pid), '--', 'sleep', String(seconds)],
    { stdio: 'inherit' });
  const n0 = await count();
  const c0 = cpuSeconds(pid);
  const t0 = performance.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const c1 = cpuSeconds(pid);
  const elapsed = (performance.now() - t0) / 1000;
  const n1 = await count();
  if (perf) await new Promise((r) => (perf.exitCode !== null ? r() : perf.on('exit', r)));
  return { share: (100 * (c1 - c0)) / elapsed, rate: (n1 - n0) / elapsed };
}

// Where a perf recording's samples went, by the function that took them (self time): the JPEG
// library, the WebRTC library, the Go runtime (scheduling, memory, collection), the kernel, our code.
function perfShares(file) {
  const report = execFileSync('perf', ['report', '-i', file, '--no-children', '--sort', 'dso,sym', '-g', 'none', '--stdio'],
    { encoding: 'utf8', maxBuffer: 64 << 20, stdio: ['ignore', 'pipe', 'ignore'] });
  const groups = new Map();
  for (const line of report.split('\n')) {
    const m = /^\s+([\d.]+)%\s+(\S+)\s+\[(.)\]\s+(.*)$/.exec(line);
    if (!m) continue;
    const [, pct, dso, , sym] = m;
    let group = 'other';
    if (dso.includes('turbojpeg')) group = 'JPEG library';
    else if (dso.includes('kernel')) group = 'kernel';
    else if (/^(github\.com\/pion|crypto\/|hash\/crc32|golang\.org\/x\/)/.test(sym)) group = 'WebRTC library (pion and its crypto)';
    else if (/^(runtime\.|internal\/|sync\.|syscall\.|net\.|time\.)/.test(sym)) group = 'Go runtime and standard library';
    else if (/^(qva::|main\.|_cgoexp_|qva[A-Z])/.test(sym)) group = 'our code (C++ and the shim)';
    else if (dso.includes('libc') || dso.includes('libstdc++') || dso.includes('ld-linux')) group = 'C library';
    groups.set(group, (groups.get(group) ?? 0) + Number(pct));
  }
  return [...groups].sort((a, b) => b[1] - a[1]).map(([g, v]) => `${g} ${v.toFixed(1)} %`).join('; ');
}

const run = await measuringRun('cpu share');
const { gw, practiceId, viewerToken, agent, browser } = run;
stillDesktop(agent.standIns);
try {
  agent.start();
  await gw.waitFor('host-connected', { timeoutMs: PATIENCE_MS });
  const { share: idle } = await measure(agent.proc.pid);
  const viewer = await openViewer(browser, gw, { token: viewerToken, practice: practiceId });
  await viewer.waitFor((s) => s.frames >= 5, null, PATIENCE_MS);
  // Frames as they arrived whole, drawn or not.
  const { share: frameMode, rate } = await measure(agent.proc.pid, async () => (await viewer.state()).screen.frames, PERF);
  const frameBytes = (await viewer.state()).lastFrame.bytes;
  await viewer.page.evaluate(() => window.viewerTest.sendControl({ t: 'caps', tiles: true }));
  await viewer.waitFor((s) => s.tiles >= 1, null, PATIENCE_MS);
  const tiles0 = (await viewer.state()).tiles;
  const { share: tileMode } = await measure(agent.proc.pid);
  const tiles = (await viewer.state()).tiles - tiles0;
  await viewer.close();
  // The floor: the same capture and encoding at the rate the viewer got, with nothing else running.
  const alone = execFileSync(CAPTURE_ENCODE, [String(seconds), rate.toFixed(2)], { env: agent.env(), encoding: 'utf8' });
  const [, aloneFrames, aloneCpu, aloneWall] = /^frames (\d+) cpu-seconds ([\d.]+) wall-seconds ([\d.]+)/.exec(alone);
  const floor = (100 * Number(aloneCpu)) / Number(aloneWall);
  const perViewer = frameMode - idle;
  console.log(`agent CPU, % of one core over ${seconds} s each: no viewer ${idle.toFixed(1)}; `
    + `frame mode ${frameMode.toFixed(1)} (${rate.toFixed(1)} frames/s of ${(frameBytes / 1024).toFixed(0)} KiB arrived); `
    + `tile mode, still screen ${tileMode.toFixed(1)} (${tiles} tiles sent)`);
  console.log(`capture and encoding alone at ${rate.toFixed(1)} frames/s: ${floor.toFixed(1)} `
    + `(${(Number(aloneFrames) / Number(aloneWall)).toFixed(1)} frames/s made)`);
  console.log(`one viewer in frame mode costs ${perViewer.toFixed(1)}: ${(perViewer / floor).toFixed(2)} x capture and encoding alone`);
  if (PERF) console.log(`the agent in frame mode by perf (${PERF}), self time: ${perfShares(PERF)}`);
} finally {
  await run.close();
}
