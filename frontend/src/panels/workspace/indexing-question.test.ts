import { describe, expect, it } from "vitest";
import type { FileInfo } from "../../core/api/workspace";
import { documentsToRegister, indexingQuestion } from "./indexing-question";

const file = (name: string, isIndexed: boolean): FileInfo => ({
  path: `/w/${name}`,
  name,
  size: 1,
  modifiedAt: "2026-01-01T00:00:00+00:00",
  isIndexed,
});

describe("switching indexing on asks first", () => {
  it("counts only documents not in the index", () => {
    expect(
      documentsToRegister([
        file("a.md", false),
        file("b.MARKDOWN", false),
        file("c.txt", true),
        file("d.png", false),
        file("e.txt", false),
      ]),
    ).toBe(3);
  });
  it.each([
    { count: 0, cut: false, has: "in the index already" },
    { count: 1, cut: false, has: "1 document will be added" },
    { count: 20, cut: false, has: "20 documents will be added" },
    { count: 100000, cut: true, has: "at least 100,000 documents" },
  ])("$count documents", ({ count, cut, has }) => {
    const text = indexingQuestion("notes", count, cut);
    expect(text).toContain(has);
    expect(text.startsWith("Index the documents of notes?")).toBe(true);
  });
});
