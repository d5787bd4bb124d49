// The agent's CPU share while one viewer watches a still 1920x1080 screen: first in frame mode (every
// pass captures, encodes and sends the whole display), then in tile mode (one capture and one
// comparison a pass, nothing sent). Linux build only: it reads the agent's times from /proc.
//   tools/netns-run env QVA_E2E_EXE=build/linux/office-host/agent/quelmar-veraduz-azirer \
//     node dev/e2e/cpu-share.mjs [seconds per mode]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startGateway } from '../gateway/gateway.js';
import { launchBrowser, loopbackOnly, openViewer } from '../gateway/testing/browser.js';
import { certs } from '../gateway/testing/clients.js';
import { Agent, EXE, PATIENCE_MS, WINE } from './program.mjs';
import { stillDesktop } from './still-desktop.mjs';

const seconds = Number(process.argv[2] ?? 10);
if (!EXE || WINE || !loopbackOnly() || !(seconds >= 1 && seconds <= 600)) {
  console.error('usage: tools/netns-run env QVA_E2E_EXE=LINUX_PROGRAM node cpu-share.mjs [seconds, 1 to 600]');
  process.exit(2);
}

const TICKS = 100; // USER_HZ, the unit of /proc/PID/stat times on Linux
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS; // utime, stime
}

async function measure(pid) {
  const c0 = cpuSeconds(pid);
  const t0 = performance.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  return (100 * (cpuSeconds(pid) - c0)) / ((performance.now() - t0) / 1000);
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qva cpu share '));
const gw = await startGateway({ certs: certs().dir, port: 0 });
const practiceId = gw.dir.practices.values().next().value.id;
const viewerToken = [...gw.dir.viewers.values()].find((v) => v.identity.staff === false).token;
const agent = new Agent(root, gw, practiceId, gw.addHost(practiceId).token);
stillDesktop(agent.standIns);
const browser = await launchBrowser({ serverCert: fs.readFileSync(path.join(certs().dir, 'server.pem'), 'utf8') });
try {
  agent.start();
  await gw.waitFor('host-connected', { timeoutMs: PATIENCE_MS });
  const idle = await measure(agent.proc.pid);
  const viewer = await openViewer(browser, gw, { token: viewerToken, practice: practiceId });
  await viewer.waitFor((s) => s.frames >= 5, null, PATIENCE_MS);
  const frames0 = (await viewer.state()).frames;
  const frameMode = await measure(agent.proc.pid);
  const frames = (await viewer.state()).frames - frames0;
  await viewer.page.evaluate(() => window.viewerTest.sendControl({ t: 'caps', tiles: true }));
  await viewer.waitFor((s) => s.tiles >= 1, null, PATIENCE_MS);
  const tiles0 = (await viewer.state()).tiles;
  const tileMode = await measure(agent.proc.pid);
  const tiles = (await viewer.state()).tiles - tiles0;
  console.log(`agent CPU, % of one core over ${seconds} s each: no viewer ${idle.toFixed(1)}; `
    + `frame mode ${frameMode.toFixed(1)} (${(frames / seconds).toFixed(1)} frames/s drawn); `
    + `tile mode, still screen ${tileMode.toFixed(1)} (${tiles} tiles sent)`);
  await viewer.close();
} finally {
  await browser.close();
  await agent.stop();
  await gw.close();
  fs.rmSync(root, { recursive: true, force: true });
}
