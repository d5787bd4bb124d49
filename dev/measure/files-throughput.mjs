// File transfer speed against two references, and the agent's memory over a large transfer. In one run:
//   pair: two Chromium peer connections in one page, the same bytes over a data channel each way in
//         16 KiB messages under the same brake as both files senders (pause above 4 MiB buffered, go
//         on at 1 MiB), counted on arrival: what Chromium itself moves on this machine;
//   raw: qva-raw-peer (the program's WebRTC layer with nothing behind it, dev/measure/raw-peer) plays the
//        office's side of the files channel from memory, with the office sender's chunks and brake;
//   agent: an upload to the Desktop, and an outbox file sent to the viewer, through the real program.
// The viewer's side of raw and agent is the page's own files code (16 KiB chunks, its buffer
// threshold), with received bytes counted, not kept. Prints each rate, the agent's rate as a
// fraction of the pair's and of raw's, and the agent's resident size before and after a large upload
// and a large outbox send (Linux build; under Wine, of the Wine process that runs the exe).
//   tools/netns-run env QVA_E2E_EXE=build/linux/office-host/app/quelmar-veraduz-azirer \
//     QVA_E2E_RAW_PEER=build/linux/dev/qva-raw-peer node dev/measure/files-throughput.mjs [MiB] [RSS MiB] [rounds]
// (defaults 256, 1024 and 2; build the raw peer with --target qva-raw-peer; Wine: the variables of
// dev/e2e/program.mjs, and the raw peer of the windows build)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { loopbackOnly, openViewer } from '../gateway/testing/browser.js';
import { EXE, PATIENCE_MS, WINE, programCommand, until } from '../e2e/program.mjs';
import { filesOf, untilGone, useDesktop } from '../e2e/files-support.mjs';
import { measuringRun, residentMiB } from './measuring.mjs';

const RAW_PEER = process.env.QVA_E2E_RAW_PEER;
const MiB = 1024 * 1024;
const size = Number(process.argv[2] ?? 256) * MiB;
const rssSize = Number(process.argv[3] ?? 1024) * MiB;
const rounds = Number(process.argv[4] ?? 2);
if (!EXE || !RAW_PEER || !loopbackOnly() || !(size >= MiB && size <= 4096 * MiB) || !(rssSize >= 0 && rssSize <= 8192 * MiB)
  || !(rounds >= 1 && rounds <= 10)) {
  console.error('usage: tools/netns-run env QVA_E2E_EXE=PROGRAM QVA_E2E_RAW_PEER=RAW_PEER node files-throughput.mjs [MiB] [RSS MiB] [rounds]');
  process.exit(2);
}
const LONG_MS = Math.max(PATIENCE_MS, (size + rssSize) / (MiB / 1000)); // at least 1 MiB/s

// ---- the raw end ----

// The raw peer and a page of the gateway's origin running the viewer's files code against it.
async function openRaw(browser, gw) {
  const [file, args] = programCommand(RAW_PEER, []);
  const proc = spawn(file, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const events = [];
  const page = await browser.newPage();
  await page.goto(`${gw.url.replace(/\/+$/, '')}/viewer/`);
  await page.exposeFunction('rawSignal', (payload) => proc.stdin.write(`${JSON.stringify(payload)}\n`));
  await page.evaluate(async () => {
    const { FilesClient } = await import('/viewer/lib/files-protocol.js');
    const { PeerSession } = await import('/viewer/lib/peer.js');
    window.rawMedia = await navigator.mediaDevices.getUserMedia({ audio: true }); // for host candidates
    const raw = { client: null, chain: Promise.resolve() };
    raw.session = new PeerSession({
      sendSignal: (p) => window.rawSignal(p),
      onChannel: (ch) => {
        if (ch.label !== 'files') return;
        raw.client = new FilesClient(ch, { keepBytes: false });
        raw.client.setAutoAccept(true);
        ch.addEventListener('message', (e) => raw.client.handle(e.data));
      },
    });
    raw.signal = (p) => {
      raw.chain = raw.chain.then(() => (p.kind === 'offer' ? raw.session.acceptOffer(p.sdp) : raw.session.addCandidate(p.candidate)));
      return raw.chain;
    };
    window.raw = raw;
  });
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    if (msg.kind) page.evaluate((p) => window.raw.signal(p), msg).catch(() => {});
    else events.push(msg);
  });
  await page.waitForFunction(() => window.raw.client?.open(), null, { timeout: PATIENCE_MS });
  return {
    page,
    events,
    offer: (bytes) => proc.stdin.write(`${JSON.stringify({ cmd: 'offer', bytes })}\n`),
    async close() {
      proc.stdin.end(`${JSON.stringify({ cmd: 'quit' })}\n`);
      await Promise.race([exited, new Promise((r) => { setTimeout(r, 10000); })]);
      if (proc.exitCode === null) proc.kill('SIGKILL');
      await page.close();
    },
  };
}

