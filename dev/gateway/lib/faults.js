// Switchable faults. Each one may carry `times`: it then applies to that many
// requests (or connections) and switches itself off.
import { isObject } from './util.js';

const MAX_DELAY_MS = 10 * 60 * 1000;
const HELLO_ACTIONS = new Set(['none', 'close', 'terminate', 'garbage', 'messages']);
const REDIRECT_STATUSES = new Set([301, 302, 303, 307, 308]);

function fail(message) {
  throw new TypeError(message);
}

function checkTimes(settings) {
  if (settings.times !== undefined && !(Number.isInteger(settings.times) && settings.times > 0)) fail('times must be a positive whole number');
}

function checkDelay(settings) {
  if (settings.delayMs !== undefined && !(Number.isFinite(settings.delayMs) && settings.delayMs >= 0 && settings.delayMs <= MAX_DELAY_MS)) {
    fail(`delayMs must be a number from 0 to ${MAX_DELAY_MS}`);
  }
}

function checkStatus(settings) {
  if (settings.status !== undefined && !(Number.isInteger(settings.status) && settings.status >= 200 && settings.status <= 599)) {
    fail('status must be a whole number from 200 to 599');
  }
}

function checkBody(settings) {
  if (settings.body !== undefined && typeof settings.body !== 'string' && !isObject(settings.body) && !Array.isArray(settings.body)) {
    fail('body must be a string (sent as is) or a JSON value');
  }
  if (settings.contentType !== undefined && typeof settings.contentType !== 'string') fail('contentType must be a string');
}

function checkFlag(settings, name) {
  if (settings[name] !== undefined && typeof settings[name] !== 'boolean') fail(`${name} must be true or false`);
}

// { status, body, contentType, delayMs, hang, redirect, times }: wait delayMs, then
// never answer (hang), or redirect (status 307 unless another redirect status is given) to the
// same path on the plain-HTTP trap, or answer status with body, or else answer normally.
function httpFault(settings) {
  if (!isObject(settings)) fail('an HTTP fault must be an object');
  checkStatus(settings); checkDelay(settings); checkTimes(settings); checkBody(settings);
  checkFlag(settings, 'hang'); checkFlag(settings, 'redirect');
  if (settings.redirect) {
    if (settings.hang) fail('redirect and hang exclude each other');
    if (settings.status !== undefined && !REDIRECT_STATUSES.has(settings.status)) {
      fail(`a redirect's status must be one of ${[...REDIRECT_STATUSES].join(', ')}`);
    }
    return { ...settings, status: settings.status ?? 307 };
  }
  if (settings.status === undefined && !settings.hang && settings.delayMs === undefined) fail('an HTTP fault needs status, hang, redirect or delayMs');
  return { ...settings };
}

// Same fields for the /signal upgrade (no redirect), and { stall: true }: accept the upgrade, then
// never read from the connection. {} alone refuses it with 503.
function upgradeFault(settings) {
  if (!isObject(settings)) fail('an upgrade fault must be an object');
  if (settings.redirect !== undefined) fail('an upgrade fault cannot redirect');
  checkFlag(settings, 'stall');
  if (settings.stall) {
    if (settings.hang || settings.status !== undefined) fail('stall excludes hang and status');
    checkDelay(settings); checkTimes(settings);
    return { ...settings };
  }
  const plain = settings.status === undefined && !settings.hang && settings.delayMs === undefined;
  return httpFault(plain ? { ...settings, status: 503 } : settings);
}

// { action, messages, noReady, closeCode, times } applied right after a good hello.
function helloFault(settings) {
  if (!isObject(settings)) fail('an after-hello fault must be an object');
  const action = settings.action ?? 'none';
  if (!HELLO_ACTIONS.has(action)) fail(`action must be one of ${[...HELLO_ACTIONS].join(', ')}`);
  if (action === 'messages' && !(Array.isArray(settings.messages) && settings.messages.length > 0)) fail('action "messages" needs a non-empty messages list');
  if (settings.noReady !== undefined && typeof settings.noReady !== 'boolean') fail('noReady must be true or false');
  if (settings.closeCode !== undefined && !(Number.isInteger(settings.closeCode) && (settings.closeCode === 1000 || (settings.closeCode >= 3000 && settings.closeCode <= 4999)))) {
    fail('closeCode must be 1000 or from 3000 to 4999');
  }
  checkTimes(settings);
  return { ...settings, action };
}

