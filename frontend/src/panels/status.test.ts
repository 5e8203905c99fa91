import { describe, expect, it } from "vitest";
import { blockedText, embeddingMissing, type EmbeddingState } from "./status";

describe("waiting documents that cannot be indexed say why", () => {
  const cases: { pending: number; state: EmbeddingState; action: string | null }[] = [
    { pending: 20, state: "no-model", action: "Download" },
    { pending: 20, state: "not-downloaded", action: "Download" },
    { pending: 20, state: "off", action: "Models" },
    { pending: 0, state: "no-model", action: null },
    { pending: 0, state: "off", action: null },
    { pending: 20, state: "ready", action: null },
    { pending: 20, state: "unknown", action: null },
  ];
  it.each(cases)("$pending waiting, embedding $state", ({ pending, state, action }) => {
    const blocker = blockedText(pending, state);
    expect(blocker?.action ?? null).toBe(action);
    if (blocker) expect(blocker.why.endsWith("to index.")).toBe(true);
  });
});

describe("an embedding model to download is said alike everywhere", () => {
  it("names the model when there is one", () => {
    expect(blockedText(3, "not-downloaded", "nomic-embed")).toEqual(embeddingMissing("nomic-embed"));
    expect(embeddingMissing("nomic-embed").why).toContain("nomic-embed is not downloaded");
    expect(embeddingMissing(null)).toEqual({ why: "Download an embedding model to index.", action: "Download" });
  });
  it("never sends the user elsewhere for it", () => {
    for (const model of ["nomic-embed", null]) expect(embeddingMissing(model).why).not.toContain("Settings");
  });
});
