// What a run will cost, in the words the runner shows before it starts.
import type { BatchEstimate } from "../../core/api/tavvel-runs";

export type EstimateWords = { runs: true; words: string } | { runs: false; words: string };

const calls = (min: number, max: number) =>
  min === max ? (min === 1 ? "one call" : `${min} calls`) : `${min} to ${max} calls`;

// The same refusal the core gives a single run that does not fit the local model.
export function refusalWords(estTokens: number): string {
  return (
    `This document (~${estTokens} tokens) needs a larger local context window than is currently available. ` +
    "Increase it in Settings → AI → Context Window, or run the Tavvel on a selection."
  );
}

export function estimateWords(e: BatchEstimate): EstimateWords {
  // Without a usable section size only a text that fits one call can run.
  if (!e.execution_available && e.will_batch) return { runs: false, words: refusalWords(e.est_tokens) };
  if (!e.will_batch) return { runs: true, words: calls(e.actions_min, e.actions_max) };
  const sections = e.chunks === 1 ? "one section" : `${e.chunks} sections`;
  return { runs: true, words: `${sections} and ${calls(e.actions_min, e.actions_max)}` };
}
