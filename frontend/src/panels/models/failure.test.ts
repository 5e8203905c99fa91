import { describe, expect, it } from "vitest";
import { CommandError, commandError } from "../../core/errors";
import { failureText } from "./failure";

describe("failureText", () => {
  const cases: { error: unknown; words: string }[] = [
    {
      error: new CommandError("hf_search_models", "requesting https://huggingface.co/api/models?search=qwen&filter=gguf", "unreachable"),
      words: "The search failed: Could not reach the model hub.",
    },
    { error: commandError("hf_search_models", { message: "starting download", kind: "timed_out" }), words: "The search failed: Could not reach the model hub." },
    // Words once matched say nothing without their kind: they are shown as they are.
    { error: new CommandError("download_hf_model", "starting download"), words: "The search failed: starting download" },
    {
      error: new CommandError("hf_search_models", "Hugging Face rate limit reached — add an access token in Settings, or try again shortly"),
      words: "The search failed: Hugging Face rate limit reached — add an access token in Settings, or try again shortly",
    },
    { error: new Error("not found on Hugging Face: https://huggingface.co/x"), words: "The search failed: not found on Hugging Face: https://huggingface.co/x" },
  ];
  for (const c of cases) {
    it(`says ${c.words}`, () => {
      expect(failureText("The search failed", c.error)).toBe(c.words);
    });
  }

  it("names no address when the hub was not reached", () => {
    const text = failureText("Could not list the files", new CommandError("hf_repo_files", "requesting https://hub.example/api/models/a/b/tree/main", "unreachable"));
    expect(text).not.toContain("http");
  });
});
