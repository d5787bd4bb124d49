// The viewer page: signs in at the gateway, joins an office computer, answers its offer, shows its
// screen and sends mouse and keyboard input. Options come from the URL (see lib/messages.js).
import {
  PressedInput, domButton, pointerFraction, wheelMessage,
} from './lib/input-protocol.js';
import {
  capsRequest, consentText, displayChoices, displayRequest, joinMessage, keyframeRequest,
  parseControl, readDisplays, readOptions, readPayload, readSasResult, sasRequest, sasText,
} from './lib/messages.js';
import { ClipAssembler, clipMessages, readClipError } from './lib/clipboard-protocol.js';
import { FilesPanel } from './lib/files-panel.js';
import { Reconnect, SlowFrameWatch } from './lib/link-watch.js';
import { PeerSession } from './lib/peer.js';
import { ScreenView } from './lib/screen-view.js';

const VIEWER_PATH = '/signal/viewer';
// After the office's connection comes back, wait this long for an offer before joining again
// (a restarted office program has no session for us).
const REJOIN_AFTER_MS = 4000;
const KEEP = { control: 500, log: 200, candidates: 50, errors: 50, clips: 5, tilesDrawn: 500 };

const $ = (id) => document.getElementById(id);
const ui = {
  status: $('status'), hostName: $('host-name'), notice: $('notice'), form: $('connect-form'),
  token: $('token'), practice: $('practice'), computer: $('computer'), formTiles: $('form-tiles'),
  displays: $('displays'), tiles: $('tiles'), keyframe: $('keyframe'), sas: $('sas'),
  disconnect: $('disconnect'), reconnect: $('reconnect'), canvas: $('screen'), log: $('log'),
  clipStatus: $('clip-status'), clipReceived: $('clip-received'), clipOutgoing: $('clip-outgoing'),
  clipCopy: $('clip-copy'), clipSend: $('clip-send'),
};

const options = readOptions(location.search, location.hash);

// The relay the gateway handed out with "joined": kept out of `state`, whose copies tests read, since it
// carries the relay credentials.
let iceServers = [];
const slowFrames = new SlowFrameWatch();
const reconnect = new Reconnect();
let slowTimer = null;

// Everything tests and people may want to know; window.viewerState hands out copies.
const state = {
  connection: 'idle',
  signaling: 'closed',
  peer: 'none',
  consent: null,
  welcome: null,
  practiceId: null,
  peerId: null,
  computerId: null,
  hostname: null,
  offers: 0,
  channels: [],
  displays: null,
  currentDisplay: null,
  tileMode: { requested: options.tiles, sent: false, confirmed: false, automatic: false },
  reconnects: 0, // joins the page made by itself after a connection failed
  sas: { pending: false, results: [] }, // Ctrl+Alt+Del: waiting for the office, and its answers
  // Clipboard: the office shares it (clip-ready), the texts it sent, the texts sent to it, its errors.
  clipboard: { ready: false, received: [], sent: [], errors: [] },
  frames: 0,
  tiles: 0,
  lastFrame: null,
  lastTile: null,
  control: [],
  controlSent: [],
  inputSent: 0,
  localCandidates: [],
  errors: [],
  log: [],
};

function push(list, item, max) {
  list.push(item);
  if (list.length > max) list.splice(0, list.length - max);
}

let ws = null;
let session = null;
let screenView = null;
let filesPanel = null;
let localMedia = null; // a promise of the held stream, once asked for
let rejoinTimer = null;
let joinArgs = null;
const pressed = new PressedInput();
let signalChain = Promise.resolve();
let clipIn = new ClipAssembler();
let clipId = 0;
// The most recent tiles drawn, {at: performance.now(), x, y, w, h}, for latency measurements.
const tilesDrawn = [];

function log(text) {
  const line = `${new Date().toISOString().slice(11, 23)} ${text}`;
  push(state.log, line, KEEP.log);
  const li = document.createElement('li');
  li.textContent = line;
  ui.log.append(li);
  while (ui.log.childElementCount > KEEP.log) ui.log.firstElementChild.remove();
}

function notice(text) {
  ui.notice.textContent = text;
}

function setConnection(c, text) {
  state.connection = c;
  ui.status.textContent = c;
  ui.status.dataset.state = c;
  if (text !== undefined) notice(text);
}

