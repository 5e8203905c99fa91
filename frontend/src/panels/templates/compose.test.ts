import { describe, expect, it } from "vitest";
import { composeDocument, fileNameFor, newDocumentId } from "./compose";

describe("a document from a template", () => {
  it("gets a fresh id in the document id form", () => {
    expect(newDocumentId((b) => b.map((_, i) => [0, 15, 16, 171, 205, 255][i]!))).toBe("doc_000f10abcdff");
    const a = newDocumentId();
    expect(a).toMatch(/^doc_[0-9a-f]{12}$/);
    expect(newDocumentId()).not.toBe(a);
  });

  it.each([
    [null, "---\nid: doc_1\n---\n\n# Body\n"],
    ["client: ACME\ntags:\n- offer\n", "---\nid: doc_1\nclient: ACME\ntags:\n- offer\n---\n\n# Body\n"],
    ["status: draft", "---\nid: doc_1\nstatus: draft\n---\n\n# Body\n"],
  ])("puts the id before the inherited keys %j", (extra, text) => {
    expect(composeDocument({ name: "N", kind: "document", output: "md", extra_frontmatter: extra, body: "# Body\n" }, "doc_1")).toBe(text);
  });

  it.each([
    ["Quarterly Report", "document", "Quarterly Report.md"],
    ["Q3 / Q4: Plan?", "document", "Q3 - Q4- Plan.md"],
    ["...", "document", "Untitled.md"],
    ["Supply", "playbook", "Supply.playbook.md"],
  ] as const)("names the file of %j", (name, kind, file) => {
    expect(fileNameFor(name, kind)).toBe(file);
  });
});
