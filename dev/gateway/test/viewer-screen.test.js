// The viewer page's reader of `screen` messages, without a browser.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  CHUNK_SIZE, MAX_CHUNKS, ScreenAssembler, parseScreenMessage, parseTileRecord,
} from '../../viewer/lib/screen-protocol.js';
import { frameMessages, rawMessage, tileMessages, tileRecord } from '../testing/screen-messages.js';

function bytes(n, seed = 1) {
  const b = Buffer.alloc(n);
  let x = seed;
  for (let i = 0; i < n; i += 1) {
    x = (x * 1103515245 + 12345) >>> 0;
    b[i] = x >>> 24;
  }
  return b;
}

// Feeds messages in order; returns what push() gave back for each.
function feed(asm, messages) {
  return messages.map((m) => asm.push(m));
}

describe('screen message reassembly', () => {
  it('joins frames cut into chunks of 16384 bytes', () => {
    const cases = [
      { size: 60000, messages: 4, lastChunk: 10848 },
      { size: 16384, messages: 1, lastChunk: 16384 },
      { size: 16385, messages: 2, lastChunk: 1 },
      { size: 1, messages: 1, lastChunk: 1 },
    ];
    for (const c of cases) {
      const jpeg = bytes(c.size, c.size);
      const msgs = frameMessages(7, jpeg);
      assert.equal(msgs.length, c.messages, `${c.size}`);
      assert.equal(msgs.at(-1).length - 8, c.lastChunk, `${c.size}`);
      const asm = new ScreenAssembler();
      const out = feed(asm, msgs);
      assert.deepEqual(out.slice(0, -1), Array(c.messages - 1).fill(null), `${c.size}: nothing before the last chunk`);
      const done = out.at(-1);
      assert.equal(done.kind, 'frame');
      assert.equal(done.id, 7);
      assert.ok(Buffer.from(done.payload).equals(jpeg), `${c.size}: payload intact`);
      assert.equal(asm.stats.ignored, 0);
    }
  });

  it('joins tile records and tells them from frames by the marker', () => {
    const cases = [
      { jpeg: 16371, messages: 1 },
      { jpeg: 16372, messages: 2 },
      { jpeg: 40000, messages: 3 },
    ];
    for (const c of cases) {
      const rec = tileRecord({ x: 128, y: 256, w: 128, h: 128, displayW: 1920, displayH: 1080, full: false }, bytes(c.jpeg, 3));
      const msgs = tileMessages(1, rec);
      assert.equal(msgs.length, c.messages, `jpeg ${c.jpeg}`);
      const asm = new ScreenAssembler();
      const done = feed(asm, msgs).at(-1);
      assert.equal(done.kind, 'tile', `jpeg ${c.jpeg}`);
      assert.equal(done.id, 1);
      assert.ok(Buffer.from(done.payload).equals(rec));
    }
  });

  it('counts frame and tile numbers apart', () => {
    const asm = new ScreenAssembler();
    const frame = feed(asm, frameMessages(1, bytes(20000))).at(-1);
    const tile = feed(asm, tileMessages(1, tileRecord({ x: 0, y: 0, w: 1, h: 1, displayW: 1, displayH: 1, full: true }, bytes(5)))).at(-1);
    const frame2 = feed(asm, frameMessages(2, bytes(10))).at(-1);
    assert.deepEqual([frame.kind, frame.id, tile.kind, tile.id, frame2.kind, frame2.id], ['frame', 1, 'tile', 1, 'frame', 2]);
    assert.deepEqual({ frames: asm.stats.frames, tiles: asm.stats.tiles }, { frames: 2, tiles: 1 });
  });

  it('reads a frame number that happens to be large as a frame, the marker as a tile', () => {
    const cases = [
      { msg: rawMessage('frame', 0xfffffff0, 0, 1, [1]), kind: 'frame', id: 0xfffffff0 },
      { msg: rawMessage('frame', 0xfffffff2, 0, 1, [1]), kind: 'frame', id: 0xfffffff2 },
      { msg: rawMessage('tile', 9, 0, 1, [1]), kind: 'tile', id: 9 },
    ];
    for (const c of cases) {
      const m = parseScreenMessage(c.msg);
      assert.deepEqual([m.kind, m.id], [c.kind, c.id]);
    }
  });

  it('ignores malformed and out-of-range messages without throwing, and keeps working', () => {
    const full = Buffer.alloc(CHUNK_SIZE, 7);
    const cases = [
      { name: 'empty', msg: Buffer.alloc(0) },
      { name: '3 bytes', msg: Buffer.from([1, 2, 3]) },
      { name: '7 bytes', msg: Buffer.alloc(7) },
      { name: 'tile marker, 11 bytes', msg: Buffer.from([0xff, 0xff, 0xff, 0xf1, 0, 0, 0, 1, 0, 0, 0]) },
      { name: 'count 0', msg: rawMessage('frame', 1, 0, 0, [1]) },
      { name: 'tile count 0', msg: rawMessage('tile', 1, 0, 0, [1]) },
      { name: 'index equal to count', msg: rawMessage('frame', 1, 2, 2, [1]) },
      { name: 'index beyond count', msg: rawMessage('tile', 1, 65535, 3, [1]) },
      { name: 'count too large', msg: rawMessage('frame', 1, 0, MAX_CHUNKS + 1, full) },
      { name: 'short chunk that is not the last', msg: rawMessage('frame', 1, 0, 2, [1, 2, 3]) },
      { name: 'chunk over 16384 bytes', msg: rawMessage('frame', 1, 0, 1, Buffer.alloc(CHUNK_SIZE + 1)) },
      { name: 'chunk 1 without chunk 0', msg: rawMessage('frame', 1, 1, 2, [1]) },
      { name: 'text, not binary', msg: 'hello' },
      { name: 'null', msg: null },
      { name: 'a number', msg: 42 },
    ];
    const asm = new ScreenAssembler();
    for (const [i, c] of cases.entries()) {
      assert.equal(asm.push(c.msg), null, c.name);
      assert.equal(asm.stats.ignored, i + 1, c.name);
    }
    const jpeg = bytes(30000);
    const done = feed(asm, frameMessages(3, jpeg)).at(-1);
    assert.ok(Buffer.from(done.payload).equals(jpeg), 'a good frame after the garbage');
  });

  it('drops a payload whose chunks break sequence', () => {
    const a = frameMessages(5, bytes(50000, 5)); // 4 chunks
    const b = frameMessages(6, bytes(20000, 6)); // 2 chunks
    const t = tileMessages(5, tileRecord({ x: 0, y: 0, w: 2, h: 2, displayW: 2, displayH: 2 }, bytes(20000, 7)));
    const cases = [
      { name: 'a chunk skipped', msgs: [a[0], a[1], a[3]], abandoned: 1 },
      { name: 'a chunk repeated', msgs: [a[0], a[1], a[1], a[2], a[3]], abandoned: 1 },
      { name: 'another frame number mid-way', msgs: [a[0], b[1], a[1], a[2], a[3]], abandoned: 1 },
      { name: 'a tile chunk mid-way', msgs: [a[0], t[1], a[1], a[2], a[3]], abandoned: 1 },
      { name: 'a new chunk 0 mid-way', msgs: [a[0], a[1], b[0], a[2], a[3]], abandoned: 2 },
    ];
    for (const c of cases) {
      const asm = new ScreenAssembler();
      const out = feed(asm, c.msgs);
      assert.deepEqual(out, Array(c.msgs.length).fill(null), c.name);
      assert.equal(asm.stats.abandoned, c.abandoned, c.name);
      assert.equal(asm.stats.frames + asm.stats.tiles, 0, c.name);
    }
    // The newer payload that interrupted an older one completes.
    const asm = new ScreenAssembler();
    const out = feed(asm, [a[0], a[1], b[0], b[1]]);
    assert.equal(out.at(-1).id, 6);
    assert.equal(asm.stats.abandoned, 1);
  });

  it('keeps an unfinished payload across a malformed message', () => {
    const jpeg = bytes(40000, 9);
    const [m0, m1, m2] = frameMessages(4, jpeg);
    const asm = new ScreenAssembler();
    const out = feed(asm, [m0, Buffer.from([9, 9]), m1, rawMessage('frame', 4, 9, 3, [1]), m2]);
    assert.ok(Buffer.from(out.at(-1).payload).equals(jpeg));
    assert.equal(asm.stats.ignored, 2);
  });

  it('survives random bytes', () => {
    let x = 12345;
    const rnd = (n) => {
      x = (x * 1664525 + 1013904223) >>> 0;
      return x % n;
    };
    const asm = new ScreenAssembler();
    for (let i = 0; i < 2000; i += 1) {
      const len = rnd(40);
      const b = Buffer.alloc(len);
      for (let j = 0; j < len; j += 1) b[j] = rnd(256);
      if (len >= 4 && rnd(3) === 0) b.writeUInt32BE(0xfffffff1, 0);
      if (len >= 12 && rnd(2) === 0) { // plausible index and count
        const at = b.readUInt32BE(0) === 0xfffffff1 ? 8 : 4;
        b.writeUInt16BE(rnd(3), at);
        b.writeUInt16BE(1 + rnd(3), at + 2);
      }
      const r = asm.push(b);
      if (r !== null) assert.ok(r.kind === 'frame' || r.kind === 'tile');
    }
    assert.equal(asm.stats.messages, 2000);
    assert.ok(asm.stats.ignored > 1000, `ignored ${asm.stats.ignored}`);
    assert.ok(asm.stats.frames + asm.stats.tiles > 0, 'some random messages were whole payloads');
  });
});