function refreshButtons() {
  const control = session?.channel('control');
  ui.keyframe.disabled = !control;
  ui.sas.disabled = !control || state.sas.pending; // one request at a time: the office relays one
  ui.disconnect.disabled = !ws && !session;
  ui.reconnect.hidden = !(ws && state.connection === 'failed' && state.peer === 'failed');
  ui.tiles.checked = state.tileMode.requested;
  ui.tiles.disabled = state.tileMode.requested; // tile mode, once on, stays on for the session
  ui.clipSend.disabled = !session?.channel('input') || !state.clipboard.ready;
  ui.clipCopy.disabled = state.clipboard.received.length === 0;
  ui.clipStatus.textContent = state.clipboard.ready
    ? 'Text copied on either computer appears here; text sent from here can be pasted there.'
    : 'The office computer does not share its clipboard.';
}

// ---- sending ----

function sendGateway(msg) {
  if (ws && ws.readyState === WebSocket.OPEN) {
    ws.send(JSON.stringify(msg));
    return true;
  }
  return false;
}

function sendSignal(payload) {
  if (!sendGateway({ type: 'signal', payload })) log(`signal ${payload.kind} not sent: gateway not connected`);
}

function sendControl(msg) {
  const ch = session?.channel('control');
  if (!ch) return false;
  ch.send(JSON.stringify(msg));
  push(state.controlSent, msg, KEEP.control);
  return true;
}

function sendInput(msgs) {
  const ch = session?.channel('input');
  if (!ch) return;
  for (const m of msgs) {
    ch.send(JSON.stringify(m));
    state.inputSent += 1;
  }
}

// Releases every key and button held, while the input channel can still carry it.
function releaseAll(why) {
  const msgs = pressed.releaseAll();
  if (msgs.length) {
    sendInput(msgs);
    log(`released ${msgs.length} key(s)/button(s): ${why}`);
  }
}

// ---- the gateway ----

async function connect() {
  await disconnect(false);
  if (!options.token || !options.practice) {
    showForm(true);
    return;
  }
  showForm(false);
  if (options.localCandidates) getLocalMedia().catch(() => {}); // the offer waits for it and reports a failure
  joinArgs = { practice: options.practice, computer: options.computer, wait: options.wait };
  state.practiceId = options.practice;
  const url = `${location.protocol === 'http:' ? 'ws' : 'wss'}://${location.host}${VIEWER_PATH}`;
  setConnection('connecting', 'Connecting to the gateway…');
  state.signaling = 'connecting';
  const sock = new WebSocket(url);
  ws = sock;
  sock.onopen = () => {
    state.signaling = 'open';
    sock.send(JSON.stringify({ type: 'viewer-hello', token: options.token }));
  };
  sock.onmessage = (e) => {
    if (sock !== ws) return;
    let msg;
    try {
      msg = JSON.parse(e.data);
    } catch {
      log('gateway sent something that is not JSON');
      return;
    }
    if (msg && typeof msg === 'object' && typeof msg.type === 'string') onGateway(msg);
  };
  sock.onclose = (e) => {
    if (sock !== ws) return;
    ws = null;
    state.signaling = 'closed';
    log(`gateway connection closed (${e.code}${e.reason ? `: ${e.reason}` : ''})`);
    if (!session || state.peer !== 'connected') {
      setConnection(e.code === 4401 ? 'error' : 'closed', e.code === 4401 ? 'The gateway refused the viewer token.' : 'The gateway connection closed.');
    }
    refreshButtons();
  };
  refreshButtons();
}

function join() {
  clearTimeout(rejoinTimer);
  sendGateway(joinMessage(joinArgs));
}