function take(map, key) {
  const f = map.get(key);
  if (!f) return null;
  if (f.times !== undefined) {
    f.times -= 1;
    if (f.times <= 0) map.delete(key);
  }
  return { ...f };
}

export class Faults {
  constructor() {
    this.httpFaults = new Map();
    this.others = new Map(); // 'upgrade', 'afterHello'
  }

  // Sets (or, with null, clears) the fault for one exact path.
  http(path, settings) {
    if (typeof path !== 'string' || !path.startsWith('/')) fail('a fault path must start with "/"');
    if (path.startsWith('/_admin')) fail('the admin API cannot be faulted');
    if (settings === null || settings === undefined) this.httpFaults.delete(path);
    else this.httpFaults.set(path, httpFault(settings));
  }

  upgrade(settings) {
    if (settings === null || settings === undefined) this.others.delete('upgrade');
    else this.others.set('upgrade', upgradeFault(settings));
  }

  afterHello(settings) {
    if (settings === null || settings === undefined) this.others.delete('afterHello');
    else this.others.set('afterHello', helloFault(settings));
  }

  // Applies a whole description at once: { http: {path: settings|null}, upgrade, afterHello }.
  // Everything is checked before anything changes.
  set(desc) {
    if (!isObject(desc)) fail('faults must be an object');
    const next = new Faults();
    next.httpFaults = new Map(this.httpFaults);
    next.others = new Map(this.others);
    for (const key of Object.keys(desc)) {
      if (!['http', 'upgrade', 'afterHello'].includes(key)) fail(`unknown fault kind "${key}"`);
    }
    if (desc.http !== undefined) {
      if (!isObject(desc.http)) fail('http must map paths to faults');
      for (const [p, s] of Object.entries(desc.http)) next.http(p, s);
    }
    if ('upgrade' in desc) next.upgrade(desc.upgrade);
    if ('afterHello' in desc) next.afterHello(desc.afterHello);
    this.httpFaults = next.httpFaults;
    this.others = next.others;
  }

  clear() {
    this.httpFaults.clear();
    this.others.clear();
  }

  list() {
    return {
      http: Object.fromEntries([...this.httpFaults].map(([k, v]) => [k, { ...v }])),
      upgrade: this.others.has('upgrade') ? { ...this.others.get('upgrade') } : null,
      afterHello: this.others.has('afterHello') ? { ...this.others.get('afterHello') } : null,
    };
  }

  takeHttp(path) { return take(this.httpFaults, path); }
  takeUpgrade() { return take(this.others, 'upgrade'); }
  takeAfterHello() { return take(this.others, 'afterHello'); }
}

// Frames a well-behaved host must survive: not JSON, not objects, unknown or
// wrong-shaped messages, and a binary frame.
export const GARBAGE_FRAMES = [
  'this is not JSON',
  '{"type":"ready"',
  '[1,2,3]',
  '[{"type":"client-left","peerId":"in-an-array"}]',
  '"a string"',
  'null',
  '42',
  '{}',
  '{"noType":true}',
  '{"type":17}',
  '{"type":"no-such-type","peerId":"x"}',
  '{"type":"ready","extra":{"nested":[1,2,3]},"more":null}',
  '{"type":"signal"}',
  '{"type":"signal","from":42,"payload":{"kind":"answer","sdp":"v=0"}}',
  '{"type":"signal","from":"peer-unknown","payload":{"kind":"answer","sdp":"v=0"}}',
  '{"type":"signal","from":"peer-unknown","payload":"not an object"}',
  '{"type":"client-left","peerId":"peer-never-joined"}',
  '{"type":"client-left","peerId":["not","a","string"]}',
  Buffer.from([0x00, 0x01, 0xfe, 0xff]),
];
