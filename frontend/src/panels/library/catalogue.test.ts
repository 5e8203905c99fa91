import { describe, expect, it } from "vitest";
import type { Tavvel } from "../../core/api/tavvels";
import { groupTavvels, matches } from "./catalogue";
import { blankTavvel } from "./record";

function tavvel(id: string, name: string, category?: string, extra: Partial<Tavvel> = {}): Tavvel {
  const t = { ...blankTavvel(new Date(0)), id, name, ...extra };
  return { ...t, ui: category === undefined ? {} : { category } };
}

const list: Tavvel[] = [
  tavvel("expand", "Expand", "writing", { description: "Makes a passage longer" }),
  tavvel("fix-sql", "Fix SQL", "code"),
  tavvel("loose", "Loose ends"),
  tavvel("risk-assessment", "Risk assessment", "analysis", { meta: { ...blankTavvel(new Date(0)).meta, tags: ["legal"] } }),
  tavvel("summarize", "Summarize", "writing"),
  tavvel("weird", "Weird", "misc"),
  tavvel("blank", "Blank category", "  "),
];

describe("the library groups tavvels by category", () => {
  const cases: { name: string; query: string; groups: [string, string[]][] }[] = [
    {
      name: "known categories in their order, an unknown one after them, none last",
      query: "",
      groups: [
        ["Writing", ["expand", "summarize"]],
        ["Analysis", ["risk-assessment"]],
        ["Code", ["fix-sql"]],
        ["Misc", ["weird"]],
        ["Other", ["loose", "blank"]],
      ],
    },
    { name: "a search leaves out the groups it empties", query: "sum", groups: [["Writing", ["summarize"]]] },
    { name: "the description is searched, in any case", query: "LONGER", groups: [["Writing", ["expand"]]] },
    { name: "tags are searched", query: "legal", groups: [["Analysis", ["risk-assessment"]]] },
    { name: "the category is searched", query: "code", groups: [["Code", ["fix-sql"]]] },
    { name: "every word must match", query: "risk legal", groups: [["Analysis", ["risk-assessment"]]] },
    { name: "words matching different tavvels find none", query: "expand summarize", groups: [] },
    { name: "spaces alone are no query", query: "   ", groups: groupsOfAll() },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(groupTavvels(list, c.query).map((g) => [g.title, g.tavvels.map((t) => t.id)])).toEqual(c.groups);
    });
  }

  it("keeps the stored category of a group", () => {
    expect(groupTavvels(list, "").map((g) => g.category)).toEqual(["writing", "analysis", "code", "misc", null]);
  });
});

function groupsOfAll(): [string, string[]][] {
  return [
    ["Writing", ["expand", "summarize"]],
    ["Analysis", ["risk-assessment"]],
    ["Code", ["fix-sql"]],
    ["Misc", ["weird"]],
    ["Other", ["loose", "blank"]],
  ];
}

describe("a search matches", () => {
  const t = tavvel("plain-language-notes", "Plain-language notes", "writing");
  const cases: [string, boolean][] = [
    ["plain", true],
    ["NOTES", true],
    ["language-notes", true],
    ["plain-language-notes", true],
    ["notes plain", true],
    ["translate", false],
  ];
  for (const [query, expected] of cases) {
    it(`"${query}" ${expected ? "finds" : "does not find"} it`, () => expect(matches(t, query)).toBe(expected));
  }
});
