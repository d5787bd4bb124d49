// How long a viewer waits for a session: the time from the gateway sending client-joined to the
// viewer page's control channel opening, over a number of joins on loopback. Prints each join with
// its steps, each from client-joined: the relay ticket the office asks for, its offer at the gateway,
// the viewer page's local media (the microphone permission that gives it host candidates; its answer
// waits for it), the page's answer sent and at the gateway, the page's connection connected, control
// open; then the median of each step, how many joins took over 150 ms, and the median of the
// office's part after the answer (answer at the gateway to connected: ICE and DTLS). Beside it, the floor: two peer connections
// inside one page of the same browser, one offering the same four channels to the other, the time
// from creating them to control opening; no gateway, no office. Each join is its page's first
// connection, so each pair is too, in a new page; pairs in one page that has connected before are
// printed as well. Runs in a loopback-only namespace:
//   tools/netns-run env QVA_E2E_EXE=build/linux/office-host/app/quelmar-veraduz-azirer \
//     node dev/measure/join-latency.mjs [joins]        (Wine: the variables of dev/e2e/program.mjs)
import { loopbackOnly, openViewer } from '../gateway/testing/browser.js';
import { EXE, PATIENCE_MS, WINE } from '../e2e/program.mjs';
import { measuringRun, median } from './measuring.mjs';

const joins = Number(process.argv[2] ?? 10);
if (!EXE || !loopbackOnly() || !(joins >= 1 && joins <= 100)) {
  console.error('usage: tools/netns-run env QVA_E2E_EXE=PROGRAM node join-latency.mjs [joins, 1 to 100]');
  process.exit(2);
}

// The page's log lines start with the time of day (UTC, to the millisecond) of the day of `ref`.
function logTime(state, text, ref) {
  const line = state.log.findLast((l) => l.endsWith(` ${text}`));
  if (!line) return NaN;
  const day = new Date(ref).toISOString().slice(0, 10);
  return Date.parse(`${day}T${line.slice(0, 12)}Z`);
}

// Browser to browser in one page: the same four channels, offered by one connection to the other.
async function pairJoins(page, count) {
  return page.evaluate(async (n) => {
    await navigator.mediaDevices.getUserMedia({ audio: true }); // host candidates, as the viewer has them
    const times = [];
    for (let i = 0; i < n; i += 1) {
      const t0 = performance.now();
      const office = new RTCPeerConnection({ iceServers: [] });
      const viewer = new RTCPeerConnection({ iceServers: [] });
      const opened = new Promise((resolve) => {
        viewer.ondatachannel = (e) => {
          if (e.channel.label !== 'control') return;
          if (e.channel.readyState === 'open') resolve(performance.now());
          else e.channel.onopen = () => resolve(performance.now());
        };
      });
      for (const label of ['input', 'control', 'screen', 'files']) office.createDataChannel(label);
      office.onicecandidate = (e) => e.candidate && viewer.addIceCandidate(e.candidate);
      viewer.onicecandidate = (e) => e.candidate && office.addIceCandidate(e.candidate);
      await office.setLocalDescription(await office.createOffer());
      await viewer.setRemoteDescription(office.localDescription);
      await viewer.setLocalDescription(await viewer.createAnswer());
      await office.setRemoteDescription(viewer.localDescription);
      times.push(Math.round((await opened) - t0));
      office.close();
      viewer.close();
    }
    return times;
  }, count);
}

const run = await measuringRun('join latency');
const { gw, practiceId, viewerToken, agent, browser } = run;
const times = [];
const steps = { ticket: [], offer: [], media: [], answered: [], answer: [], connected: [] };
let pair = [];
let warmPair = [];
try {
  agent.start();
  await gw.waitFor('host-connected', { timeoutMs: PATIENCE_MS });
  for (let i = 0; i < joins; i++) {
    const viewer = await openViewer(browser, gw, { token: viewerToken, practice: practiceId });
    const state = await viewer.waitFor((s) => s.channels.some((c) => c.label === 'control' && c.openAt), null, PATIENCE_MS);
    const event = (kind, payloadKind) => gw.state.events.findLast((e) => e.kind === kind && e.peerId === state.peerId
      && (!payloadKind || e.payloadKind === payloadKind));
    const joined = Date.parse(event('client-joined-sent').at);
    const ms = state.channels.find((c) => c.label === 'control').openAt - joined;
    times.push(ms);
    const offer = Date.parse(event('signal-to-viewer', 'offer').at) - joined;
    // The relay ticket the office fetches for the session, the first thing it does on client-joined.
    const ticketed = gw.state.events.find((e) => e.kind === 'ticket-issued' && Date.parse(e.at) >= joined);
    const ticket = ticketed ? Date.parse(ticketed.at) - joined : NaN;
    const answer = Date.parse(event('signal-to-host', 'answer').at) - joined;
    const connected = logTime(state, 'connection connected', joined) - joined;
    const media = logTime(state, 'microphone permission held for local candidates', joined) - joined;
    const answered = logTime(state, 'answered the office\'s offer', joined) - joined;
    const step = { ticket, offer, media, answered, answer, connected };
    for (const [k, v] of Object.entries(step)) steps[k].push(v);
    console.log(`join ${i + 1}: ${ms} ms (${Object.entries(step).map(([k, v]) => `${k} ${v}`).join(', ')}, control open ${ms})`);
    await viewer.close();
    await agent.waitForLine(`host: client ${state.peerId} left`);
  }
  // Each join above is a viewer page's first connection; so is each pair here, in a page of its own.
  // Then the same number in one page that has connected before.
  for (let i = 0; i < joins; i++) {
    const page = await openViewer(browser, gw, {});
    pair.push(...await pairJoins(page.page, 1));
    await page.close();
  }
  const page = await openViewer(browser, gw, {});
  warmPair = await pairJoins(page.page, joins + 1);
  warmPair.shift();
  await page.close();
} finally {
  await run.close();
}
const sorted = [...times].sort((a, b) => a - b);
const known = (list) => list.filter((v) => Number.isFinite(v));
console.log(`steps, medians from client-joined: ${Object.entries(steps).map(([k, v]) => `${k} ${median(known(v))}`).join(', ')}, `
  + `control open ${median(times)}; answer to connected ${median(known(steps.connected.map((c, i) => c - steps.answer[i])))} ms; `
  + `${times.filter((t) => t > 150).length} of ${times.length} joins over 150 ms`);
console.log(`browser pair, each in a new page: median ${median(pair)} ms from creating to control open over ${pair.length} `
  + `(min ${Math.min(...pair)}, max ${Math.max(...pair)}); in a page that has connected before: median ${median(warmPair)} ms`);
console.log(`${WINE ? 'windows (Wine)' : 'linux'}: median ${median(times)} ms from client-joined to control open over ${times.length} joins `
  + `(min ${sorted[0]}, max ${sorted.at(-1)}): ${(median(times) / median(pair)).toFixed(2)} x the browser pair in a new page, `
  + `${(median(times) / median(warmPair)).toFixed(2)} x in a page that has connected before`);
