import { ensureSyntaxTree, Language } from "@codemirror/language";
import { markdownLanguage } from "@codemirror/lang-markdown";
import { EditorState } from "@codemirror/state";
import { type Tree, TreeFragment } from "@lezer/common";
import type { MarkdownParser } from "@lezer/markdown";
import { describe, expect, it } from "vitest";
import { SectionedParser, sectionTrees } from "./sectioned-parser";
import { endsOpen, nextHeading } from "./sections";

const plain = markdownLanguage.parser;
const sectioned = new SectionedParser(plain as MarkdownParser);

// Every named node, in order, with its place: what highlighting and the editor read.
function nodes(tree: Tree, from = 0, to = tree.length): string[] {
  const out: string[] = [];
  tree.iterate({ from, to, enter: (n) => void out.push(`${n.name} ${n.from}-${n.to}`) });
  return out;
}

const sample = [
  "---",
  "title: notes",
  "# a comment in the YAML",
  "---",
  "",
  "# First",
  "",
  "Text with *emphasis* and `code`.",
  "",
  "```sh",
  "# not a heading: a shell comment",
  "echo hi",
  "```",
  "",
  "## Second",
  "",
  "Setext title",
  "============",
  "",
  "- a list",
  "- that ends",
  "# Third right after the list",
  "> a quote",
  "# Fourth after the quote",
  "| a | b |",
  "|---|---|",
  "| 1 | 2 |",
  "# Fifth after a table",
  "<div>",
  "# inside the HTML block",
  "</div>",
  "",
  "<!-- a comment",
  "",
  "# still in the comment -->",
  "#hashtag, not a heading",
  "    # indented code",
  "#",
  "###### Six",
  "####### seven is text",
  "~~~",
  "# in a tilde fence",
  "~~~~",
  "# after it",
  "```",
  "# in a fence that never closes",
  "",
].join("\n");

describe("the sectioned parse gives the plain parser's tree", () => {
  const documents: [string, string][] = [
    ["empty", ""],
    ["no heading", "Just a paragraph.\n\nAnd another.\n"],
    ["one heading, no line break", "# Title"],
    ["headings only", "# a\n## b\n### c\n"],
    ["the mixed sample", sample],
    ["the sample with CRLF", sample.replace(/\n/g, "\r\n")],
    ["a fence closed by a longer one", "```\n# a\n`````\n# b\n"],
    ["a backtick line that is no fence", "``` a`b\n# heading\n"],
    ["a fence inside a list", "- ```\n# heading after\n```\n# c\n"],
    ["a processing instruction", "<?php\n# x\n?>\n# y\n"],
    ["a link reference across lines", "[a]:\n# b\n\n[c]: /u\n'title'\n# d\n"],
  ];
  it.each(documents)("%s", (_name, text) => {
    expect(nodes(sectioned.parse(text))).toEqual(nodes(plain.parse(text)));
  });
});

describe("the section scan", () => {
  const cases: [string, string, number][] = [
    ["the next heading", "# a\ntext\n## b\n", 9],
    ["none: the end", "# a\ntext\n", 9],
    ["a fence hides a heading", "# a\n```\n# no\n```\n# yes\n", 17],
    ["a longer fence closes", "# a\n~~~\n# no\n~~~~~\n# yes\n", 19],
    ["a shorter fence does not close", "# a\n````\n# no\n```\n# no\n", 23],
    ["hashtags are text", "# a\n#tag\n#\n", 9],
  ];
  it.each(cases)("%s", (_name, text, at) => {
    expect(nextHeading({ length: text.length, lineChunks: false, chunk: (p) => text.slice(p), read: (a, b) => text.slice(a, b) }, 0, text.length)).toBe(at);
  });

  const open: [string, string, boolean][] = [
    ["a closed fence", "```\ncode\n```\n", false],
    ["an open fence", "```\ncode\n", true],
    ["an empty open fence", "```", true],
    ["an HTML block", "<div>\nx\n", true],
    ["a comment", "<!-- x\n", true],
    ["a paragraph", "text\n", false],
    ["nothing", "", false],
  ];
  it.each(open)("%s at the end is open: %s", (_name, text, expected) => {
    expect(endsOpen(plain.parse(text))).toBe(expected);
  });
});

// Applies one edit to `text`, then parses the result with the last tree's fragments.
function edit(text: string, tree: Tree, from: number, to: number, insert: string) {
  const next = text.slice(0, from) + insert + text.slice(to);
  const fragments = TreeFragment.applyChanges(TreeFragment.addTree(tree), [
    { fromA: from, toA: to, fromB: from, toB: from + insert.length },
  ]);
  return { next, tree: sectioned.parse(next, fragments) };
}

