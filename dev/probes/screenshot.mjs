// Opens the viewer page in headless Chromium, waits until the office screen is drawn, and saves the
// page as a PNG: the demo seen without a browser at hand.
//   node dev/probes/screenshot.mjs --url VIEWER_URL --cert SERVER_PEM --out FILE.png [--tiles] [--wait-ms N]
import fs from 'node:fs';
import { parseArgs } from 'node:util';
import { launchBrowser } from '../gateway/testing/browser.js';

const { values } = parseArgs({
  options: {
    url: { type: 'string' },
    cert: { type: 'string' },
    out: { type: 'string' },
    tiles: { type: 'boolean', default: false },
    'wait-ms': { type: 'string', default: '60000' },
  },
});
if (!values.url || !values.cert || !values.out) {
  console.error('usage: screenshot.mjs --url VIEWER_URL --cert SERVER_PEM --out FILE.png [--tiles] [--wait-ms N]');
  process.exit(2);
}

const browser = await launchBrowser({ serverCert: fs.readFileSync(values.cert, 'utf8') });
let status = 0;
try {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1600, height: 1000 });
  const url = new URL(values.url);
  url.searchParams.set('localCandidates', '1');
  if (values.tiles) url.searchParams.set('tiles', '1');
  await page.goto(url.toString());
  const drawn = values.tiles ? 's.tiles > 0' : 's.frames > 0';
  await page.waitForFunction(`(() => { const s = window.viewerState; return s && ${drawn}; })()`, null,
    { timeout: Number(values['wait-ms']), polling: 100 });
  await page.waitForTimeout(1500); // a few more passes, so the picture is current
  await page.screenshot({ path: values.out });
  const s = await page.evaluate(() => window.viewerState);
  const t = await page.evaluate(() => window.viewerTest.transportStats());
  console.log(`screenshot: ${values.out} (${s.frames} frame(s), ${s.tiles} tile(s), last ${JSON.stringify(s.lastFrame ?? s.lastTile)}; `
    + `candidate pair ${t?.local ?? '?'} (viewer) to ${t?.remote ?? '?'} (office))`);
} catch (err) {
  console.error(`screenshot: ${err.message}`);
  status = 1;
} finally {
  await browser.close();
}
process.exit(status);
