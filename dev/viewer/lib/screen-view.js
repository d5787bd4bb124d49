// Draws frames and tiles from the `screen` channel on a canvas. Browser only.
import { ScreenAssembler, parseTileRecord } from './screen-protocol.js';

export class ScreenView {
  // hooks: onFrame({id, width, height, bytes}), onTile({id, x, y, w, h, displayW, displayH, full}),
  // onResize(width, height), onError(text)
  constructor(canvas, hooks = {}) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.hooks = hooks;
    this.reset();
  }

  // A new session: forget partial payloads and anything still queued.
  reset() {
    this.assembler = new ScreenAssembler();
    this.generation = (this.generation ?? 0) + 1;
    this.queue = Promise.resolve();
    this.newestFrame = 0; // sequence number of the newest frame queued
    this.seq = 0;
    this.decodeErrors = 0;
    this.badTiles = 0;
  }

  stats() {
    return { ...this.assembler.stats, decodeErrors: this.decodeErrors, badTiles: this.badTiles, lastIgnored: this.assembler.lastIgnored };
  }

  push(data) {
    const done = this.assembler.push(data);
    if (!done) return;
    const seq = ++this.seq;
    const gen = this.generation;
    if (done.kind === 'frame') {
      this.newestFrame = seq;
      this.enqueue(gen, () => (seq === this.newestFrame ? this.drawFrame(done.id, done.payload) : null));
    } else {
      const rec = parseTileRecord(done.payload);
      if (!rec) {
        this.badTiles += 1;
        this.hooks.onError?.(`tile ${done.id}: not a valid tile record`);
        return;
      }
      this.enqueue(gen, () => this.drawTile(done.id, rec));
    }
  }

  // Draws strictly in arrival order; a frame is skipped when a newer one is already queued.
  enqueue(gen, job) {
    this.queue = this.queue.then(() => (gen === this.generation ? job() : null)).catch((err) => {
      this.decodeErrors += 1;
      this.hooks.onError?.(`cannot draw: ${err?.message ?? err}`);
    });
  }

  size(width, height) {
    if (this.canvas.width !== width || this.canvas.height !== height) {
      this.canvas.width = width;
      this.canvas.height = height;
      this.hooks.onResize?.(width, height);
    }
  }

  async drawFrame(id, jpeg) {
    const bitmap = await createImageBitmap(new Blob([jpeg], { type: 'image/jpeg' }));
    try {
      this.size(bitmap.width, bitmap.height);
      this.ctx.drawImage(bitmap, 0, 0);
    } finally {
      bitmap.close();
    }
    this.hooks.onFrame?.({ id, width: this.canvas.width, height: this.canvas.height, bytes: jpeg.byteLength });
  }

  async drawTile(id, rec) {
    const bitmap = await createImageBitmap(new Blob([rec.jpeg], { type: 'image/jpeg' }));
    try {
      this.size(rec.displayW, rec.displayH);
      this.ctx.drawImage(bitmap, rec.x, rec.y, rec.w, rec.h);
    } finally {
      bitmap.close();
    }
    const { jpeg, ...tile } = rec;
    this.hooks.onTile?.({ id, ...tile, bytes: jpeg.byteLength });
  }
}
