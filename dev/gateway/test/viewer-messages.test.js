// The viewer page's input, control and signal messages, and its start options, without a browser.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  PressedInput, buttonMessage, domButton, keyMessage, moveMessage, pointerFraction, wheelMessage,
} from '../../viewer/lib/input-protocol.js';
import {
  candidatePayload, capsRequest, consentText, displayChoices, displayRequest, joinMessage, keyframeRequest,
  parseControl, readDisplays, readOptions, readPayload,
} from '../../viewer/lib/messages.js';

const json = (v) => JSON.stringify(v);

describe('input messages', () => {
  it('are built with the keys the office reads', () => {
    const cases = [
      { got: moveMessage(0.25, 0.75), want: '{"t":"mm","x":0.25,"y":0.75}' },
      { got: buttonMessage(true, 2, 0, 1), want: '{"t":"md","x":0,"y":1,"b":2}' },
      { got: buttonMessage(false, 0, 0.5, 0.5), want: '{"t":"mu","x":0.5,"y":0.5,"b":0}' },
      { got: keyMessage(true, 'KeyA'), want: '{"t":"kd","code":"KeyA"}' },
      { got: keyMessage(false, 'ShiftLeft'), want: '{"t":"ku","code":"ShiftLeft"}' },
      { got: wheelMessage(120), want: '{"t":"w","dy":120}' },
    ];
    for (const c of cases) assert.equal(json(c.got), c.want);
  });

  it('turn pointer positions into fractions of the drawn display', () => {
    const rect = { left: 10, top: 20, width: 200, height: 100 };
    const cases = [
      { p: [110, 70], want: { x: 0.5, y: 0.5 } },
      { p: [10, 20], want: { x: 0, y: 0 } },
      { p: [210, 120], want: { x: 1, y: 1 } },
      { p: [60, 95], want: { x: 0.25, y: 0.75 } },
      { p: [-50, 500], want: { x: 0, y: 1 } },
      { p: [1e6, -1e6], want: { x: 1, y: 0 } },
      { p: [10 + 200 / 3, 20], want: { x: 0.333333, y: 0 } },
    ];
    for (const c of cases) assert.deepEqual(pointerFraction(rect, ...c.p), c.want, json(c.p));
    // A scaled drawing: the canvas may hold 1920 pixels shown in 480.
    assert.deepEqual(pointerFraction({ left: 0, top: 0, width: 480, height: 270 }, 120, 135), { x: 0.25, y: 0.5 });
    for (const bad of [[{ ...rect, width: 0 }, 1, 1], [{ ...rect, height: -1 }, 1, 1], [rect, NaN, 1], [rect, 1, Infinity], [null, 1, 1]]) {
      assert.equal(pointerFraction(...bad), null, json(bad));
    }
  });

  it('send wheel turns in pixel-sized units', () => {
    const cases = [
      { args: [120, 0], want: { t: 'w', dy: 120 } },
      { args: [-100, 0], want: { t: 'w', dy: -100 } },
      { args: [3, 1], want: { t: 'w', dy: 120 } },
      { args: [-1, 2], want: { t: 'w', dy: -800 } },
      { args: [53.6, 0], want: { t: 'w', dy: 54 } },
      { args: [0, 0], want: null },
      { args: [0.4, 0], want: null },
      { args: [NaN, 0], want: null },
    ];
    for (const c of cases) assert.deepEqual(wheelMessage(...c.args), c.want, json(c.args));
  });

  it('know the three buttons only', () => {
    const cases = [[0, 0], [1, 1], [2, 2], [3, null], [4, null], [-1, null], [undefined, null]];
    for (const [dom, want] of cases) assert.equal(domButton(dom), want, String(dom));
  });
});

