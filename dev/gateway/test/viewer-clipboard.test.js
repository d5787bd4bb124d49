// The viewer page's clipboard chunks, without a browser.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  CHUNK_BYTES, ClipAssembler, MESSAGE_BYTES, TEXT_BYTES, clipMessages, readClipError, splitText, utf8Bytes,
} from '../../viewer/lib/clipboard-protocol.js';

const wireBytes = (m) => Buffer.byteLength(JSON.stringify(m), 'utf8');

describe('clipboard chunks the viewer sends', () => {
  it('cut texts at the chunk size, between characters, and keep every message within the channel limit', () => {
    const cases = [
      { name: '40,000 ASCII bytes', text: 'a'.repeat(40000), sizes: [16384, 16384, 7232] },
      // 'é' is two bytes: byte 16,384 falls in the middle of the one that starts at 16,383.
      { name: 'a character across the cut', text: `${'a'.repeat(16383)}é${'b'.repeat(10)}`, sizes: [16383, 12] },
      { name: 'a four-byte character across the cut', text: `${'a'.repeat(16382)}😀z`, sizes: [16382, 5] },
      { name: 'control characters', text: '\x1b[0m'.repeat(8000), sizes: null },
      { name: 'empty', text: '', sizes: [0] },
    ];
    for (const c of cases) {
      const { messages, error } = clipMessages(7, c.text);
      assert.equal(error, undefined, c.name);
      const sizes = messages.map((m) => Buffer.byteLength(m.s, 'utf8'));
      if (c.sizes) assert.deepEqual(sizes, c.sizes, c.name);
      assert.equal(messages.map((m) => m.s).join(''), c.text, c.name);
      for (const [i, m] of messages.entries()) {
        assert.deepEqual({ t: m.t, id: m.id, i: m.i, n: m.n }, { t: 'clip', id: 7, i, n: messages.length }, c.name);
        assert.ok(wireBytes(m) <= MESSAGE_BYTES, `${c.name}: message ${i} is ${wireBytes(m)} bytes`);
        assert.ok(Buffer.byteLength(m.s, 'utf8') <= CHUNK_BYTES, c.name);
      }
    }
  });

  it('a chunk of control characters is cut short of the text limit so that its message fits', () => {
    const pieces = splitText('\x01'.repeat(CHUNK_BYTES));
    assert.ok(pieces.length > 1);
    assert.ok(pieces[0].length < CHUNK_BYTES);
  });

  it('send LF line ends, U+FFFD for lone surrogates, and refuse what the office would not take', () => {
    assert.equal(clipMessages(1, 'one\r\ntwo\rthree\n').messages[0].s, 'one\ntwo\rthree\n');
    assert.equal(clipMessages(1, 'a\uD800b').messages[0].s, 'a\uFFFDb');
    assert.equal(clipMessages(1, 'x'.repeat(TEXT_BYTES)).messages.length, 32);
    // CRLF counts as the LF it becomes.
    assert.equal(clipMessages(1, `${'x'.repeat(TEXT_BYTES - 1)}\r\n`).error, undefined);
    assert.match(clipMessages(1, 'x'.repeat(TEXT_BYTES + 1)).error, /524289 bytes/);
    assert.match(clipMessages(1, '\x02'.repeat(400000)).error, /too many control characters/);
  });
});

describe('clipboard texts the office sends', () => {
  const chunk = (i, n, s, id = 5) => ({ t: 'clip', id, i, n, s });

  it('come together in any order, with duplicates ignored', () => {
    const a = new ClipAssembler();
    assert.equal(a.add(chunk(2, 3, 'c')), null);
    assert.equal(a.add(chunk(0, 3, 'a')), null);
    assert.equal(a.add(chunk(0, 3, 'X')), null);
    assert.equal(a.add(chunk(1, 3, 'b')), 'abc');
    assert.equal(a.add(chunk(0, 1, 'again')), 'again');
  });

  it('start afresh for another id or count, and ignore malformed chunks', () => {
    const a = new ClipAssembler();
    assert.equal(a.add(chunk(0, 2, 'old')), null);
    assert.equal(a.add(chunk(0, 2, 'new', 6)), null);
    assert.equal(a.add(chunk(1, 2, '!', 6)), 'new!');
    const bad = [null, {}, chunk(0, 0, 'x'), chunk(1, 1, 'x'), chunk(-1, 2, 'x'), chunk(0, 2000, 'x'),
      { t: 'clip', id: '5', i: 0, n: 1, s: 'x' }, { t: 'clip', id: 5, i: 0, n: 1, s: 7 }, { t: 'clip-ready' }];
    for (const m of bad) assert.equal(a.add(m), null, JSON.stringify(m));
  });

  it('drop a text that grows past the limit', () => {
    const a = new ClipAssembler();
    const big = 'x'.repeat(CHUNK_BYTES);
    let done = null;
    for (let i = 0; i < 33; i += 1) done = a.add(chunk(i, 33, big)) ?? done;
    assert.equal(done, null);
    assert.equal(utf8Bytes(big) * 32, TEXT_BYTES);
  });

  it('read clip-error messages', () => {
    assert.equal(readClipError({ t: 'clip-error', message: 'OpenClipboard: access denied' }), 'OpenClipboard: access denied');
    assert.equal(readClipError({ t: 'clip-error' }), '');
    assert.equal(readClipError({ t: 'clip' }), null);
  });
});
