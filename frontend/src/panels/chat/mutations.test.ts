import { describe, expect, it } from "vitest";
import type { Mutation } from "../../core/api/chat";
import fixtureJson from "../../../../tests/services/chat/fixtures/edit_mutations.json";
import { applyMutations, charOfUtf16, utf16OfByte, utf16OfChar } from "./mutations";

// The core's own fixture: the edits its tools wrote and the text they make.
interface Fixture {
  name: string;
  text: string;
  mutations: Mutation[];
  result?: string;
}
const fixtures = fixtureJson as unknown as Fixture[];

describe("the edits of a turn apply as the core wrote them", () => {
  const withResult = fixtures.filter((f) => f.result !== undefined && f.mutations.length > 0);
  it("has cases", () => expect(withResult.length).toBeGreaterThan(5));
  for (const f of withResult) {
    it(f.name, () => {
      const applied = applyMutations(f.text, f.mutations);
      expect(applied).toMatchObject({ ok: true, text: f.result });
      // The steps, replayed one after another, give the same text.
      if (!applied.ok) return;
      let text = f.text;
      for (const s of applied.steps) text = text.slice(0, s.from) + s.insert + text.slice(s.to);
      expect(text).toBe(f.result);
    });
  }
});

describe("a list with an edit that does not fit is refused whole", () => {
  const cases: { name: string; mutations: Mutation[]; error: string }[] = [
    { name: "missing find", mutations: [{ type: "replace", find: "zebra", content: "x" }], error: "Edit 1 no longer finds" },
    { name: "empty find", mutations: [{ type: "delete", find: "" }], error: "Edit 1 deletes an empty text." },
    {
      name: "the second edit's anchor went with the first",
      mutations: [
        { type: "replace", find: "seller", content: "buyer" },
        { type: "insert", after: "seller", content: "!" },
      ],
      error: "Edit 2 no longer finds its after text",
    },
    { name: "empty before", mutations: [{ type: "insert_before", before: "", content: "x" }], error: "Edit 1 has an empty before text." },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const applied = applyMutations("The seller delivers.", c.mutations);
      expect(applied.ok).toBe(false);
      if (!applied.ok) expect(applied.error).toContain(c.error);
    });
  }
  it("an empty after inserts at the start", () => {
    expect(applyMutations("body", [{ type: "insert", after: "", content: "head " }])).toMatchObject({ ok: true, text: "head body" });
  });
});

describe("offsets of the core become editor positions", () => {
  const text = "zé😀x";
  it.each([
    [0, 0],
    [1, 1],
    [3, 2],
    [7, 4],
    [8, 5],
    [2, 1],
  ])("byte %i is UTF-16 %i", (byte, utf16) => expect(utf16OfByte(text, byte)).toBe(utf16));
  it.each([
    [0, 0],
    [2, 2],
    [3, 4],
    [4, 5],
  ])("character %i is UTF-16 %i and back", (char, utf16) => {
    expect(utf16OfChar(text, char)).toBe(utf16);
    expect(charOfUtf16(text, utf16)).toBe(char);
  });
});