describe('pressed keys and buttons', () => {
  it('sends key-down by code, repeats, and a key-up only for keys it pressed', () => {
    const p = new PressedInput();
    const steps = [
      { act: () => p.keyDown('KeyA'), want: [{ t: 'kd', code: 'KeyA' }] },
      { act: () => p.keyDown('KeyA'), want: [{ t: 'kd', code: 'KeyA' }] }, // auto-repeat
      { act: () => p.keyUp('KeyA'), want: [{ t: 'ku', code: 'KeyA' }] },
      { act: () => p.keyUp('KeyA'), want: [] },
      { act: () => p.keyUp('KeyB'), want: [] }, // pressed before this viewer had the keyboard
      { act: () => p.keyDown(''), want: [] },
      { act: () => p.keyDown('Unidentified'), want: [] },
      { act: () => p.keyDown(undefined), want: [] },
    ];
    for (const [i, s] of steps.entries()) assert.deepEqual(s.act(), s.want, `step ${i}`);
    assert.deepEqual(p.held(), { keys: [], buttons: [] });
  });

  it('releases everything held, keys first, buttons at the last position', () => {
    const p = new PressedInput();
    p.keyDown('ShiftLeft');
    p.keyDown('KeyB');
    p.keyDown('ControlRight');
    p.keyUp('KeyB');
    assert.deepEqual(p.buttonDown(0, 0.1, 0.2), [{ t: 'md', x: 0.1, y: 0.2, b: 0 }]);
    p.buttonDown(2, 0.3, 0.4);
    assert.deepEqual(p.buttonDown(4, 0.3, 0.4), [], 'a back button is not sent');
    p.move(0.6, 0.7);
    assert.deepEqual(p.held(), { keys: ['ShiftLeft', 'ControlRight'], buttons: [0, 2] });
    assert.deepEqual(p.releaseAll(), [
      { t: 'ku', code: 'ShiftLeft' },
      { t: 'ku', code: 'ControlRight' },
      { t: 'mu', x: 0.6, y: 0.7, b: 0 },
      { t: 'mu', x: 0.6, y: 0.7, b: 2 },
    ]);
    assert.deepEqual(p.held(), { keys: [], buttons: [] });
    assert.deepEqual(p.releaseAll(), [], 'nothing twice');
    assert.deepEqual(p.keyUp('ShiftLeft'), [], 'a late key-up after the release is not sent');
    assert.deepEqual(p.buttonUp(0, 0, 0), [], 'a late button-up after the release is not sent');
  });

  it('releases a button where it goes up', () => {
    const p = new PressedInput();
    p.buttonDown(1, 0.5, 0.5);
    assert.deepEqual(p.buttonUp(1, 1, 0), [{ t: 'mu', x: 1, y: 0, b: 1 }]);
    assert.deepEqual(p.buttonUp(1, 1, 0), []);
    assert.deepEqual(p.releaseAll(), []);
  });
});

describe('control messages', () => {
  it('are built as the office reads them', () => {
    const cases = [
      { got: displayRequest(1), want: '{"t":"display","index":1}' },
      { got: capsRequest(true), want: '{"t":"caps","tiles":true}' },
      { got: keyframeRequest(), want: '{"t":"keyframe"}' },
    ];
    for (const c of cases) assert.equal(json(c.got), c.want);
  });

  it('are read only when they are objects with a kind', () => {
    const cases = [
      { text: '{"t":"caps-ok","tiles":true}', want: { t: 'caps-ok', tiles: true } },
      { text: '{"t":"clip-ready"}', want: { t: 'clip-ready' } },
      { text: 'not json', want: null },
      { text: '[1,2]', want: null },
      { text: '{"t":5}', want: null },
      { text: '{"kind":"displays"}', want: null },
      { text: 'null', want: null },
      { text: undefined, want: null },
    ];
    for (const c of cases) assert.deepEqual(parseControl(c.text), c.want, String(c.text));
  });

  it('turn a display announcement into choices', () => {
    const msg = { t: 'displays', count: 2, current: 1, displays: [{ w: 1920, h: 1080 }, { w: 1280, h: 1024 }] };
    assert.deepEqual(displayChoices(readDisplays(msg)), [
      { index: 0, label: 'Display 1 (1920×1080)', current: false },
      { index: 1, label: 'Display 2 (1280×1024)', current: true },
    ]);
    // An empty list with a count of 1, and a broken entry, still give one button per display.
    assert.deepEqual(displayChoices(readDisplays({ t: 'displays', count: 1, current: 0, displays: [] })),
      [{ index: 0, label: 'Display 1', current: true }]);
    assert.deepEqual(readDisplays({ t: 'displays', count: 2, displays: [{ w: 'x' }, { w: 5, h: 6 }] }),
      { count: 2, current: 0, displays: [{ w: 0, h: 0 }, { w: 5, h: 6 }] });
    assert.equal(readDisplays({ t: 'caps-ok' }), null);
  });
});

