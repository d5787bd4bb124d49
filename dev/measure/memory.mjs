// The agent's resident size: idle, with one viewer streaming, and after viewers joined, streamed and
// left one after another, to show whether a session leaves memory behind. Prints the size after each
// join and leave, and the Go heap after the runtime's latest collection (the WebRTC shim's share).
// Linux build only: it reads the agent's sizes from /proc.
//   tools/netns-run env QVA_E2E_EXE=build/linux/office-host/app/quelmar-veraduz-azirer \
//     node dev/measure/memory.mjs [viewers]
import fs from 'node:fs';
import { loopbackOnly, openViewer } from '../gateway/testing/browser.js';
import { EXE, PATIENCE_MS, WINE, sleep } from '../e2e/program.mjs';
import { measuringRun } from './measuring.mjs';
import { stillDesktop } from './still-desktop.mjs';

const viewers = Number(process.argv[2] ?? 20);
if (!EXE || WINE || !loopbackOnly() || !(Number.isInteger(viewers) && viewers >= 1 && viewers <= 100)) {
  console.error('usage: tools/netns-run env QVA_E2E_EXE=LINUX_PROGRAM node memory.mjs [viewers, 1 to 100]');
  process.exit(2);
}
const SETTLE_MS = 5000; // lets the connections' background shutdown and the Go runtime's collections finish
const STREAM_MS = 3000; // one viewer streaming, before its figure is taken
const FRAMES_PER_VISIT = 3; // frames each of the many viewers draws before it leaves

// Resident size in MiB, split by where the pages are mapped: the Go runtime's heap arenas (which
// start at 0xc000000000 on amd64), glibc malloc's main heap ([heap]), other anonymous mappings (malloc's
// per-thread arenas, thread stacks, the Go runtime's own structures) and files (the program, libraries).
const GO_ARENAS = [0xc000000000n, 0xc100000000n];
function sizes(pid) {
  const s = { rss: 0, goArena: 0, mallocMain: 0, otherAnon: 0, file: 0 };
  let kind = 'file';
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const map = /^([0-9a-f]+)-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (map) {
      const start = BigInt(`0x${map[1]}`);
      if (map[2] === '[heap]') kind = 'mallocMain';
      else if (map[2] === '' && start >= GO_ARENAS[0] && start < GO_ARENAS[1]) kind = 'goArena';
      else if (map[2] === '' || map[2].startsWith('[')) kind = 'otherAnon';
      else kind = 'file';
      continue;
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(line);
    if (rss) {
      s[kind] += Number(rss[1]) / 1024;
      s.rss += Number(rss[1]) / 1024;
    }
  }
  s.anon = s.rss - s.file;
  s.threads = Number(/^Threads:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  return s;
}

// The Go heap after the latest collection, from the runtime's trace lines ("gc N @...: ..., A->B->C MB").
function goHeap(agent) {
  const lines = agent.stderr.split('\n').filter((l) => l.startsWith('gc '));
  const m = /(\d+)->(\d+)->(\d+) MB/.exec(lines.at(-1) ?? '');
  return m ? `${m[3]} MiB live after gc ${lines.length}` : 'no collection yet';
}

const mib = (v) => `${v.toFixed(1)} MiB`;
function report(what, agent) {
  const s = sizes(agent.proc.pid);
  console.log(`${what}: resident ${mib(s.rss)} (Go arenas ${mib(s.goArena)}, malloc main heap ${mib(s.mallocMain)}, `
    + `other anonymous ${mib(s.otherAnon)}, files ${mib(s.file)}); Go heap ${goHeap(agent)}; ${s.threads} threads`);
  return s;
}

// The Go runtime traces each collection on standard error; the agent's log lines are unaffected.
process.env.GODEBUG = [process.env.GODEBUG, 'gctrace=1'].filter(Boolean).join(',');
const run = await measuringRun('memory');
const { gw, practiceId, viewerToken, agent, browser } = run;
stillDesktop(agent.standIns);

// One viewer's visit: joins, draws `frames` frames (and streams for `streamMs` more), then leaves.
async function visit(frames, streamMs, onStreaming) {
  const viewer = await openViewer(browser, gw, { token: viewerToken, practice: practiceId });
  try {
    const state = await viewer.waitFor((s, n) => s.frames >= n, frames, PATIENCE_MS);
    await sleep(streamMs);
    onStreaming();
    await viewer.close();
    await agent.waitForLine(`host: client ${state.peerId} left`);
  } finally {
    await viewer.close().catch(() => {});
  }
}

try {
  agent.start();
  await gw.waitFor('host-connected', { timeoutMs: PATIENCE_MS });
  await sleep(SETTLE_MS);
  const idle = report('idle, connected', agent);
  let one;
  await visit(5, STREAM_MS, () => { one = report('one viewer streaming', agent); });
  await sleep(SETTLE_MS);
  const afterFirst = report('after the first viewer left', agent);
  const after = [];
  for (let i = 1; i <= viewers; i++) {
    await visit(FRAMES_PER_VISIT, 0, () => report(`viewer ${i} of ${viewers} streaming`, agent));
    after.push(report(`viewer ${i} of ${viewers} left`, agent));
  }
  await sleep(SETTLE_MS);
  const end = report(`${viewers} viewers later, settled`, agent);
  const growth = end.rss - afterFirst.rss;
  const perSession = (k) => `${(((end[k] - afterFirst[k]) * 1024) / viewers).toFixed(0)} KiB`;
  console.log(`agent resident size: idle ${mib(idle.rss)}; one viewer streaming ${mib(one.rss)}; `
    + `after ${viewers} more viewers joined and left ${mib(end.rss)}: `
    + `${end.rss >= one.rss ? '+' : ''}${mib(end.rss - one.rss)} against one viewer streaming, `
    + `${growth >= 0 ? '+' : ''}${mib(growth)} against after the first viewer left `
    + `(${((growth * 1024) / viewers).toFixed(0)} KiB per session; of it, per session: Go arenas `
    + `${perSession('goArena')}, malloc main heap ${perSession('mallocMain')}, other anonymous ${perSession('otherAnon')})`);
} finally {
  await run.close();
}
