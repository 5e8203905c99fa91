import { describe, expect, it } from "vitest";
import { readCheck } from "./verdicts";

const position = {
  acceptable: ["Thirty days"],
  coverage: "full",
  evidence: [{ quote: "within 90 days", reason: "Too long.", verdict: "deviation" }],
  id: "payment-terms",
  outcome: "evidence",
  preferred: "Fourteen days",
  priority: "high",
  required: true,
  title: "Payment terms",
  unacceptable: null,
};
const envelope = {
  complete: true,
  document_hash: "sha256:00",
  dropped: 0,
  playbook: { file_name: "a.playbook.md", hash: "sha256:11", header: {}, name: "A", path: "/p/a.playbook.md" },
  positions: [position],
};

describe("readCheck", () => {
  it("reads the positions with their evidence", () => {
    const read = readCheck(JSON.stringify(envelope));
    expect(read).toEqual({
      ok: true,
      value: {
        complete: true,
        documentHash: "sha256:00",
        dropped: 0,
        playbook: { path: "/p/a.playbook.md", fileName: "a.playbook.md", hash: "sha256:11", name: "A" },
        positions: [{ ...position }],
      },
    });
  });
  const broken: [string, unknown][] = [
    ["not JSON", "{"],
    ["an unknown verdict", { ...envelope, positions: [{ ...position, evidence: [{ quote: "q", reason: "", verdict: "maybe" }] }] }],
    ["an unknown outcome", { ...envelope, positions: [{ ...position, outcome: "lost" }] }],
    ["a quote that is no text", { ...envelope, positions: [{ ...position, evidence: [{ quote: 5, reason: "", verdict: "aligned" }] }] }],
    ["no playbook hash", { ...envelope, playbook: { ...envelope.playbook, hash: null } }],
    ["acceptable not a list of texts", { ...envelope, positions: [{ ...position, acceptable: [1] }] }],
  ];
  for (const [name, value] of broken) {
    it(`refuses ${name} whole`, () => {
      expect(readCheck(typeof value === "string" ? value : JSON.stringify(value))).toEqual({ ok: false, error: "The check's answer could not be read." });
    });
  }
});
