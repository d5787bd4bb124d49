// Drives office-peer.html: a browser page that plays the office computer's WebRTC side, while the
// test plays its signaling side with a fake host connection (clients.js connectHost).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { DEFAULT_TIMEOUT_MS } from './browser.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
// Served to the fixture page only, by request interception; the gateway never sees this path.
export const OFFICE_PEER_PATH = '/__test__/office-peer.html';

export class OfficePeer {
  constructor(page, host) {
    this.page = page;
    this.host = host;
    this.peerId = null;
    this.fromViewer = []; // signal payloads the viewer sent, in order
    this.hostMessages = []; // everything else the fake host received
    this.pumpErrors = [];
    this.stopped = false;
    this.pump = null;
  }

  // Starts the session for `peerId`: the offer goes out, and signals are relayed both ways.
  async start(peerId, { onControlOpen = [], localCandidates = true } = {}) {
    this.peerId = peerId;
    this.pump = this.relay();
    await this.page.evaluate((o) => window.office.start(o), { onControlOpen, localCandidates });
  }

  async relay() {
    while (!this.stopped) {
      let msg;
      try {
        msg = await this.host.next(250);
      } catch (err) {
        if (this.host.closeInfo) return;
        if (/no message within/.test(err.message)) continue;
        this.pumpErrors.push(err.message);
        return;
      }
      if (msg.type === 'signal' && msg.from === this.peerId) {
        this.fromViewer.push(msg.payload);
        try {
          await this.page.evaluate((p) => window.office.handle(p), msg.payload);
        } catch (err) {
          if (!this.stopped) this.pumpErrors.push(err.message);
        }
      } else {
        this.hostMessages.push(msg);
      }
    }
  }

  // What the office page saw: {received: {input, control, screen, files}, opened, connection, candidates, errors}.
  state() {
    return this.page.evaluate(() => {
      const o = window.office;
      return { received: o.received, opened: o.opened, connection: o.connection, candidates: o.candidates, errors: o.errors };
    });
  }

  // Waits until fn(officeState, arg) is true (checked in the page); returns the state then.
  async waitFor(fn, arg, timeoutMs = DEFAULT_TIMEOUT_MS) {
    const expr = `((s) => (${fn.toString()})({ received: s.received, opened: s.opened, connection: s.connection,`
      + ` candidates: s.candidates, errors: s.errors }, ${JSON.stringify(arg ?? null)}))(window.office)`;
    try {
      await this.page.waitForFunction(expr, null, { timeout: timeoutMs, polling: 50 });
    } catch (err) {
      const st = await this.state().catch(() => null);
      err.message += `\nwaiting for ${fn}\noffice state: ${JSON.stringify(st)}\nrelay errors: ${JSON.stringify(this.pumpErrors)}`;
      throw err;
    }
    return this.state();
  }

  // Messages the viewer sent on `input` or `control`, parsed.
  async received(label) {
    return (await this.state()).received[label].map((m) => (typeof m === 'string' ? JSON.parse(m) : m));
  }

  sendControl(value) {
    return this.page.evaluate((t) => window.office.sendText('control', t), typeof value === 'string' ? value : JSON.stringify(value));
  }

  // Sends Buffers / Uint8Arrays as binary messages on `screen`, in order.
  sendScreen(messages) {
    return this.page.evaluate((list) => window.office.sendBinary('screen', list), messages.map((m) => Buffer.from(m).toString('base64')));
  }

  // A JPEG made by the browser: w×h of `fill`, with noise in the rectangle `noise`.
  async makeJpeg(w, h, fill, noise = null) {
    return Buffer.from(await this.page.evaluate((a) => window.office.makeJpeg(...a), [w, h, fill, noise]), 'base64');
  }

  async stop() {
    this.stopped = true;
    await this.pump;
  }
}

// Opens the fixture page at the gateway's origin (so that it is a secure context like the viewer)
// for `host`, a fake host connection.
export async function openOfficePeer(browser, gatewayUrl, host) {
  const page = await browser.newPage();
  const url = `${gatewayUrl.replace(/\/+$/, '')}${OFFICE_PEER_PATH}`;
  const body = fs.readFileSync(path.join(HERE, 'office-peer.html'), 'utf8');
  await page.route(url, (route) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body }));
  const peer = new OfficePeer(page, host);
  await page.exposeFunction('officeSignal', (payload) => {
    if (peer.peerId) peer.host.send({ type: 'signal', to: peer.peerId, payload });
  });
  await page.goto(url);
  await page.waitForFunction(() => window.office !== undefined, null, { timeout: DEFAULT_TIMEOUT_MS });
  return peer;
}
