// Control messages, signal payloads and the page's start options.
// Pure code: no DOM, so Node can import and test it.

// ---- control channel: JSON objects whose kind is `t` ----

export const displayRequest = (index) => ({ t: 'display', index });
export const capsRequest = (tiles) => ({ t: 'caps', tiles: Boolean(tiles) });
export const keyframeRequest = () => ({ t: 'keyframe' });
export const displaysRequest = () => ({ t: 'displays' });
export const sasRequest = () => ({ t: 'sas' });

// Reads a `sas-result` reply into {ok, message}, or null if it is not one. `message` is the office's
// error text when ok is false, and empty otherwise.
export function readSasResult(msg) {
  if (!msg || msg.t !== 'sas-result' || typeof msg.ok !== 'boolean') return null;
  return { ok: msg.ok, message: !msg.ok && typeof msg.message === 'string' ? msg.message : '' };
}

// The notice for a Ctrl+Alt+Del outcome.
export function sasText(result) {
  if (result.ok) return 'Ctrl+Alt+Del was pressed on the office computer.';
  return `Ctrl+Alt+Del failed${result.message ? `: ${result.message}` : '.'}`;
}

// Parses one message received on `control`. Returns an object with a string `t`, or null.
export function parseControl(text) {
  if (typeof text !== 'string') return null;
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    return null;
  }
  if (msg === null || typeof msg !== 'object' || Array.isArray(msg) || typeof msg.t !== 'string') return null;
  return msg;
}

const whole = (v) => Number.isInteger(v) && v >= 0;

// Reads a `displays` announcement into {count, current, displays: [{w, h}]}, or null if it is not
// one. Entries with bad sizes are kept as {w: 0, h: 0} so that indexes stay right.
export function readDisplays(msg) {
  if (!msg || msg.t !== 'displays') return null;
  const list = Array.isArray(msg.displays) ? msg.displays : [];
  const displays = list.map((d) => (d && whole(d.w) && whole(d.h) ? { w: d.w, h: d.h } : { w: 0, h: 0 }));
  const count = whole(msg.count) ? msg.count : displays.length;
  const current = whole(msg.current) ? msg.current : 0;
  return { count, current, displays };
}

// Labels for the display buttons: one per display the office announced; at least `count`.
export function displayChoices(info) {
  if (!info) return [];
  const n = Math.max(info.count, info.displays.length);
  const out = [];
  for (let i = 0; i < n; i += 1) {
    const d = info.displays[i];
    const size = d && d.w > 0 && d.h > 0 ? ` (${d.w}×${d.h})` : '';
    out.push({ index: i, label: `Display ${i + 1}${size}`, current: i === info.current });
  }
  return out;
}

// ---- signal payloads ----

export const answerPayload = (sdp) => ({ kind: 'answer', sdp });

// An RTCIceCandidate (or its init dictionary) → a candidate payload, or null for the end-of-
// candidates notice, which is never sent.
export function candidatePayload(c) {
  if (!c || typeof c.candidate !== 'string' || c.candidate === '') return null;
  return {
    kind: 'candidate',
    candidate: {
      candidate: c.candidate,
      sdpMid: typeof c.sdpMid === 'string' ? c.sdpMid : null,
      sdpMLineIndex: Number.isInteger(c.sdpMLineIndex) ? c.sdpMLineIndex : null,
      usernameFragment: typeof c.usernameFragment === 'string' ? c.usernameFragment : null,
    },
  };
}

// Sorts a payload from the office: {kind: 'offer', sdp} | {kind: 'candidate', candidate} |
// {kind: 'consent', state} | {kind: 'ignored'}.
export function readPayload(p) {
  if (p === null || typeof p !== 'object' || Array.isArray(p)) return { kind: 'ignored' };
  if (p.kind === 'offer' && typeof p.sdp === 'string') return { kind: 'offer', sdp: p.sdp };
  if (p.kind === 'candidate') {
    const c = p.candidate;
    if (c === null || typeof c !== 'object' || typeof c.candidate !== 'string') return { kind: 'ignored' };
    const init = { candidate: c.candidate };
    if (typeof c.sdpMid === 'string') init.sdpMid = c.sdpMid;
    if (Number.isInteger(c.sdpMLineIndex)) init.sdpMLineIndex = c.sdpMLineIndex;
    if (typeof c.usernameFragment === 'string') init.usernameFragment = c.usernameFragment;
    if (init.sdpMid === undefined && init.sdpMLineIndex === undefined) init.sdpMLineIndex = 0;
    return { kind: 'candidate', candidate: init };
  }
  if (p.kind === 'consent' && typeof p.state === 'string') return { kind: 'consent', state: p.state };
  return { kind: 'ignored' };
}

export const CONSENT_TEXT = Object.freeze({
  asking: 'The office is being asked to let you in…',
  denied: 'The office refused the connection.',
  timeout: 'Nobody at the office answered; the request was refused.',
});

export function consentText(state) {
  return CONSENT_TEXT[state] ?? `Consent: ${state}`;
}

// ---- start options ----

const TRUE = new Set(['1', 'true', 'yes', 'on']);
const FALSE = new Set(['0', 'false', 'no', 'off']);
function flag(v, fallback) {
  if (v === null || v === undefined) return fallback;
  const s = v.toLowerCase();
  if (TRUE.has(s) || s === '') return true;
  if (FALSE.has(s)) return false;
  return fallback;
}

// Options from the page's query string and fragment (the fragment wins; it never reaches a server,
// so the token belongs there): token, practice, computer, wait, tiles, autoTiles (tile mode by itself on
// a link too slow for frames), relay (only relayed candidates: the session goes through the gateway's
// relay), localCandidates, autoconnect.
export function readOptions(search = '', hash = '') {
  const q = new URLSearchParams(search.startsWith('?') ? search.slice(1) : search);
  const h = new URLSearchParams(hash.startsWith('#') ? hash.slice(1) : hash);
  const get = (k) => (h.has(k) ? h.get(k) : q.has(k) ? q.get(k) : null);
  const text = (k) => (get(k) ?? '').trim();
  return {
    token: text('token'),
    practice: text('practice'),
    computer: text('computer'),
    wait: flag(get('wait'), true),
    tiles: flag(get('tiles'), false),
    autoTiles: flag(get('autoTiles'), true),
    relay: flag(get('relay'), false),
    localCandidates: flag(get('localCandidates'), false),
    autoconnect: flag(get('autoconnect'), true),
  };
}

// The join message for the gateway.
export function joinMessage({ practice, computer, wait }) {
  const msg = { type: 'join', practiceId: practice };
  if (computer) msg.computerId = computer;
  if (wait) msg.wait = true;
  return msg;
}