describe('signal payloads', () => {
  it('send candidates in RTCIceCandidateInit form and never an end-of-candidates', () => {
    const c = { candidate: 'candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'abcd', foundation: '1' };
    assert.deepEqual(candidatePayload(c), {
      kind: 'candidate',
      candidate: { candidate: c.candidate, sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'abcd' },
    });
    assert.deepEqual(candidatePayload({ candidate: 'candidate:x' }).candidate,
      { candidate: 'candidate:x', sdpMid: null, sdpMLineIndex: null, usernameFragment: null });
    for (const end of [null, undefined, { candidate: '' }]) assert.equal(candidatePayload(end), null);
  });

  it('from the office are sorted by kind', () => {
    const cand = { candidate: 'candidate:1 1 udp 1 ::1 9 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: null };
    const cases = [
      { p: { kind: 'offer', sdp: 'v=0' }, want: { kind: 'offer', sdp: 'v=0' } },
      { p: { kind: 'candidate', candidate: cand }, want: { kind: 'candidate', candidate: { candidate: cand.candidate, sdpMid: '0', sdpMLineIndex: 0 } } },
      { p: { kind: 'candidate', candidate: { candidate: 'candidate:2' } }, want: { kind: 'candidate', candidate: { candidate: 'candidate:2', sdpMLineIndex: 0 } } },
      { p: { kind: 'consent', state: 'asking' }, want: { kind: 'consent', state: 'asking' } },
      { p: { kind: 'answer', sdp: 'v=0' }, want: { kind: 'ignored' } },
      { p: { kind: 'offer' }, want: { kind: 'ignored' } },
      { p: { kind: 'candidate', candidate: 'text' }, want: { kind: 'ignored' } },
      { p: { kind: 'candidate', candidate: null }, want: { kind: 'ignored' } },
      { p: 'plain text', want: { kind: 'ignored' } },
      { p: [1], want: { kind: 'ignored' } },
      { p: null, want: { kind: 'ignored' } },
    ];
    for (const c of cases) assert.deepEqual(readPayload(c.p), c.want, json(c.p));
  });

  it('give each consent state its own words', () => {
    const texts = ['asking', 'denied', 'timeout'].map(consentText);
    assert.equal(new Set(texts).size, 3);
    assert.match(consentText('later'), /later/);
  });
});

describe('start options', () => {
  it('come from the query and the fragment, the fragment first', () => {
    const defaults = { token: '', practice: '', computer: '', wait: true, tiles: false, autoTiles: true, relay: false, localCandidates: false, autoconnect: true };
    const cases = [
      { search: '', hash: '', want: {} },
      { search: '?token=t1&practice=p1', hash: '', want: { token: 't1', practice: 'p1' } },
      { search: '?token=t1&practice=p1', hash: '#token=t2', want: { token: 't2', practice: 'p1' } },
      { search: '?practice=p&computer=c&tiles=1&localCandidates=true&wait=0', hash: '', want: { practice: 'p', computer: 'c', tiles: true, localCandidates: true, wait: false } },
      { search: '?tiles', hash: '#autoconnect=no', want: { tiles: true, autoconnect: false } },
      { search: '?tiles=maybe', hash: '', want: {} },
      { search: '?autoTiles=0&relay=1', hash: '', want: { autoTiles: false, relay: true } },
      { search: 'practice=%20a%20', hash: 'token=x%2By', want: { practice: 'a', token: 'x+y' } },
    ];
    for (const c of cases) assert.deepEqual(readOptions(c.search, c.hash), { ...defaults, ...c.want }, `${c.search} ${c.hash}`);
  });

  it('make the join message', () => {
    const cases = [
      { args: { practice: 'p', computer: '', wait: false }, want: { type: 'join', practiceId: 'p' } },
      { args: { practice: 'p', computer: 'c', wait: true }, want: { type: 'join', practiceId: 'p', computerId: 'c', wait: true } },
    ];
    for (const c of cases) assert.deepEqual(joinMessage(c.args), c.want);
  });
});
