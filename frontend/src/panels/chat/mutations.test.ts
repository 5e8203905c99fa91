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

describe("edits apply at the places the core gave, mapped through the user's changes", () => {
  const pl = "Zażółć gęślą jaźń. Umowa w Łodzi.";
  const ja = "第一条　甲と乙。\n第二条　対価 😀 は十円。\n";
  // Places in UTF-16 of the sent text as the earlier edits left it.
  const at = (text: string, needle: string, from = 0) => text.indexOf(needle, from);
  const cases: { name: string; sent: string; shown?: string; mutations: Mutation[]; result: string }[] = [
    {
      name: "Polish, replaced after the diacritics",
      sent: pl,
      mutations: [{ type: "replace", find: "Łodzi", content: "Gdańsku", from: at(pl, "Łodzi"), to: at(pl, "Łodzi") + 5 }],
      result: "Zażółć gęślą jaźń. Umowa w Gdańsku.",
    },
    {
      name: "Japanese and an emoji before the edit, the second edit in the first one's coordinates",
      sent: ja,
      mutations: [
        { type: "replace", find: "対価", content: "報酬", from: at(ja, "対価"), to: at(ja, "対価") + 2 },
        { type: "delete", find: "十円", from: at(ja, "十円"), to: at(ja, "十円") + 2 },
      ],
      result: "第一条　甲と乙。\n第二条　報酬 😀 は。\n",
    },
    {
      name: "two edits touching, then one at the very end",
      sent: "ab",
      mutations: [
        { type: "replace", find: "a", content: "XY", from: 0, to: 1 },
        { type: "replace", find: "b", content: "Z", from: 2, to: 3 },
        { type: "append", content: "!", from: 3, to: 3 },
      ],
      result: "XYZ!",
    },
    {
      name: "the user typed before the edit since",
      sent: ja,
      shown: "前文。" + ja,
      mutations: [{ type: "replace", find: "対価", content: "報酬", from: at(ja, "対価"), to: at(ja, "対価") + 2 }],
      result: "前文。第一条　甲と乙。\n第二条　報酬 😀 は十円。\n",
    },
    {
      name: "the user typed after the edit since; a later edit lands beyond the user's change",
      sent: pl,
      shown: pl + " Podpisano 🙂.",
      mutations: [
        { type: "insert", after: "Zażółć", content: "!", from: 6, to: 6 },
        { type: "append", content: "\nKoniec", from: pl.length + 1, to: pl.length + 1 },
      ],
      result: "Zażółć! gęślą jaźń. Umowa w Łodzi. Podpisano 🙂.\nKoniec",
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const shown = c.shown ?? c.sent;
      const applied = applyMutations(shown, c.mutations, c.sent);
      expect(applied).toMatchObject({ ok: true, text: c.result });
      if (!applied.ok) return;
      let text = shown;
      for (const s of applied.steps) text = text.slice(0, s.from) + s.insert + text.slice(s.to);
      expect(text).toBe(c.result);
    });
  }

  const refused: { name: string; sent: string; shown?: string; mutations: Mutation[]; error: string }[] = [
    { name: "beyond the end", sent: "abc", mutations: [{ type: "delete", find: "c", from: 2, to: 4 }], error: "Edit 1 names a place outside" },
    { name: "negative", sent: "abc", mutations: [{ type: "delete", find: "a", from: -1, to: 1 }], error: "Edit 1 names a place outside" },
    { name: "not a whole number", sent: "abc", mutations: [{ type: "delete", find: "a", from: 0.5, to: 1 }], error: "Edit 1 names a place outside" },
    { name: "descending", sent: "abc", mutations: [{ type: "delete", find: "a", from: 2, to: 1 }], error: "Edit 1 names a place outside" },
    { name: "inside an emoji", sent: "a😀b", mutations: [{ type: "replace", find: "😀", content: "x", from: 2, to: 3 }], error: "Edit 1 names a place outside" },
    {
      name: "a second edit without its place",
      sent: "abc",
      mutations: [{ type: "delete", find: "a", from: 0, to: 1 }, { type: "delete", find: "b" }],
      error: "Edit 2 names a place outside",
    },
    {
      name: "the user changed the edit's own text since",
      sent: "The seller delivers.",
      shown: "The vendor delivers.",
      mutations: [{ type: "replace", find: "seller", content: "buyer", from: 4, to: 10 }],
      error: "Edit 1 touches text changed since the question was asked.",
    },
  ];
  for (const c of refused) {
    it(`refuses ${c.name}`, () => {
      const applied = applyMutations(c.shown ?? c.sent, c.mutations, c.sent);
      expect(applied.ok).toBe(false);
      if (!applied.ok) expect(applied.error).toContain(c.error);
    });
  }
});
