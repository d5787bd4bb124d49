import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { Reconnect, SlowFrameWatch } from '../../viewer/lib/link-watch.js';

describe('slow frame watch', () => {
  // Frames every `gap` ms from t=1000 for `ms`; the time of the frame that decided, or null.
  function firstSwitch(gap, ms, opts) {
    const w = new SlowFrameWatch(opts);
    for (let t = 1000; t <= 1000 + ms; t += gap) if (w.frame(t)) return t;
    return null;
  }

  it('switches once a full window of frames came slower than the limit, never before', () => {
    const cases = [
      { gap: 100, expect: null, what: 'ten a second' },
      { gap: 333, expect: null, what: 'three a second: at the limit' },
      { gap: 500, expect: 6000, what: 'two a second: at the end of the first window' },
      { gap: 1100, expect: 6500, what: 'under one a second: the first frame after the window' },
    ];
    for (const c of cases) assert.equal(firstSwitch(c.gap, 20000), c.expect, c.what);
  });

  it('decides once, and a stalled link is caught by the timer check', () => {
    const w = new SlowFrameWatch();
    assert.equal(w.check(500), false, 'no frame yet: nothing to judge');
    assert.equal(w.frame(1000), false);
    assert.equal(w.check(5999), false, 'the window is not full');
    assert.equal(w.check(6000), true, 'one frame in five seconds');
    assert.equal(w.check(7000), false, 'only once');
    assert.equal(w.frame(7100), false);
    w.reset();
    assert.equal(w.frame(8000), false, 'a new session starts a new window');
  });

  it('counts only the last window: a fast start does not hide a later stall', () => {
    const w = new SlowFrameWatch();
    for (let t = 0; t < 5000; t += 100) assert.equal(w.frame(t), false);
    assert.equal(w.check(7000), false, '29 frames in the window ending at 7 s');
    assert.equal(w.check(8500), true, '14 frames in the window ending at 8.5 s');
  });
});

describe('reconnect', () => {
  it('joins again by itself once, then asks, until a session connects', () => {
    const r = new Reconnect();
    assert.deepEqual([r.failed(), r.failed(), r.failed()], ['auto', 'ask', 'ask']);
    r.connected();
    assert.equal(r.failed(), 'auto');
  });
});
