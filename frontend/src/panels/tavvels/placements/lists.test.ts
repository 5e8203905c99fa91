import { describe, expect, it } from "vitest";
import type { Tavvel } from "../../../core/api/tavvels";
import { placedTavvels, splitBar, withItem } from "./lists";
import { markdownBelow } from "./file-menu";

const t = (id: string, broken = false) => ({ id, name: id, ...(broken ? { broken_reasons: ["bad"] } : {}) }) as Tavvel;
const TAVVELS = [t("a"), t("b"), t("c"), t("broken", true)];

describe("the quick-action bar's split", () => {
  const nine = ["1", "2", "3", "4", "5", "6", "7", "8", "9"];
  it.each<[string, number | null | undefined, number]>([
    ["the default six", 6, 6],
    ["no limit", undefined, 9],
    ["a null limit", null, 9],
    ["a limit above the count", 12, 9],
    ["a limit of none: all under More", 0, 0],
    ["one", 1, 1],
  ])("%s", (_what, max, shown) => {
    const split = splitBar(nine, max);
    expect(split.shown).toEqual(nine.slice(0, shown));
    expect(split.more).toEqual(nine.slice(shown));
  });
});

describe("a placement's tavvels", () => {
  it.each<[string, { enabled: boolean; items: string[] }, string[]]>([
    ["in the stored order", { enabled: true, items: ["c", "a"] }, ["c", "a"]],
    ["unknown ids left out", { enabled: true, items: ["a", "nope", "b"] }, ["a", "b"]],
    ["each once", { enabled: true, items: ["a", "b", "a"] }, ["a", "b"]],
    ["broken ones left out", { enabled: true, items: ["broken", "c"] }, ["c"]],
    ["none when switched off", { enabled: false, items: ["a", "b"] }, []],
  ])("%s", (_what, placement, ids) => {
    expect(placedTavvels(placement, TAVVELS).map((x) => x.id)).toEqual(ids);
  });
});

describe("a folder's Markdown documents", () => {
  it("are the Markdown files below it, in path order", () => {
    const paths = ["/n/b/z.md", "/n/b/a.markdown", "/n/b/notes.txt", "/n/bc/x.md", "/n/b/deep/y.MD", "/n/top.md"];
    expect(markdownBelow("/n/b", paths)).toEqual(["/n/b/a.markdown", "/n/b/deep/y.MD", "/n/b/z.md"]);
    expect(markdownBelow("/n", paths)).toHaveLength(5);
  });
});

describe("a placement switched for one tavvel", () => {
  it.each([
    [["a", "b"], "c", true, ["a", "b", "c"]],
    [["a", "b"], "a", true, ["a", "b"]],
    [["a", "b", "a"], "a", false, ["b"]],
    [["a"], "z", false, ["a"]],
  ])("%j with %s %s gives %j", (items, id, on, after) => {
    expect(withItem(items, id, on)).toEqual(after);
  });
});
