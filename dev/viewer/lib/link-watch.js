// What the viewer page decides from how its link behaves. Pure logic, no browser objects, so that
// node tests drive it with their own clock.

// Frame mode sends the whole display ten times a second; when whole frames arrive at fewer than
// SLOW_FRAMES_PER_SECOND over a window of WINDOW_MS (the link cannot carry them), tile mode, which sends
// only what changed, keeps the picture current instead. The window starts at the first frame, so the
// join and the first key frame do not count against the link.
export const SLOW_FRAMES_PER_SECOND = 3;
export const WINDOW_MS = 5000;

export class SlowFrameWatch {
  constructor({ minRate = SLOW_FRAMES_PER_SECOND, windowMs = WINDOW_MS } = {}) {
    this.minRate = minRate;
    this.windowMs = windowMs;
    this.reset();
  }

  reset() {
    this.first = null;
    this.times = [];
    this.decided = false;
  }

  // A whole frame was drawn at `now` (ms). True once, on the frame that shows the link too slow.
  frame(now) {
    if (this.decided) return false;
    this.first ??= now;
    this.times.push(now);
    while (this.times.length && this.times[0] <= now - this.windowMs) this.times.shift();
    return this.check(now);
  }

  // Also asked with no frame drawn (a timer), since a stalled link draws none. True once.
  check(now) {
    if (this.decided || this.first === null || now - this.first < this.windowMs) return false;
    const recent = this.times.filter((t) => t > now - this.windowMs).length;
    if (recent * 1000 >= this.minRate * this.windowMs) return false;
    this.decided = true;
    return true;
  }
}

// After a connection fails, the page joins again by itself once; a second failure waits for the
// person's Reconnect. A session that connected resets the count.
export class Reconnect {
  constructor(automatic = 1) {
    this.automatic = automatic;
    this.used = 0;
  }

  connected() {
    this.used = 0;
  }

  // 'auto' to join again now, 'ask' to offer the Reconnect button.
  failed() {
    if (this.used < this.automatic) {
      this.used += 1;
      return 'auto';
    }
    return 'ask';
  }
}