function onGateway(msg) {
  switch (msg.type) {
    case 'welcome':
      state.welcome = { staff: msg.staff, viewer: msg.viewer, who: msg.who };
      state.signaling = 'signed-in';
      setConnection('signed-in', `Signed in${msg.who ? ` as ${msg.who}` : ''}; joining ${joinArgs.practice}…`);
      join();
      break;
    case 'waiting':
      setConnection('waiting', 'Waiting for the office computer to come online…');
      break;
    case 'joined':
      state.peerId = msg.peerId;
      state.computerId = msg.computerId ?? null;
      state.hostname = msg.hostname ?? null;
      iceServers = Array.isArray(msg.iceServers) ? msg.iceServers : [];
      ui.hostName.textContent = msg.hostname ?? '';
      setConnection('joined', `Joined ${msg.hostname ?? msg.computerId ?? 'the office computer'}; waiting for it to start the session…`);
      log(`joined as ${msg.peerId}`);
      break;
    case 'signal':
      onSignal(msg.payload);
      break;
    case 'host-offline':
      log('the office computer went offline');
      if (state.peer !== 'connected') setConnection('host-offline', 'The office computer is offline; waiting for it to return…');
      break;
    case 'host-online': {
      log('the office computer is back online');
      const offersBefore = state.offers;
      clearTimeout(rejoinTimer);
      rejoinTimer = setTimeout(() => {
        if (state.offers === offersBefore && state.peer !== 'connected') {
          log('no offer since the office came back; joining again');
          join();
        }
      }, REJOIN_AFTER_MS);
      break;
    }
    case 'left':
      setConnection('closed', 'Left the session.');
      break;
    case 'error':
      push(state.errors, { code: msg.code ?? null, error: msg.error ?? '' }, KEEP.errors);
      log(`gateway error ${msg.code}: ${msg.error}`);
      if (msg.code === 'offline' && !state.peerId) setConnection('offline', 'No office computer of that practice is online.');
      else if (msg.code === 'unauthorized') setConnection('error', 'The gateway refused the viewer token.');
      else notice(`Gateway: ${msg.error ?? msg.code}`);
      break;
    default:
      break;
  }
}

// Signal payloads are handled one at a time, in order: a candidate must wait for its offer.
function onSignal(raw) {
  const p = readPayload(raw);
  if (p.kind === 'consent') {
    state.consent = p.state;
    log(`consent: ${p.state}`);
    setConnection(p.state === 'asking' ? 'asking' : p.state, consentText(p.state));
    return;
  }
  if (p.kind === 'ignored') return;
  signalChain = signalChain.then(() => (p.kind === 'offer' ? acceptOffer(p.sdp) : session?.addCandidate(p.candidate)))
    .catch((err) => {
      log(`session: ${err.message}`);
      setConnection('failed', `Could not answer the office: ${err.message}`);
    });
}

// ---- the session ----

// Asked for when the viewer connects, so that a join does not wait for it; a refusal is asked again.
function getLocalMedia() {
  localMedia ??= navigator.mediaDevices.getUserMedia({ audio: true }).then(
    (stream) => {
      log('microphone permission held for local candidates');
      return stream;
    },
    (err) => {
      localMedia = null;
      throw err;
    },
  );
  return localMedia;
}

