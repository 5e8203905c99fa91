import { describe, expect, it } from "vitest";
import type { BatchEstimate } from "../../core/api/tavvel-runs";
import { estimateWords } from "./words";

const base: BatchEstimate = {
  will_batch: false,
  chunks: 1,
  actions_min: 1,
  actions_max: 1,
  later_steps_estimated: false,
  execution_available: true,
  local_ctx_unavailable: false,
  chunk_target_tokens: 5000,
  est_tokens: 120,
};

describe("the estimate in words", () => {
  it.each([
    ["a text that fits one call", {}, true, "one call"],
    ["a chain of three steps", { actions_min: 3, actions_max: 5, later_steps_estimated: true }, true, "3 to 5 calls"],
    ["a fixed number of calls", { actions_min: 2, actions_max: 2 }, true, "2 calls"],
    ["a batch with a merge call", { will_batch: true, chunks: 5, actions_min: 6, actions_max: 6 }, true, "5 sections and 6 calls"],
    ["a batch merged without the model", { will_batch: true, chunks: 5, actions_min: 5, actions_max: 5 }, true, "5 sections and 5 calls"],
    // Without a usable section size a small text still runs as one call ...
    ["a small text on an unknown window", { execution_available: false, local_ctx_unavailable: true }, true, "one call"],
  ] as const)("%s", (_name, change, runs, words) => {
    expect(estimateWords({ ...base, ...change })).toEqual({ runs, words });
  });

  it("refuses a text that needs sections when the window gives none, naming its size and Settings", () => {
    const said = estimateWords({ ...base, will_batch: true, chunks: 3, execution_available: false, local_ctx_unavailable: true, est_tokens: 5123 });
    expect(said.runs).toBe(false);
    expect(said.words).toBe(
      "This document (~5123 tokens) needs a larger local context window than is currently available. " +
        "Increase it in Settings → AI → Context Window, or run the Tavvel on a selection.",
    );
  });

  it.each([
    ["a run with no chat model says so and sends to Models", { no_local_model: true, execution_available: false, local_ctx_unavailable: true }, false, "models", "No chat model is loaded"],
    ["a whole-document check on too small a window offers no selection", { will_batch: true, execution_available: false, local_ctx_unavailable: true }, true, "settings", "Context Window."],
    ["a whole-document check with no chat model says so", { will_batch: true, no_local_model: true, execution_available: false, local_ctx_unavailable: true }, true, "models", "Load a chat model in Models"],
  ] as const)("%s", (_name, change, whole, mend, words) => {
    const said = estimateWords({ ...base, ...change }, whole);
    expect(said.runs).toBe(false);
    if (said.runs) return;
    expect(said.mend).toBe(mend);
    expect(said.words).toContain(words);
    expect(said.words).not.toContain("selection");
  });
});
