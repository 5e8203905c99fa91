// How long the editor lets typing pause before work that reads the whole buffer: the
// outline and the details following the text, and the draft that keeps it. Up to a size
// each waits its own short time; beyond, the wait grows with the buffer (each run costs the
// page's thread time in proportion to the text), up to a bound, so typing into a long
// document is not held up by copies of all of it.

// The size below which every wait is the short one.
export const FOLLOW_SMALL_CHARS = 256 * 1024;

// The outline and the details follow the text this long after the last change.
export const FOLLOW_MS = 250;
const FOLLOW_MAX_MS = 1000;

// The draft is written after this pause in typing...
export const DRAFT_PAUSE_MS = 600;
const DRAFT_PAUSE_MAX_MS = 1500;
// ...and at least this often while typing goes on without one.
export const DRAFT_STEADY_MS = 3000;
const DRAFT_STEADY_MAX_MS = 10000;

// `base` for a buffer up to the small size, growing in proportion beyond it, never past `max`.
function scaled(base: number, max: number, chars: number): number {
  if (!(chars > FOLLOW_SMALL_CHARS)) return base;
  return Math.min(max, Math.round((base * chars) / FOLLOW_SMALL_CHARS));
}

export function followDelay(chars: number): number {
  return scaled(FOLLOW_MS, FOLLOW_MAX_MS, chars);
}

export function draftPause(chars: number): number {
  return scaled(DRAFT_PAUSE_MS, DRAFT_PAUSE_MAX_MS, chars);
}

export function draftSteady(chars: number): number {
  return scaled(DRAFT_STEADY_MS, DRAFT_STEADY_MAX_MS, chars);
}

// When the next draft write is due, `now`, with the first unwritten change at `since`: after
// the pause, but no later than the steady bound from that first change.
export function draftWait(chars: number, since: number, now: number): number {
  return Math.max(0, Math.min(draftPause(chars), since + draftSteady(chars) - now));
}