// Resolves once the channel has handed over all it buffered, or after `ms`.
async function drained(ch, ms) {
  const end = Date.now() + ms;
  while (ch && ch.readyState === 'open' && ch.bufferedAmount > 0 && Date.now() < end) {
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Ends the session. With `flush`, releases reach the office before the connection closes: the input
// channel is drained and closed (its queued messages go first) before the peer connection.
async function endSession({ flush = false } = {}) {
  const s = session;
  if (!s) return;
  releaseAll('session closed');
  session = null;
  state.peer = 'closed';
  refreshButtons();
  const input = s.channels.get('input');
  if (flush && input && input.readyState === 'open') {
    await drained(input, 1000);
    const closed = new Promise((r) => { input.addEventListener('close', r, { once: true }); setTimeout(r, 1000); });
    input.close();
    await closed;
  }
  s.close();
}

async function acceptOffer(sdp) {
  state.offers += 1;
  clearTimeout(rejoinTimer);
  await endSession();
  state.channels = [];
  state.displays = null;
  state.currentDisplay = null;
  state.tileMode = { requested: state.tileMode.requested, sent: false, confirmed: false, automatic: state.tileMode.automatic };
  slowFrames.reset();
  state.sas.pending = false; // a request of the last session gets no answer in this one
  state.clipboard.ready = false; // until this session's office says so
  clipIn = new ClipAssembler();
  renderDisplays();
  screenView.reset();
  setConnection('negotiating', 'Starting the session…');
  if (options.localCandidates) await getLocalMedia();
  const s = new PeerSession({
    sendSignal: (payload) => { if (session === s) sendSignal(payload); },
    onLocalCandidate: (payload) => push(state.localCandidates, payload.candidate.candidate, KEEP.candidates),
    onChannel: (ch, info) => { if (session === s) onChannel(ch, info); },
    onChannelState: (label, st, ch) => { if (session === s) onChannelState(label, st, ch); },
    onConnectionState: (st) => { if (session === s) onPeerState(st); },
    log,
  }, iceServers, options.relay);
  session = s;
  state.peer = 'new';
  await s.acceptOffer(sdp);
  log('answered the office\'s offer');
}

function onPeerState(st) {
  state.peer = st;
  log(`connection ${st}`);
  if (st === 'connected') {
    reconnect.connected();
    setConnection('connected', `Connected${state.hostname ? ` to ${state.hostname}` : ''}.`);
  } else if (st === 'disconnected') setConnection('disconnected', 'The connection is interrupted…');
  else if (st === 'failed' || st === 'closed') {
    pressed.releaseAll(); // nothing can carry them any more
    if (st === 'failed' && ws && reconnect.failed() === 'auto') {
      state.reconnects += 1;
      setConnection('failed', 'The connection failed; connecting again…');
      log('connection failed; joining again');
      join();
    } else {
      setConnection(st, st === 'failed' ? 'The connection failed. Press Reconnect to try again.' : 'The session closed.');
    }
  }
  refreshButtons();
}

function onChannel(ch, info) {
  state.channels.push({ ...info, state: 'connecting' });
  log(`channel ${info.label} (${info.ordered ? 'ordered' : 'unordered'})`);
  if (ch.label === 'control') ch.addEventListener('message', (e) => onControl(e.data));
  else if (ch.label === 'screen') ch.addEventListener('message', (e) => screenView.push(e.data));
  else if (ch.label === 'files') filesPanel.attach(ch);
  if (ch.readyState === 'open') onChannelState(ch.label, 'open', ch);
}

function onChannelState(label, st, ch) {
  const entry = state.channels.find((c) => c.label === label);
  if (entry) {
    if (entry.state === st) return; // already handled
    entry.state = st;
    entry[`${st}At`] = Date.now(); // for latency measurements
  }
  if (label === 'control' && st === 'open') {
    if (state.tileMode.requested) requestTiles();
  }
  if (label === 'screen') {
    // A stalled link draws no frame to judge it by: look once a second as well.
    clearInterval(slowTimer);
    if (st === 'open') slowTimer = setInterval(() => { if (slowFrames.check(performance.now())) slowLink(); }, 1000);
  }
  if (label === 'input' && st === 'closed') pressed.releaseAll();
  if (st === 'closed' && ch) log(`channel ${label} closed`);
  refreshButtons();
}

function onControl(text) {
  const msg = parseControl(text);
  if (!msg) return;
  push(state.control, msg, KEEP.control);
  switch (msg.t) {
    case 'displays': {
      const info = readDisplays(msg);
      state.displays = msg;
      state.currentDisplay = info.current;
      renderDisplays();
      break;
    }
    case 'caps-ok':
      state.tileMode.confirmed = msg.tiles === true;
      log('tile mode on');
      break;
    case 'sas-result': {
      const result = readSasResult(msg);
      if (!result) break;
      state.sas.pending = false;
      push(state.sas.results, result, KEEP.control);
      notice(sasText(result));
      log(result.ok ? 'Ctrl+Alt+Del pressed' : `Ctrl+Alt+Del failed: ${result.message}`);
      refreshButtons();
      break;
    }
    case 'clip-ready':
      state.clipboard.ready = true;
      log('the office shares its clipboard');
      refreshButtons();
      break;
    case 'clip': {
      const text = clipIn.add(msg);
      if (text === null) break;
      push(state.clipboard.received, text, KEEP.clips);
      ui.clipReceived.value = text;
      log(`clipboard text from the office (${text.length} characters)`);
      refreshButtons();
      break;
    }
    case 'clip-error': {
      const message = readClipError(msg);
      push(state.clipboard.errors, message, KEEP.errors);
      notice(`The office computer could not take the text${message ? `: ${message}` : '.'}`);
      log(`clipboard: the office could not paste: ${message}`);
      break;
    }
    default:
      break;
  }
}

// Sends a text to the office clipboard on `input`, in chunks. Returns an error text, or '' when sent.
function sendClipboard(text) {
  const ch = session?.channel('input');
  if (!ch || !state.clipboard.ready) return 'the office computer does not share its clipboard';
  clipId = (clipId % 0xffffffff) + 1;
  const { messages, error } = clipMessages(clipId, text);
  if (error) return error;
  try {
    for (const m of messages) ch.send(JSON.stringify(m));
  } catch (err) {
    return `sending failed: ${err.message}`;
  }
  push(state.clipboard.sent, text, KEEP.clips);
  log(`clipboard text sent to the office (${text.length} characters, ${messages.length} chunk(s))`);
  return '';
}

function sendClipboardBox() {
  const error = sendClipboard(ui.clipOutgoing.value);
  notice(error ? `Clipboard text not sent: ${error}.` : 'Clipboard text sent to the office computer.');
}

function renderDisplays() {
  const choices = displayChoices(state.displays ? { ...readDisplays(state.displays), current: state.currentDisplay } : null);
  ui.displays.replaceChildren(...choices.map((c) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = c.label;
    b.dataset.index = String(c.index);
    b.setAttribute('aria-pressed', String(c.current));
    b.addEventListener('click', () => switchDisplay(c.index));
    return b;
  }));
}

function switchDisplay(index) {
  if (!sendControl(displayRequest(index))) return;
  state.currentDisplay = index;
  renderDisplays();
  log(`asked for display ${index + 1}`);
}

// Whole frames come slower than the link watch allows: tiles keep the picture current with less.
function slowLink() {
  if (state.tileMode.requested || !options.autoTiles) return;
  state.tileMode.automatic = true;
  log('frames arrive slowly; asking for tiles');
  notice('Frames are arriving slowly over this connection, so only the changes on the screen are sent now.');
  requestTiles();
}

function requestTiles() {
  state.tileMode.requested = true;
  if (!state.tileMode.sent && sendControl(capsRequest(true))) {
    state.tileMode.sent = true;
    log('asked for tiles');
  }
  refreshButtons();
}

async function disconnect(user = true) {
  clearTimeout(rejoinTimer);
  const sock = ws;
  ws = null;
  await endSession({ flush: user });
  if (sock) {
    if (sock.readyState === WebSocket.OPEN) sock.send(JSON.stringify({ type: 'leave' }));
    sock.close(1000, 'viewer left');
  }
  state.signaling = 'closed';
  state.peerId = null;
  if (user) setConnection('closed', 'Disconnected.');
  refreshButtons();
}

// ---- input from this page ----

function fractionAt(e) {
  return pointerFraction(ui.canvas.getBoundingClientRect(), e.clientX, e.clientY);
}

ui.canvas.addEventListener('mousemove', (e) => {
  const f = fractionAt(e);
  if (f) sendInput(pressed.move(f.x, f.y));
});
// While a button is held, moves and the release outside the canvas still count (clamped to the edge).
window.addEventListener('mousemove', (e) => {
  if (e.target === ui.canvas || pressed.buttons.size === 0) return;
  const f = fractionAt(e);
  if (f) sendInput(pressed.move(f.x, f.y));
});
ui.canvas.addEventListener('mousedown', (e) => {
  ui.canvas.focus({ preventScroll: true });
  const b = domButton(e.button);
  const f = fractionAt(e);
  if (b === null || !f || !session?.channel('input')) return;
  e.preventDefault();
  sendInput(pressed.buttonDown(b, f.x, f.y));
});
window.addEventListener('mouseup', (e) => {
  const b = domButton(e.button);
  const f = fractionAt(e);
  if (b === null || !f) return;
  sendInput(pressed.buttonUp(b, f.x, f.y));
});
ui.canvas.addEventListener('contextmenu', (e) => e.preventDefault());
ui.canvas.addEventListener('wheel', (e) => {
  e.preventDefault();
  const m = wheelMessage(e.deltaY, e.deltaMode);
  if (m) sendInput([m]);
}, { passive: false });
ui.canvas.addEventListener('keydown', (e) => {
  if (!session?.channel('input')) return;
  e.preventDefault();
  sendInput(pressed.keyDown(e.code));
});
ui.canvas.addEventListener('keyup', (e) => {
  e.preventDefault();
  sendInput(pressed.keyUp(e.code));
});
ui.canvas.addEventListener('blur', () => releaseAll('the screen lost the keyboard focus'));
window.addEventListener('blur', () => releaseAll('the window lost focus'));
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') releaseAll('the page is hidden');
});
window.addEventListener('pagehide', () => {
  releaseAll('the page is closing');
  disconnect(false);
});

