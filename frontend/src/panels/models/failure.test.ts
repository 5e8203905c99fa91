import { describe, expect, it } from "vitest";
import { CommandError } from "../../core/errors";
import { missingEmbeddingModel } from "../../core/api/indexing";
import { failureText } from "./failure";

describe("failureText", () => {
  const cases: { error: unknown; words: string }[] = [
    {
      error: new CommandError("hf_search_models", "requesting https://huggingface.co/api/models?search=qwen&filter=gguf"),
      words: "The search failed: Could not reach the model hub.",
    },
    { error: "starting download", words: "The search failed: Could not reach the model hub." },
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
    const text = failureText("Could not list the files", new CommandError("hf_repo_files", "requesting https://hub.example/api/models/a/b/tree/main"));
    expect(text).not.toContain("http");
  });
});

describe("missingEmbeddingModel", () => {
  const cases: { text: string; model: string | null }[] = [
    { text: "embedding model 'nomic-embed-text' is not downloaded — open Settings → Models", model: "nomic-embed-text" },
    { text: "The embedding model 'bge-small' isn't ready. Download it in Settings → Models to enable semantic search.", model: "bge-small" },
    { text: "model 'x' is not an embedding model", model: null },
  ];
  for (const c of cases) {
    it(c.text, () => expect(missingEmbeddingModel(new CommandError("enable_semantic_search", c.text))).toBe(c.model));
  }
});
