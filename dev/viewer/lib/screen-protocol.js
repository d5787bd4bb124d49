// Binary messages on the `screen` channel: headers, chunk reassembly and tile records.
// Pure code: no DOM, so Node can import and test it.
//
// Frame message:  u32 frame number | u16 chunk index | u16 chunk count | chunk of a JPEG
// Tile message:   FF FF FF F1 | u32 tile message number | u16 index | u16 count | chunk of a tile record
// Tile record:    u16 x | u16 y | u16 w | u16 h | u16 display w | u16 display h | u8 full | JPEG
// All integers unsigned, big-endian. Every chunk but the last holds exactly CHUNK_SIZE bytes.

export const CHUNK_SIZE = 16384;
export const FRAME_HEADER = 8;
export const TILE_HEADER = 12;
export const TILE_RECORD_HEADER = 13;
export const TILE_MARKER = 0xfffffff1;
// Largest payload we are willing to hold: 4096 chunks = 64 MiB. A real display's JPEG is far smaller.
export const MAX_CHUNKS = 4096;

function toBytes(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return null;
}

// Reads the header of one `screen` message. Returns
//   {kind: 'frame' | 'tile', id, index, count, chunk}
// or {kind: 'invalid', reason} for anything that cannot be a message.
export function parseScreenMessage(data) {
  const bytes = toBytes(data);
  if (!bytes) return { kind: 'invalid', reason: 'not binary' };
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let kind;
  let headerLength;
  let id;
  if (bytes.byteLength >= 4 && view.getUint32(0) === TILE_MARKER) {
    kind = 'tile';
    headerLength = TILE_HEADER;
    if (bytes.byteLength < TILE_HEADER) return { kind: 'invalid', reason: 'short tile header' };
    id = view.getUint32(4);
  } else {
    kind = 'frame';
    headerLength = FRAME_HEADER;
    if (bytes.byteLength < FRAME_HEADER) return { kind: 'invalid', reason: 'short frame header' };
    id = view.getUint32(0);
  }
  const index = view.getUint16(headerLength - 4);
  const count = view.getUint16(headerLength - 2);
  const chunk = bytes.subarray(headerLength);
  if (count === 0) return { kind: 'invalid', reason: 'chunk count 0' };
  if (count > MAX_CHUNKS) return { kind: 'invalid', reason: `chunk count ${count} too large` };
  if (index >= count) return { kind: 'invalid', reason: `chunk index ${index} not below count ${count}` };
  if (chunk.byteLength > CHUNK_SIZE) return { kind: 'invalid', reason: `chunk of ${chunk.byteLength} bytes` };
  if (index < count - 1 && chunk.byteLength !== CHUNK_SIZE) {
    return { kind: 'invalid', reason: `chunk ${index} of ${count} holds ${chunk.byteLength} bytes, not ${CHUNK_SIZE}` };
  }
  return { kind, id, index, count, chunk };
}

// Joins the chunks of frame and tile payloads. Chunks of one payload come in index order, one right
// after the other; anything that breaks that sequence is dropped, and so is the unfinished payload.
// push() returns {kind, id, payload} when a payload is complete, else null. It never throws on input.
export class ScreenAssembler {
  constructor() {
    this.pending = null; // {kind, id, count, next, parts, length}
    this.stats = { messages: 0, frames: 0, tiles: 0, ignored: 0, abandoned: 0 };
    this.lastIgnored = null;
  }

  ignore(reason) {
    this.stats.ignored += 1;
    this.lastIgnored = reason;
    return null;
  }

  abandon() {
    if (this.pending) this.stats.abandoned += 1;
    this.pending = null;
  }

  push(data) {
    this.stats.messages += 1;
    const m = parseScreenMessage(data);
    if (m.kind === 'invalid') return this.ignore(m.reason);
    if (m.index === 0) {
      this.abandon();
      if (m.count === 1) return this.complete(m.kind, m.id, m.chunk.slice());
      this.pending = { kind: m.kind, id: m.id, count: m.count, next: 1, parts: [m.chunk.slice()], length: m.chunk.byteLength };
      return null;
    }
    const p = this.pending;
    if (!p || p.kind !== m.kind || p.id !== m.id || p.count !== m.count || p.next !== m.index) {
      this.abandon();
      return this.ignore(`chunk ${m.index} of ${m.kind} ${m.id} out of sequence`);
    }
    p.parts.push(m.chunk.slice());
    p.length += m.chunk.byteLength;
    p.next += 1;
    if (p.next < p.count) return null;
    this.pending = null;
    const payload = new Uint8Array(p.length);
    let at = 0;
    for (const part of p.parts) {
      payload.set(part, at);
      at += part.byteLength;
    }
    return this.complete(p.kind, p.id, payload);
  }

  complete(kind, id, payload) {
    if (kind === 'frame') this.stats.frames += 1;
    else this.stats.tiles += 1;
    return { kind, id, payload };
  }
}

// Reads a tile record. Returns {x, y, w, h, displayW, displayH, full, jpeg} or null when the record
// is too short, empty, or describes a tile that does not lie within its display.
export function parseTileRecord(data) {
  const bytes = toBytes(data);
  if (!bytes || bytes.byteLength <= TILE_RECORD_HEADER) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const r = {
    x: view.getUint16(0),
    y: view.getUint16(2),
    w: view.getUint16(4),
    h: view.getUint16(6),
    displayW: view.getUint16(8),
    displayH: view.getUint16(10),
    full: view.getUint8(12) === 1,
    jpeg: bytes.subarray(TILE_RECORD_HEADER),
  };
  if (r.w === 0 || r.h === 0 || r.displayW === 0 || r.displayH === 0) return null;
  if (r.x + r.w > r.displayW || r.y + r.h > r.displayH) return null;
  return r;
}
