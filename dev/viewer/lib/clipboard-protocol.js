// Clipboard text between the viewer and the office computer, as chunked `clip` messages.
// Pure code: no DOM, so Node can import and test it.
//
// The office sends its chunks on `control`, the viewer sends its own on `input`. A chunk carries at
// most 16,384 bytes of UTF-8 text and is cut only between characters; a whole text is at most
// 524,288 bytes with LF line ends. The data channel refuses a message over 65,536 bytes, and JSON
// writes a control character as six bytes, so a chunk also stops where its encoded message would
// pass 65,535 bytes.

export const CHUNK_BYTES = 16384;
export const TEXT_BYTES = 524288;
export const MESSAGE_BYTES = 65535;
// The office takes texts of 1 to 33 chunks.
export const MAX_CHUNKS = 33;
// Room in a message for everything but `s`: {"t":"clip","id":4294967295,"i":32,"n":33,"s":""} is 49.
const ENVELOPE_BYTES = 64;

const utf8Length = (cp) => (cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4);

// Bytes that JSON.stringify writes for one code point inside a string, sent as UTF-8.
function encodedLength(cp) {
  if (cp === 0x22 || cp === 0x5c) return 2; // \" and \\
  if (cp === 0x08 || cp === 0x09 || cp === 0x0a || cp === 0x0c || cp === 0x0d) return 2; // \b \t \n \f \r
  if (cp < 0x20) return 6; // \u00XX
  return utf8Length(cp);
}

// Lone surrogates cannot travel as UTF-8; they become U+FFFD, as the office does with its own.
export function wellFormed(text) {
  if (typeof text.toWellFormed === 'function') return text.toWellFormed();
  return text.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD');
}

export const toLF = (text) => text.replace(/\r\n/g, '\n');

export function utf8Bytes(text) {
  let n = 0;
  for (const ch of text) n += utf8Length(ch.codePointAt(0));
  return n;
}

// The pieces of `text` (already well-formed), each within the chunk and message limits.
export function splitText(text) {
  const pieces = [];
  let start = 0;
  let bytes = 0;
  let encoded = 0;
  let at = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0);
    const b = utf8Length(cp);
    const e = encodedLength(cp);
    if (bytes + b > CHUNK_BYTES || encoded + e > MESSAGE_BYTES - ENVELOPE_BYTES) {
      pieces.push(text.slice(start, at));
      start = at;
      bytes = 0;
      encoded = 0;
    }
    bytes += b;
    encoded += e;
    at += ch.length;
  }
  pieces.push(text.slice(start));
  return pieces;
}

// The `clip` messages for one text, or an error text when the office would not take it.
export function clipMessages(id, text) {
  const lf = toLF(wellFormed(text));
  const size = utf8Bytes(lf);
  if (size > TEXT_BYTES) return { error: `the text is ${size} bytes; at most ${TEXT_BYTES} (512 KB) can be sent` };
  const pieces = splitText(lf);
  if (pieces.length > MAX_CHUNKS) return { error: 'the text holds too many control characters to be sent' };
  return { messages: pieces.map((s, i) => ({ t: 'clip', id, i, n: pieces.length, s })) };
}

// Reassembles the office's texts from their chunks, in any order. One text at a time: a chunk of
// another id or count starts afresh. Texts over TEXT_BYTES are dropped.
export class ClipAssembler {
  constructor({ maxChunks = 1024 } = {}) {
    this.maxChunks = maxChunks;
    this.reset();
  }

  reset() {
    this.id = null;
    this.parts = null;
    this.got = 0;
    this.size = 0;
  }

  // Returns the whole text once its last chunk arrives, else null.
  add(msg) {
    if (!msg || msg.t !== 'clip' || typeof msg.s !== 'string') return null;
    const { id, i, n } = msg;
    if (!Number.isInteger(id) || !Number.isInteger(n) || !Number.isInteger(i)) return null;
    if (n < 1 || n > this.maxChunks || i < 0 || i >= n) return null;
    if (this.parts === null || this.id !== id || this.parts.length !== n) {
      this.reset();
      this.id = id;
      this.parts = new Array(n).fill(null);
    }
    if (this.parts[i] !== null) return null;
    this.size += utf8Bytes(msg.s);
    if (this.size > TEXT_BYTES) {
      this.reset();
      return null;
    }
    this.parts[i] = msg.s;
    this.got += 1;
    if (this.got < n) return null;
    const text = this.parts.join('');
    this.reset();
    return text;
  }
}

// Reads a `clip-error` into its message, or null if it is not one.
export function readClipError(msg) {
  if (!msg || msg.t !== 'clip-error') return null;
  return typeof msg.message === 'string' ? msg.message : '';
}
