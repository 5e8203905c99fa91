// What a run will cost, in the words the runner shows before it starts.
import type { BatchEstimate } from "../../core/api/tavvel-runs";

// A run that cannot go names the screen where it is mended.
export type EstimateWords = { runs: true; words: string } | { runs: false; words: string; mend: "models" | "settings" };

const calls = (min: number, max: number) =>
  min === max ? (min === 1 ? "one call" : `${min} calls`) : `${min} to ${max} calls`;

// The same words the core gives a local run when no chat model is installed.
export const NO_MODEL_WORDS =
  "No chat model is loaded, so there is no model to run this on. Load a chat model in Models (at the top of the window), then run it again.";

// The same refusal the core gives a single run that does not fit the local model; a check of
// the whole document cannot take a selection, so it is not offered one.
export function refusalWords(estTokens: number, whole = false): string {
  return (
    `This document (~${estTokens} tokens) needs a larger local context window than is currently available. ` +
    (whole ? "Increase it in Settings → AI → Context Window." : "Increase it in Settings → AI → Context Window, or run the Tavvel on a selection.")
  );
}

export function estimateWords(e: BatchEstimate, whole = false): EstimateWords {
  // Without a usable section size only a text that fits one call can run.
  if (e.no_local_model && (!e.execution_available || whole)) return { runs: false, words: NO_MODEL_WORDS, mend: "models" };
  if (!e.execution_available && (e.will_batch || whole)) return { runs: false, words: refusalWords(e.est_tokens, whole), mend: "settings" };
  if (!e.will_batch) return { runs: true, words: calls(e.actions_min, e.actions_max) };
  const sections = e.chunks === 1 ? "one section" : `${e.chunks} sections`;
  return { runs: true, words: `${sections} and ${calls(e.actions_min, e.actions_max)}` };
}