describe("an edit parsed with the last tree's fragments", () => {
  const at = (s: string) => sample.indexOf(s);
  const cases: [string, number, number, string][] = [
    ["typing inside a section", at("Text with") + 4, at("Text with") + 4, "more "],
    ["a deletion across a heading", at("echo hi"), at("Setext"), ""],
    ["joining a heading to the line before", at("## Second") - 1, at("## Second"), ""],
    ["a heading made from text", at("Setext title"), at("Setext title"), "# "],
    ["a heading unmade", at("# Third"), at("# Third") + 2, ""],
    ["a heading added at the end", sample.length, sample.length, "```\n# closed\n```\n# New\n"],
    ["a heading removed at the end", at("###### Six"), sample.length, ""],
    ["the front matter edited", at("title"), at("title") + 5, "name"],
    ["the front matter opened", 0, 4, ""],
    ["a fence closed early", at("# not a heading"), at("# not a heading"), "```\n"],
    ["a fence opened above headings", at("# First"), at("# First"), "```\n"],
    ["a fence's end removed", at("```\n\n## Second"), at("```\n\n## Second") + 4, ""],
    ["a setext underline added", at("- a list") - 1, at("- a list") - 1, "\n---"],
    ["an HTML block ended", at("# inside the HTML"), at("# inside the HTML"), "\n"],
  ];
  it.each(cases)("%s", (_name, from, to, insert) => {
    const { next, tree } = edit(sample, sectioned.parse(sample), from, to, insert);
    expect(nodes(tree)).toEqual(nodes(plain.parse(next)));
  });

  it("keeps the trees of the sections it did not touch", () => {
    const text = Array.from({ length: 50 }, (_, i) => `# Part ${i}\n\nText of part ${i}.\n\n`).join("");
    const before = sectioned.parse(text);
    const { tree } = edit(text, before, text.length, text.length, "typed");
    const old = sectionTrees(before);
    const now = sectionTrees(tree);
    expect(old).toHaveLength(50);
    expect(now).toHaveLength(50);
    expect(now.slice(0, 49).every((t, i) => t === old[i])).toBe(true);
    expect(now[49]).not.toBe(old[49]);
  });

  // Many random edits, each built on the last tree, against a fresh plain parse.
  it("follows random edits", () => {
    const pieces = ["# h\n", "## h2\n", "text\n", "\n", "```\n", "~~~\n", "<div>\n", "-->\n", "<!--\n", "- item\n", "> q\n", "===\n", "---\n", "| a |\n|---|\n", "    code\n", "#", "`", "\n\n", "  - nested\n", "   ```\n", "<?x\n", "?>\n", "[a]: /u\n", "1. one\n", "<pre>\n", "</pre>\n", "\t"];
    let seed = 0;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    for (const start of [5, 7, 11, 23, 31, 37, 41, 43, 47, 53]) {
    seed = start;
    let text = sample;
    let tree = sectioned.parse(text);
    for (let i = 0; i < 300; i++) {
      const from = random(text.length + 1);
      const to = random(4) === 0 ? Math.min(text.length, from + random(40)) : from;
      const insert = to > from && random(2) === 0 ? "" : pieces[random(pieces.length)]!;
      ({ next: text, tree } = edit(text, tree, from, to, insert));
      expect(nodes(tree), `seed ${start}, edit ${i}: ${JSON.stringify(insert)} at ${from}-${to}`).toEqual(nodes(plain.parse(text)));
    }
    }
  });
});

describe("in the editor's state", () => {
  const language = new Language(markdownLanguage.data, sectioned, [], "markdown");
  const long = Array.from({ length: 400 }, (_, i) => `## Section ${i}\n\nSome *text* of ${i}.\n\n- a\n- b\n\n`).join("");

  it("parses part of a long text, then the rest, as the plain parser does", () => {
    let state = EditorState.create({ doc: long, extensions: [language] });
    const upto = Math.floor(long.length / 3);
    const part = ensureSyntaxTree(state, upto, 1e9)!;
    expect(part.length).toBeGreaterThanOrEqual(upto);
    expect(part.length).toBeLessThan(long.length);
    const full = plain.parse(long);
    const covered = long.lastIndexOf("## Section", upto);
    expect(nodes(part, 0, covered).slice(1)).toEqual(nodes(full, 0, covered).slice(1));
    state = state.update({ changes: { from: 10, insert: "x" } }).state;
    const whole = ensureSyntaxTree(state, state.doc.length, 1e9)!;
    expect(nodes(whole)).toEqual(nodes(plain.parse(state.doc.toString())));
  });

  it("follows typing at the end", () => {
    let state = EditorState.create({ doc: long, extensions: [language] });
    ensureSyntaxTree(state, state.doc.length, 1e9);
    for (const ch of "# New\n\nwords") {
      state = state.update({ changes: { from: state.doc.length, insert: ch } }).state;
      ensureSyntaxTree(state, state.doc.length, 1e9);
    }
    const tree = ensureSyntaxTree(state, state.doc.length, 1e9)!;
    expect(nodes(tree)).toEqual(nodes(plain.parse(state.doc.toString())));
  });
});
