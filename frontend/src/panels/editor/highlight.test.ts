import { markdownLanguage } from "@codemirror/lang-markdown";
import type { Tree } from "@lezer/common";
import { classHighlighter, highlightTree } from "@lezer/highlight";
import type { MarkdownParser } from "@lezer/markdown";
import { describe, expect, it } from "vitest";
import { highlightRange } from "./highlight";
import { SectionedParser } from "./sectioned-parser";

const text = [
  "# Notes",
  "",
  "Some *emphasis*, **strong** and `code`, a [link](http://x.org).",
  "",
  "## Lists",
  "",
  "- one",
  "- two with ~~struck~~ text",
  "",
  "```js",
  "# a comment in code",
  "```",
  "",
  "> quoted **text**",
  "# Next",
  "Setext",
  "===",
  "",
  "| a | b |",
  "|---|---|",
  "| 1 | 2 |",
  "",
].join("\n");

// The classes of each character of [from, to).
function classes(paint: (put: (a: number, b: number, c: string) => void) => void, from: number, to: number): string[] {
  const out = new Array<string>(to - from).fill("");
  paint((a, b, c) => {
    for (let i = Math.max(a, from); i < Math.min(b, to); i++) out[i - from] = c;
  });
  return out;
}

describe("highlighting by sections", () => {
  const plain = markdownLanguage.parser.parse(text);
  const sectioned: Tree = new SectionedParser(markdownLanguage.parser as MarkdownParser).parse(text);
  const at = (s: string) => text.indexOf(s);
  const ranges: [string, number, number][] = [
    ["the whole text", 0, text.length],
    ["one section", at("## Lists"), at("> quoted")],
    ["across sections", at("strong"), at("Setext") + 3],
    ["inside a line", at("link") - 1, at("link") + 10],
    ["the end", at("| 1"), text.length],
    ["nothing", 5, 5],
  ];
  it.each(ranges)("%s gets the plain parser's classes", (_name, from, to) => {
    const expected = classes((put) => highlightTree(plain, classHighlighter, put, from, to), from, to);
    expect(expected.some((c) => c !== "") || from === to).toBe(true);
    expect(classes((put) => highlightRange(sectioned, from, to, put), from, to)).toEqual(expected);
  });
});