// ---- controls ----

ui.tiles.addEventListener('change', () => {
  if (ui.tiles.checked) requestTiles();
});
ui.keyframe.addEventListener('click', () => sendControl(keyframeRequest()));
ui.sas.addEventListener('click', () => {
  if (state.sas.pending || !sendControl(sasRequest())) return;
  state.sas.pending = true;
  notice('Ctrl+Alt+Del sent; waiting for the office computer…');
  refreshButtons();
});
ui.disconnect.addEventListener('click', () => disconnect(true));
ui.reconnect.addEventListener('click', () => {
  log('reconnecting');
  setConnection('joined', 'Connecting again…');
  join();
});
ui.clipSend.addEventListener('click', sendClipboardBox);
// Pasted text goes at once, once the box holds it.
ui.clipOutgoing.addEventListener('paste', () => setTimeout(() => {
  if (!ui.clipSend.disabled) sendClipboardBox();
}, 0));
ui.clipCopy.addEventListener('click', async () => {
  try {
    await navigator.clipboard.writeText(ui.clipReceived.value);
    notice('The office computer\'s text is on this computer\'s clipboard.');
  } catch (err) {
    ui.clipReceived.select();
    notice(`Copying needs the page's clipboard permission (${err.message}); the text is selected for Ctrl+C.`);
  }
});

