// Messages on the `input` channel, and the record of what this viewer holds pressed.
// Pure code: no DOM, so Node can import and test it.
//
// {"t":"mm","x":X,"y":Y}            pointer moves (fractions of the streamed display, 0..1)
// {"t":"md","x":X,"y":Y,"b":B}      button down: 0 left, 1 middle, 2 right
// {"t":"mu","x":X,"y":Y,"b":B}      button up
// {"t":"w","dy":DY}                 wheel; positive scrolls down, 120 is one notch
// {"t":"kd","code":C} / "ku"        key down / up by physical key name (KeyboardEvent.code)
//
// The office side keeps no key or button state, so the viewer must release all it pressed.

export const BUTTONS = Object.freeze({ left: 0, middle: 1, right: 2 });
// Wheel units: DOM_DELTA_PIXEL is sent as is (a typical notch is 100 to 120), lines and pages scaled.
export const WHEEL_LINE = 40;
export const WHEEL_PAGE = 800;

const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);
const round = (v) => Math.round(v * 1e6) / 1e6;

// Fraction of the drawn display under a point. `rect` is the drawn image's box in the same
// coordinates as (px, py): {left, top, width, height}. Outside points clamp to the edge.
export function pointerFraction(rect, px, py) {
  if (!rect || !(rect.width > 0) || !(rect.height > 0) || !Number.isFinite(px) || !Number.isFinite(py)) return null;
  return { x: round(clamp01((px - rect.left) / rect.width)), y: round(clamp01((py - rect.top) / rect.height)) };
}

// DOM MouseEvent.button → our button number, or null for buttons the office side has no use for.
export function domButton(button) {
  return button === 0 || button === 1 || button === 2 ? button : null;
}

export const moveMessage = (x, y) => ({ t: 'mm', x, y });
export const buttonMessage = (down, b, x, y) => ({ t: down ? 'md' : 'mu', x, y, b });
export const keyMessage = (down, code) => ({ t: down ? 'kd' : 'ku', code });

// DOM WheelEvent deltaY and deltaMode → wheel message, or null when there is nothing to send.
export function wheelMessage(deltaY, deltaMode = 0) {
  if (!Number.isFinite(deltaY)) return null;
  const scale = deltaMode === 1 ? WHEEL_LINE : deltaMode === 2 ? WHEEL_PAGE : 1;
  const dy = Math.round(deltaY * scale);
  return dy === 0 ? null : { t: 'w', dy };
}

// Whether a KeyboardEvent.code names a key that can be sent.
export function usableCode(code) {
  return typeof code === 'string' && code !== '' && code !== 'Unidentified';
}

// Tracks keys and buttons this viewer has pressed on the office computer. Each method returns the
// messages to send (possibly none).
export class PressedInput {
  constructor() {
    this.keys = new Set();
    this.buttons = new Set();
    this.last = { x: 0.5, y: 0.5 };
  }

  move(x, y) {
    this.last = { x, y };
    return [moveMessage(x, y)];
  }

  // A repeated key-down (auto-repeat) is sent again, as the office's keyboard repeats that way too.
  keyDown(code) {
    if (!usableCode(code)) return [];
    this.keys.add(code);
    return [keyMessage(true, code)];
  }

  // Only keys pressed through this viewer are released; a key-up for a key pressed before the
  // viewer had the keyboard would reach the office computer as a stray release.
  keyUp(code) {
    if (!this.keys.delete(code)) return [];
    return [keyMessage(false, code)];
  }

  buttonDown(b, x, y) {
    if (domButton(b) === null) return [];
    this.last = { x, y };
    this.buttons.add(b);
    return [buttonMessage(true, b, x, y)];
  }

  buttonUp(b, x, y) {
    if (!this.buttons.delete(b)) return [];
    this.last = { x, y };
    return [buttonMessage(false, b, x, y)];
  }

  // Everything still held: releases for all keys (in the order pressed), then all buttons at the
  // last known pointer position. Afterwards nothing is held.
  releaseAll() {
    const out = [];
    for (const code of this.keys) out.push(keyMessage(false, code));
    for (const b of this.buttons) out.push(buttonMessage(false, b, this.last.x, this.last.y));
    this.keys.clear();
    this.buttons.clear();
    return out;
  }

  held() {
    return { keys: [...this.keys], buttons: [...this.buttons] };
  }
}
