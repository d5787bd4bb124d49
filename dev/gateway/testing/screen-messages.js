// Builds `screen` channel messages the way the office computer sends them, for tests of the viewer.
// Written apart from the viewer's own reader on purpose: the two must agree only through the format.
export const CHUNK = 16384;
export const TILE_MARKER = Buffer.from([0xff, 0xff, 0xff, 0xf1]);

function chunks(payload) {
  const n = Math.max(1, Math.ceil(payload.length / CHUNK));
  const out = [];
  for (let i = 0; i < n; i += 1) out.push({ index: i, count: n, data: payload.subarray(i * CHUNK, Math.min(payload.length, (i + 1) * CHUNK)) });
  return out;
}

// Frame messages: u32 frame number, u16 index, u16 count, chunk.
export function frameMessages(number, jpeg) {
  return chunks(Buffer.from(jpeg)).map(({ index, count, data }) => {
    const h = Buffer.alloc(8);
    h.writeUInt32BE(number, 0);
    h.writeUInt16BE(index, 4);
    h.writeUInt16BE(count, 6);
    return Buffer.concat([h, data]);
  });
}

// A tile record: x, y, w, h, display w, display h (u16 each), full flag (u8), JPEG.
export function tileRecord({ x, y, w, h, displayW, displayH, full = false }, jpeg) {
  const h13 = Buffer.alloc(13);
  [x, y, w, h, displayW, displayH].forEach((v, i) => h13.writeUInt16BE(v & 0xffff, i * 2));
  h13.writeUInt8(full ? 1 : 0, 12);
  return Buffer.concat([h13, Buffer.from(jpeg)]);
}

// Tile messages: marker FF FF FF F1, u32 tile message number, u16 index, u16 count, chunk.
export function tileMessages(number, record) {
  return chunks(Buffer.from(record)).map(({ index, count, data }) => {
    const h = Buffer.alloc(12);
    TILE_MARKER.copy(h, 0);
    h.writeUInt32BE(number, 4);
    h.writeUInt16BE(index, 8);
    h.writeUInt16BE(count, 10);
    return Buffer.concat([h, data]);
  });
}

// A bare header with a chunk, for malformed messages: kind 'frame' or 'tile'.
export function rawMessage(kind, number, index, count, data = Buffer.alloc(0)) {
  const h = Buffer.alloc(kind === 'tile' ? 12 : 8);
  let at = 0;
  if (kind === 'tile') {
    TILE_MARKER.copy(h, 0);
    at = 4;
  }
  h.writeUInt32BE(number, at);
  h.writeUInt16BE(index, at + 4);
  h.writeUInt16BE(count, at + 6);
  return Buffer.concat([h, Buffer.from(data)]);
}