describe('tile records', () => {
  it('reads every field', () => {
    const jpeg = bytes(100);
    const cases = [
      { x: 128, y: 256, w: 128, h: 128, displayW: 1920, displayH: 1080, full: false },
      { x: 0, y: 0, w: 1920, h: 1080, displayW: 1920, displayH: 1080, full: true },
      { x: 1792, y: 1024, w: 128, h: 56, displayW: 1920, displayH: 1080, full: false },
      { x: 0, y: 0, w: 65535, h: 1, displayW: 65535, displayH: 1, full: true },
    ];
    for (const c of cases) {
      const r = parseTileRecord(tileRecord(c, jpeg));
      const { jpeg: got, ...fields } = r;
      assert.deepEqual(fields, c);
      assert.ok(Buffer.from(got).equals(jpeg));
    }
  });

  it('refuses records that cannot be drawn', () => {
    const good = { x: 10, y: 10, w: 20, h: 20, displayW: 100, displayH: 100 };
    const cases = [
      { name: 'no JPEG', rec: tileRecord(good, Buffer.alloc(0)) },
      { name: 'header cut short', rec: tileRecord(good, bytes(5)).subarray(0, 12) },
      { name: 'empty', rec: Buffer.alloc(0) },
      { name: 'width 0', rec: tileRecord({ ...good, w: 0 }, bytes(5)) },
      { name: 'height 0', rec: tileRecord({ ...good, h: 0 }, bytes(5)) },
      { name: 'display width 0', rec: tileRecord({ ...good, displayW: 0 }, bytes(5)) },
      { name: 'display height 0', rec: tileRecord({ ...good, displayH: 0 }, bytes(5)) },
      { name: 'past the right edge', rec: tileRecord({ ...good, x: 81 }, bytes(5)) },
      { name: 'past the bottom edge', rec: tileRecord({ ...good, y: 81 }, bytes(5)) },
      { name: 'not bytes', rec: 'tile' },
    ];
    for (const c of cases) assert.equal(parseTileRecord(c.rec), null, c.name);
    assert.notEqual(parseTileRecord(tileRecord({ ...good, x: 80, y: 80 }, bytes(5))), null, 'touching the edges is fine');
  });
});