// Seconds from start to end of the last upload or incoming file of a FilesClient snapshot.
const seconds = (t) => (t.endedAt - t.startedAt) / 1000;

async function rawUpload(raw) {
  const t = await raw.page.evaluate(async (n) => {
    const { patternSource } = await import('/viewer/lib/files-protocol.js');
    const c = window.raw.client;
    const id = c.upload(patternSource('raw.bin', n));
    while (!['done', 'failed', 'cancelled'].includes(c.uploads.find((u) => u.id === id).state)) await new Promise((r) => { setTimeout(r, 20); });
    const { source, ...rest } = c.uploads.find((u) => u.id === id);
    return rest;
  }, size);
  if (t.state !== 'done' || t.sent !== size) throw new Error(`raw upload: ${JSON.stringify(t)}`);
  return seconds(t);
}

async function rawDownload(raw) {
  const before = await raw.page.evaluate(() => window.raw.client.incoming.length);
  raw.offer(size);
  const t = await raw.page.evaluate(async (n) => {
    const c = window.raw.client;
    while (!(c.incoming.length > n && ['done', 'failed', 'lost'].includes(c.incoming[n].state))) await new Promise((r) => { setTimeout(r, 20); });
    const { chunks, timer, ...rest } = c.incoming[n];
    return rest;
  }, before);
  if (t.state !== 'done' || t.received !== size) throw new Error(`raw download: ${JSON.stringify(t)}`);
  return seconds(t);
}

// ---- two Chromium peers in one page ----

// Seconds to move n bytes each way between two peer connections of one page: offerer to answerer
// (as the outbox goes, office to viewer) and answerer to offerer (as an upload goes).
async function pairSeconds(page, n) {
  return page.evaluate(async ({ n, chunk, high, low }) => {
    await navigator.mediaDevices.getUserMedia({ audio: true }); // host candidates, as the viewer has them
    const a = new RTCPeerConnection({ iceServers: [] });
    const b = new RTCPeerConnection({ iceServers: [] });
    a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
    b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
    const fromA = a.createDataChannel('files');
    const atB = new Promise((resolve) => { b.ondatachannel = (e) => resolve(e.channel); });
    await a.setLocalDescription(await a.createOffer());
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await a.setRemoteDescription(b.localDescription);
    const fromB = await atB;
    await Promise.all([fromA, fromB].map((ch) => (ch.readyState === 'open' ? null
      : new Promise((r) => { ch.addEventListener('open', r, { once: true }); }))));
    const move = async (from, to) => {
      from.binaryType = 'arraybuffer';
      to.binaryType = 'arraybuffer';
      from.bufferedAmountLowThreshold = low;
      let got = 0;
      const arrived = new Promise((resolve) => {
        to.onmessage = (e) => { got += e.data.byteLength; if (got >= n) resolve(performance.now()); };
      });
      const block = new Uint8Array(chunk).fill(0x5a);
      const t0 = performance.now();
      for (let sent = 0; sent < n;) {
        if (from.bufferedAmount > high) {
          await new Promise((r) => { from.addEventListener('bufferedamountlow', r, { once: true }); });
          continue;
        }
        const len = Math.min(chunk, n - sent);
        from.send(len === chunk ? block : block.subarray(0, len));
        sent += len;
      }
      return ((await arrived) - t0) / 1000;
    };
    const down = await move(fromA, fromB);
    const up = await move(fromB, fromA);
    a.close();
    b.close();
    return { up, down };
  }, { n, chunk: 16384, high: 4 * MiB, low: MiB });
}

// ---- the agent ----

async function agentUpload(files, desktop, n) {
  const up = await files.upload({ name: 'throughput.bin', size: n }, false);
  const s = await until('the upload', async () => {
    const u = (await files.state()).uploads.find((x) => x.id === up);
    return ['done', 'failed', 'cancelled'].includes(u.state) && u;
  }, LONG_MS);
  if (s.state !== 'done' || s.sent !== n) throw new Error(`upload: ${JSON.stringify(s)}`);
  fs.rmSync(path.join(desktop.dir, s.savedAs));
  return seconds(s);
}