function showForm(show) {
  ui.form.hidden = !show;
  if (show) {
    ui.token.value = options.token;
    ui.practice.value = options.practice;
    ui.computer.value = options.computer;
    ui.formTiles.checked = options.tiles;
  }
}

ui.form.addEventListener('submit', (e) => {
  e.preventDefault();
  options.token = ui.token.value.trim();
  options.practice = ui.practice.value.trim();
  options.computer = ui.computer.value.trim();
  options.tiles = ui.formTiles.checked;
  state.tileMode.requested = options.tiles;
  connect();
});

// ---- start ----

screenView = new ScreenView(ui.canvas, {
  onFrame: (f) => {
    state.frames += 1;
    state.lastFrame = f;
    if (slowFrames.frame(performance.now())) slowLink();
  },
  onTile: (t) => {
    state.tiles += 1;
    state.lastTile = t;
    push(tilesDrawn, { at: performance.now(), x: t.x, y: t.y, w: t.w, h: t.h }, KEEP.tilesDrawn);
  },
  onResize: (w, h) => log(`screen is ${w}×${h}`),
  onError: (text) => log(text),
});

filesPanel = new FilesPanel(document, {
  log,
  notice,
});

function snapshot() {
  return structuredClone({
    ...state,
    files: filesPanel.snapshot(),
    canvas: { width: ui.canvas.width, height: ui.canvas.height },
    screen: screenView.stats(),
    held: pressed.held(),
    remoteCandidates: session ? { ...session.remoteCandidates } : null,
  });
}

Object.defineProperty(window, 'viewerState', { get: snapshot, enumerable: true });
// For end-to-end tests: any control message, as if a button had sent it.
// Test hooks. The last three let a test play a hostile or vanishing viewer: raw input that the page
// does not track (so it never releases it), signals of its own, and channels the office side did
// not create. extraChannels resolves with how many of them were closed within timeoutMs.
// tilesDrawnSince(t) lists the tiles drawn at or after performance.now() time t, oldest first.
window.viewerTest = Object.freeze({
  sendControl,
  sendInputUntracked: (msgs) => sendInput(msgs),
  tilesDrawnSince: (t) => tilesDrawn.filter((d) => d.at >= t),
  sendSignal: (payload) => sendSignal(payload),
  sendClipboard,
  files: filesPanel.testHooks(),
  // Bytes received on the peer connection so far and the kinds of the candidate pair in use.
  async transportStats() {
    const pc = session?.pc;
    if (!pc) return null;
    const report = await pc.getStats();
    const byId = new Map([...report.values()].map((r) => [r.id, r]));
    const transport = [...report.values()].find((r) => r.type === 'transport');
    const pair = transport && byId.get(transport.selectedCandidatePairId);
    return {
      bytesReceived: transport?.bytesReceived ?? 0,
      bytesSent: transport?.bytesSent ?? 0,
      local: pair ? byId.get(pair.localCandidateId)?.candidateType ?? null : null,
      remote: pair ? byId.get(pair.remoteCandidateId)?.candidateType ?? null : null,
      rttMs: pair?.currentRoundTripTime !== undefined ? pair.currentRoundTripTime * 1000 : null,
    };
  },
  async extraChannels(count, timeoutMs) {
    const pc = session?.pc;
    if (!pc) return -1;
    const closed = [];
    for (let i = 0; i < count; i += 1) {
      const ch = pc.createDataChannel(`extra-${i}`);
      closed.push(new Promise((resolve) => {
        ch.addEventListener('close', () => resolve(1), { once: true });
        setTimeout(() => resolve(0), timeoutMs);
      }));
    }
    return (await Promise.all(closed)).reduce((a, b) => a + b, 0);
  },
});

refreshButtons();
if (options.autoconnect && options.token && options.practice) connect();
else showForm(true);
