import { describe, expect, it } from "vitest";
import { DRAFT_PAUSE_MS, DRAFT_STEADY_MS, FOLLOW_MS, FOLLOW_SMALL_CHARS, draftPause, draftSteady, draftWait, followDelay } from "./pacing";

const MB = 1024 * 1024;

describe("whole-text work waits longer for a long buffer, within a bound", () => {
  const rules = [
    { name: "the outline", delay: followDelay, base: FOLLOW_MS },
    { name: "the draft's pause", delay: draftPause, base: DRAFT_PAUSE_MS },
    { name: "the draft's steady bound", delay: draftSteady, base: DRAFT_STEADY_MS },
  ];
  it.each(rules)("$name", ({ delay, base }) => {
    // A short document is followed as closely as ever.
    for (const chars of [0, 2 * 1024, FOLLOW_SMALL_CHARS]) expect(delay(chars)).toBe(base);
    // Beyond, the wait grows with the size...
    expect(delay(2 * FOLLOW_SMALL_CHARS)).toBe(2 * base);
    expect(delay(2 * MB)).toBeGreaterThan(2 * base);
    // ...and stops growing: a huge buffer is still followed and kept.
    expect(delay(64 * MB)).toBe(delay(2 * MB * 16));
    expect(delay(64 * MB)).toBeLessThanOrEqual(10 * base);
    expect(delay(Number.NaN)).toBe(base);
  });
});

describe("a draft is written after a pause, and at the steady bound while typing goes on", () => {
  const cases = [
    // chars, first unwritten change at, now, wait
    { chars: 2 * 1024, since: 0, now: 0, wait: DRAFT_PAUSE_MS },
    { chars: 2 * 1024, since: 0, now: DRAFT_STEADY_MS - 100, wait: 100 },
    { chars: 2 * 1024, since: 0, now: DRAFT_STEADY_MS + 500, wait: 0 },
    { chars: 2 * MB, since: 0, now: 0, wait: draftPause(2 * MB) },
    // Steady typing into a long buffer is not interrupted at the short bound.
    { chars: 2 * MB, since: 0, now: DRAFT_STEADY_MS, wait: draftPause(2 * MB) },
    { chars: 2 * MB, since: 0, now: draftSteady(2 * MB) - 10, wait: 10 },
  ];
  it.each(cases)("$chars characters, $now ms after the first change", ({ chars, since, now, wait }) => {
    expect(draftWait(chars, since, now)).toBe(wait);
  });
});
