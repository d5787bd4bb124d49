// Headless Chromium for browser tests: the viewer page as the technician's side of a session.
// Uses Debian's /usr/bin/chromium through playwright-core; never downloads a browser.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { loopbackOnly } from './netns.js';

export { loopbackOnly };

export const CHROMIUM = process.env.QVA_CHROMIUM || '/usr/bin/chromium';
export const DEFAULT_TIMEOUT_MS = 15000;

export function chromiumAvailable() {
  try {
    fs.accessSync(CHROMIUM, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// Why browser tests cannot run here, or null when they can. Under testing/run-tests.js (the
// project's test command) a missing Chromium is not a reason: the tests run and fail.
export function browserTestsBlocked() {
  if (!chromiumAvailable() && process.env.QVA_BROWSER_TESTS !== 'required') return `no Chromium at ${CHROMIUM} (apt-get install chromium)`;
  if (!loopbackOnly()) return 'not in a loopback-only network namespace (run them with `npm test`)';
  return null;
}

// base64 SHA-256 of a certificate's public key (SPKI), as Chromium's
// --ignore-certificate-errors-spki-list takes it: trusts exactly that server key, nothing else.
export function spkiHash(certPem) {
  const spki = new crypto.X509Certificate(certPem).publicKey.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(spki).digest('base64');
}

// The command-line switches, apart from the ones playwright-core adds for its own control.
export function chromiumArgs({ serverCert } = {}) {
  const args = [
    '--headless=new',
    '--no-sandbox',
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--allow-loopback-in-peer-connection',
    '--disable-features=WebRtcHideLocalIpsWithMdns',
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
  ];
  if (serverCert) args.push(`--ignore-certificate-errors-spki-list=${spkiHash(serverCert)}`);
  return args;
}

// Launches Chromium with a fresh user-data folder (removed again by close()).
//   serverCert: PEM text or a path to it: the gateway's certificate (server.pem), trusted by its key
//   executablePath: defaults to CHROMIUM; timeoutMs: for launching
// Returns {context, userDataDir, newPage(), close()}.
export async function launchBrowser({ serverCert, executablePath = CHROMIUM, timeoutMs = 30000, extraArgs = [] } = {}) {
  const pem = typeof serverCert === 'string' && !serverCert.includes('-----BEGIN') ? fs.readFileSync(serverCert, 'utf8') : serverCert;
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qva-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath,
      headless: false, // --headless=new is among the args
      args: [...chromiumArgs({ serverCert: pem }), ...extraArgs],
      timeout: timeoutMs,
      viewport: { width: 1024, height: 768 },
    });
  } catch (err) {
    fs.rmSync(userDataDir, { recursive: true, force: true });
    throw err;
  }
  context.setDefaultTimeout(DEFAULT_TIMEOUT_MS);
  let closed = false;
  return {
    context,
    userDataDir,
    newPage: () => context.newPage(),
    async close() {
      if (closed) return;
      closed = true;
      try {
        await withTimeout(context.close(), 10000, 'closing Chromium');
      } finally {
        fs.rmSync(userDataDir, { recursive: true, force: true });
      }
    },
  };
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms} ms`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

// The viewer page's address. The token goes in the fragment, which never reaches the server.
export function viewerUrl(baseUrl, { token, practice, computer, tiles, autoTiles, wait, localCandidates = true } = {}) {
  const q = new URLSearchParams();
  if (practice !== undefined) q.set('practice', practice);
  if (computer) q.set('computer', computer);
  if (tiles) q.set('tiles', '1');
  if (autoTiles !== undefined) q.set('autoTiles', autoTiles ? '1' : '0');
  if (wait !== undefined) q.set('wait', wait ? '1' : '0');
  if (localCandidates) q.set('localCandidates', '1');
  const h = new URLSearchParams();
  if (token !== undefined) h.set('token', token);
  return `${baseUrl.replace(/\/+$/, '')}/viewer/?${q}#${h}`;
}

// A page's errors and console lines, for test failure messages and checks.
function watchPage(page) {
  const problems = { pageErrors: [], console: [] };
  page.on('pageerror', (err) => problems.pageErrors.push(err.message));
  page.on('console', (m) => problems.console.push(`${m.type()}: ${m.text()}`));
  return problems;
}

// Opens the viewer page. `target` is {baseUrl} ('https://localhost:PORT') or a gateway object with
// `url`; options as for viewerUrl, plus viewport ({width, height}).
// Returns {page, url, problems, state(), waitFor(fn, arg, timeoutMs), close()}.
export async function openViewer(browser, target, opts = {}) {
  const baseUrl = target.baseUrl ?? target.url;
  const page = await browser.newPage();
  if (opts.viewport) await page.setViewportSize(opts.viewport);
  const problems = watchPage(page);
  const url = viewerUrl(baseUrl, opts);
  await page.goto(url, { timeout: opts.timeoutMs ?? DEFAULT_TIMEOUT_MS });
  await page.waitForFunction(() => window.viewerState !== undefined, null, { timeout: opts.timeoutMs ?? DEFAULT_TIMEOUT_MS });
  return {
    page,
    url,
    problems,
    // A copy of window.viewerState.
    state: () => page.evaluate(() => window.viewerState),
    // Waits until fn(window.viewerState, arg) is true in the page; returns the state then.
    async waitFor(fn, arg, timeoutMs = DEFAULT_TIMEOUT_MS) {
      const source = typeof fn === 'function' ? fn.toString() : String(fn);
      try {
        await page.waitForFunction(`(${source})(window.viewerState, ${JSON.stringify(arg ?? null)})`, null,
          { timeout: timeoutMs, polling: 50 });
      } catch (err) {
        const st = await page.evaluate(() => window.viewerState).catch(() => null);
        err.message += `\nwaiting for ${source}\nviewer state: ${JSON.stringify(st && { ...st, log: st.log.slice(-20) })}`
          + `\npage errors: ${JSON.stringify(problems.pageErrors)}`;
        throw err;
      }
      return page.evaluate(() => window.viewerState);
    },
    close: () => page.close(),
  };
}
