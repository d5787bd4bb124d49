// How long a viewer waits for a session: the time from the gateway sending client-joined to the
// viewer page's control channel opening, over a number of joins on loopback. Prints each join and
// the median. Runs in a loopback-only network namespace:
//   tools/netns-run env QVA_E2E_EXE=build/linux/office-host/agent/quelmar-veraduz-azirer \
//     node dev/e2e/join-latency.mjs [joins]        (Wine: the variables of program.mjs)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startGateway } from '../gateway/gateway.js';
import { launchBrowser, loopbackOnly, openViewer } from '../gateway/testing/browser.js';
import { certs } from '../gateway/testing/clients.js';
import { Agent, EXE, PATIENCE_MS, WINE, freshWineServer, trustCA } from './program.mjs';

const joins = Number(process.argv[2] ?? 10);
if (!EXE || !loopbackOnly() || !(joins >= 1 && joins <= 100)) {
  console.error('usage: tools/netns-run env QVA_E2E_EXE=PROGRAM node join-latency.mjs [joins, 1 to 100]');
  process.exit(2);
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qva join latency '));
const gw = await startGateway({ certs: certs().dir, port: 0 });
const practiceId = gw.dir.practices.values().next().value.id;
const viewerToken = [...gw.dir.viewers.values()].find((v) => v.identity.staff === false).token;
freshWineServer();
if (WINE) trustCA('add');
const agent = new Agent(root, gw, practiceId, gw.addHost(practiceId).token);
const browser = await launchBrowser({ serverCert: fs.readFileSync(path.join(certs().dir, 'server.pem'), 'utf8') });
const times = [];
try {
  agent.start();
  await gw.waitFor('host-connected', { timeoutMs: PATIENCE_MS });
  for (let i = 0; i < joins; i++) {
    const viewer = await openViewer(browser, gw, { token: viewerToken, practice: practiceId });
    const state = await viewer.waitFor((s) => s.channels.some((c) => c.label === 'control' && c.openAt), null, PATIENCE_MS);
    const joined = gw.state.events.findLast((e) => e.kind === 'client-joined-sent' && e.peerId === state.peerId);
    const ms = state.channels.find((c) => c.label === 'control').openAt - Date.parse(joined.at);
    times.push(ms);
    console.log(`join ${i + 1}: ${ms} ms`);
    await viewer.close();
    await agent.waitForLine(`host: client ${state.peerId} left`);
  }
} finally {
  await browser.close();
  await agent.stop();
  if (WINE) trustCA('remove');
  await gw.close();
  fs.rmSync(root, { recursive: true, force: true });
}
const sorted = [...times].sort((a, b) => a - b);
const mid = sorted.length >> 1;
const median = sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
console.log(`${WINE ? 'windows (Wine)' : 'linux'}: median ${median} ms from client-joined to control open over ${times.length} joins `
  + `(min ${sorted[0]}, max ${sorted.at(-1)})`);