// A file of n bytes put into the outbox (written beside it under a skipped name, then renamed in).
function fillOutbox(desktop, n) {
  const tmp = path.join(desktop.outbox, 'throughput.bin.tmp');
  const block = Buffer.alloc(MiB, 0x5a);
  const fd = fs.openSync(tmp, 'w');
  for (let left = n; left > 0; left -= MiB) fs.writeSync(fd, block, 0, Math.min(MiB, left));
  fs.closeSync(fd);
  const dst = path.join(desktop.outbox, 'throughput.bin');
  fs.renameSync(tmp, dst);
  return dst;
}

async function agentOutbox(files, desktop, n) {
  const before = (await files.state()).incoming.length;
  const dst = fillOutbox(desktop, n);
  const offer = await files.nextOffer(before, LONG_MS);
  const t = await files.incomingEnd(offer.id, LONG_MS);
  if (t.state !== 'done' || t.received !== n) throw new Error(`outbox: ${JSON.stringify(t)}`);
  await untilGone(dst, 'the sent outbox file');
  return seconds(t);
}

// ---- the run ----

const run = await measuringRun('files throughput');
const { root, gw, practiceId, viewerToken, agent, browser } = run;
const desktop = useDesktop(agent, root);
if (!WINE) fs.writeFileSync(path.join(agent.standIns, 'disk-free'), String(1024 * 1024 * MiB));
const mbps = (s) => size / MiB / s;
const best = { pairUp: Infinity, pairDown: Infinity, rawUp: Infinity, rawDown: Infinity, up: Infinity, down: Infinity };
let raw = null;
try {
  agent.start();
  await gw.waitFor('host-connected', { timeoutMs: 2 * PATIENCE_MS });
  const viewer = await openViewer(browser, gw, { token: viewerToken, practice: practiceId });
  const files = filesOf(viewer);
  await files.ready();
  await files.call('keepBytes', false);
  await files.call('autoAccept', true);
  await until('the outbox folder', () => fs.existsSync(desktop.outbox));
  raw = await openRaw(browser, gw);
  const pairPage = await openViewer(browser, gw, {});

  for (let r = 1; r <= rounds; r += 1) {
    const pair = await pairSeconds(pairPage.page, size);
    const got = {
      pairUp: pair.up, pairDown: pair.down,
      rawUp: await rawUpload(raw), up: await agentUpload(files, desktop, size),
      rawDown: await rawDownload(raw), down: await agentOutbox(files, desktop, size),
    };
    for (const k of Object.keys(best)) best[k] = Math.min(best[k], got[k]);
    console.log(`round ${r}: upload pair ${mbps(got.pairUp).toFixed(1)} MiB/s, raw ${mbps(got.rawUp).toFixed(1)} MiB/s, `
      + `agent ${mbps(got.up).toFixed(1)} MiB/s; to the viewer pair ${mbps(got.pairDown).toFixed(1)} MiB/s, `
      + `raw ${mbps(got.rawDown).toFixed(1)} MiB/s, outbox ${mbps(got.down).toFixed(1)} MiB/s`);
  }
  await pairPage.close();
  await raw.close();
  raw = null;

  const rss = [residentMiB(agent)];
  if (rssSize > 0) {
    await agentUpload(files, desktop, rssSize);
    rss.push(residentMiB(agent));
    await agentOutbox(files, desktop, rssSize);
    rss.push(residentMiB(agent));
  }
  await viewer.close();

  const mib = size / MiB;
  const where = WINE ? 'windows (Wine)' : 'linux';
  console.log(`${where}: ${mib} MiB, best of ${rounds}, the viewer's files code on both sides:`);
  const line = (what, agentS, pairS, rawS) => console.log(`  ${what} agent ${mbps(agentS).toFixed(1)} MiB/s, `
    + `Chromium pair ${mbps(pairS).toFixed(1)} MiB/s, raw channel ${mbps(rawS).toFixed(1)} MiB/s: `
    + `${(pairS / agentS).toFixed(2)} x the pair (at least 0.8 wanted), ${(rawS / agentS).toFixed(2)} x raw`);
  line('receiving from the viewer:', best.up, best.pairUp, best.rawUp);
  line('sending the outbox:       ', best.down, best.pairDown, best.rawDown);
  if (rssSize > 0) {
    console.log(`  agent resident size: ${rss[0].toFixed(1)} MiB before; ${rss[1].toFixed(1)} MiB after a ${rssSize / MiB} MiB upload `
      + `(${(rss[1] - rss[0]).toFixed(1)} MiB more); ${rss[2].toFixed(1)} MiB after a ${rssSize / MiB} MiB outbox send `
      + `(${(rss[2] - rss[0]).toFixed(1)} MiB more than before)`);
  }
} finally {
  await raw?.close().catch(() => {});
  await agent.stop();
  desktop.restore();
  await run.close();
}
