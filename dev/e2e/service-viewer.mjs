// A browser viewer of a chosen kind joins an agent through a development gateway that another process
// runs, and waits for its channels to open; for service_wine_test.py and setup_wine_test.py, whose agent
// the Windows service launched under Wine. Prints one JSON line: the last consent state the viewer was
// sent (null if none), the channels' labels and states, and the first control message's type. Exits
// non-zero when the channels do not open in time. Only in a loopback-only network namespace.
//   node service-viewer.mjs GATEWAY_INFO_JSON PRACTICE_ID staff|user [TIMEOUT_MS]
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, loopbackOnly, openViewer } from '../gateway/testing/browser.js';

const [infoFile, practice, kind, timeoutArg] = process.argv.slice(2);
if (!infoFile || !practice || (kind !== 'staff' && kind !== 'user')) {
  console.error('usage: service-viewer.mjs GATEWAY_INFO_JSON PRACTICE_ID staff|user [TIMEOUT_MS]');
  process.exit(2);
}
if (!loopbackOnly()) {
  console.error('run this in a loopback-only network namespace (tools/netns-run)');
  process.exit(2);
}
const timeoutMs = Number(timeoutArg ?? 60000);
const info = JSON.parse(fs.readFileSync(infoFile, 'utf8'));
const viewerToken = info.viewers.find((v) => v.staff === (kind === 'staff'))?.token;
const serverCert = fs.readFileSync(path.join(path.dirname(info.caFile), 'server.pem'), 'utf8');

const browser = await launchBrowser({ serverCert });
let status = 1;
try {
  const viewer = await openViewer(browser, { baseUrl: info.url }, { token: viewerToken, practice });
  const open = await viewer.waitFor((s) => s.connection === 'connected' && s.channels.length === 4
    && s.channels.every((c) => c.state === 'open'), null, timeoutMs);
  const first = await viewer.waitFor((s) => s.control.length > 0, null, timeoutMs);
  console.log(JSON.stringify({
    consent: open.consent,
    channels: open.channels.map((c) => [c.label, c.state]),
    firstControl: first.control[0].t,
  }));
  await viewer.close();
  status = 0;
} catch (err) {
  console.error(err.message);
} finally {
  await browser.close();
}
process.exit(status);
