import { describe, expect, it } from "vitest";
import { matchScore, paletteEntries, recentAfterRun } from "./palette-filter";

const TAVVELS = [
  { id: "summarize", name: "Summarize" },
  { id: "translate", name: "Translate" },
  { id: "fix-grammar", name: "Fix Grammar" },
  { id: "risk-assessment", name: "Risk Assessment" },
  { id: "plain-language-notes", name: "Plain Language Notes" },
  { id: "simplify", name: "Simplify" },
  { id: "change-tone", name: "Change Tone" },
];
const ALL = { show_recent: true, recent_limit: 5 };
const names = (query: string, recent: string[] = [], settings = ALL) =>
  paletteEntries(TAVVELS, query, recent, settings).map((e) => (e.recent ? `${e.item.name} (recent)` : e.item.name));

describe("the palette's list", () => {
  it.each<[string, string, string[], string[]]>([
    ["nothing typed: all by name", "", [], ["Change Tone", "Fix Grammar", "Plain Language Notes", "Risk Assessment", "Simplify", "Summarize", "Translate"]],
    ["the name's start first, then a word's start, then inside a word", "s", [], ["Simplify", "Summarize", "Risk Assessment", "Translate", "Plain Language Notes"]],
    ["a word's start beats inside a word", "gram", [], ["Fix Grammar"]],
    ["letters in order, the fewest gaps first", "smz", [], ["Summarize"]],
    ["scattered across words", "rska", [], ["Risk Assessment"]],
    ["case and blanks do not count", "  TRANS ", [], ["Translate"]],
    ["the id matches too", "fix-g", [], ["Fix Grammar"]],
    ["nothing matches", "zzz", [], []],
    ["inside words, the earliest first", "t", ["translate"], ["Translate (recent)", "Change Tone", "Risk Assessment", "Plain Language Notes"]],
  ])("%s", (_what, query, recent, expected) => {
    expect(names(query, recent)).toEqual(expected);
  });

  it("gives a tie to the recent run, then goes by name", () => {
    const two = [
      { id: "b", name: "Tone B" },
      { id: "a", name: "Tone A" },
      { id: "c", name: "Tone C" },
    ];
    const order = paletteEntries(two, "tone", ["c"], ALL).map((e) => e.item.id);
    expect(order).toEqual(["c", "a", "b"]);
  });

  it("puts the recent runs first, newest first, then the rest by name", () => {
    expect(names("", ["translate", "summarize", "gone"]).slice(0, 3)).toEqual([
      "Translate (recent)",
      "Summarize (recent)",
      "Change Tone",
    ]);
  });

  it.each([
    ["the recent list switched off", { show_recent: false, recent_limit: 5 }, ["Change Tone", "Fix Grammar"]],
    ["a limit of one", { show_recent: true, recent_limit: 1 }, ["Translate (recent)", "Change Tone"]],
    ["a limit of none", { show_recent: true, recent_limit: 0 }, ["Change Tone", "Fix Grammar"]],
  ])("follows the settings: %s", (_what, settings, first) => {
    expect(names("", ["translate", "summarize"], settings).slice(0, 2)).toEqual(first);
  });

  it("scores no match as null and a prefix above a word start", () => {
    expect(matchScore("x", "Summarize")).toBeNull();
    expect(matchScore("ri", "Risk")!).toBeGreaterThan(matchScore("ri", "Fix Risk")!);
  });
});

describe("the recent runs", () => {
  it.each([
    [[], "a", 5, ["a"]],
    [["b", "a", "c"], "a", 5, ["a", "b", "c"]],
    [["b", "c", "d"], "a", 3, ["a", "b", "c"]],
    [["b"], "a", 0, []],
  ])("%j after running %s (keep %i): %j", (before, id, keep, after) => {
    expect(recentAfterRun(before, id, keep)).toEqual(after);
  });
});
