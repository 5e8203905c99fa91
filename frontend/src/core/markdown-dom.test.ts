// The renderer's tree for hostile and ordinary Markdown: only its own tags come out, raw HTML
// stays text, and only https addresses become links.
import { describe, expect, it } from "vitest";
import { markdownTree, type MdNode } from "./markdown-dom";

const ALLOWED = new Set(["p", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "ul", "ol", "li", "pre", "hr", "em", "strong", "del", "code", "br", "table", "thead", "tbody", "tr", "th", "td"]);

function walk(nodes: MdNode[], visit: (n: MdNode) => void): void {
  for (const n of nodes) {
    visit(n);
    if (!("text" in n)) walk(n.children, visit);
  }
}
const textOf = (nodes: MdNode[]): string => nodes.map((n) => ("text" in n ? n.text : textOf(n.children))).join("");
const links = (nodes: MdNode[]) => {
  const out: string[] = [];
  walk(nodes, (n) => "link" in n && out.push(n.link));
  return out;
};

describe("hostile Markdown", () => {
  it.each([
    ["an image tag with a handler", '<img src=x onerror="document.title=1">', '<img src=x onerror="document.title=1">'],
    ["a script block", "<script>alert(1)</script>", "<script>alert(1)</script>"],
    ["inline HTML in a paragraph", "Hi <b onclick=x()>there</b>", "Hi <b onclick=x()>there</b>"],
    ["a javascript link", "[click](javascript:alert(1))", "click"],
    ["a data link", "[x](data:text/html,<b>x</b>)", "x"],
    ["an http link", "[site](http://example.com)", "site"],
    ["an autolink to javascript", "<javascript:alert(1)>", "<javascript:alert(1)>"],
    ["an image", "![the alt](https://example.com/a.png)", "the alt"],
    ["an iframe block", "<iframe src='javascript:x()'></iframe>", "<iframe src='javascript:x()'></iframe>"],
    ["an entity", "&lt;script&gt;", "&lt;script&gt;"],
  ])("%s stays text, with no link", (_name, source, text) => {
    const tree = markdownTree(source);
    walk(tree, (n) => {
      if ("tag" in n) expect(ALLOWED.has(n.tag)).toBe(true);
    });
    expect(links(tree)).toEqual([]);
    expect(textOf(tree)).toBe(text);
  });

  it.each([
    ["a link", "[the terms](https://example.com/t)", ["https://example.com/t"]],
    ["an autolink", "<https://example.com>", ["https://example.com"]],
    ["a bare address", "See https://example.com/x today", ["https://example.com/x"]],
  ])("%s to an https address is a link", (_name, source, expected) => {
    expect(links(markdownTree(source))).toEqual(expected);
  });
});

describe("ordinary Markdown", () => {
  it("keeps the structure of an answer", () => {
    const tree = markdownTree("# Title\n\nThe **penalty** is *5%* and `x`.\n\n- one\n- two\n\n```\n<b>code</b>\n```\n\n> quoted", { headingShift: 2 });
    const tags = tree.map((n) => ("tag" in n ? n.tag : "text"));
    expect(tags).toEqual(["h3", "p", "ul", "pre", "blockquote"]);
    expect(textOf([tree[0]!])).toBe("Title");
    const inline = (tree[1] as { children: MdNode[] }).children.map((n) => ("tag" in n ? `${n.tag}:${textOf(n.children)}` : textOf([n])));
    expect(inline).toEqual(["The ", "strong:penalty", " is ", "em:5%", " and ", "code:x", "."]);
    expect(textOf([tree[3]!])).toBe("<b>code</b>");
  });

  it("caps shifted headings at h6 and reads tables", () => {
    const tree = markdownTree("###### Deep\n\n| a | b |\n|---|---|\n| 1 | <i>2</i> |", { headingShift: 3 });
    expect("tag" in tree[0]! && tree[0].tag).toBe("h6");
    expect("tag" in tree[1]! && tree[1].tag).toBe("table");
    expect(textOf([tree[1]!])).toBe("ab1<i>2</i>");
  });
});

describe("an import's preview", () => {
  const notes = (nodes: MdNode[]) => {
    const out: string[] = [];
    walk(nodes, (n) => "note" in n && out.push(textOf(n.children)));
    return out;
  };
  const options = { hideComments: true };

  it.each([
    ["a marker on its own line", "Before\n\n<!-- [image omitted: linked file] -->\n\nAfter", "BeforeAfter", ["Picture left out (linked file)"]],
    ["a marker without a reason", "<!-- [image omitted] -->", "", ["Picture left out"]],
    ["a marker inside a paragraph", "Red: <!-- [image omitted: EMF] --> and blue", "Red:  and blue", ["Picture left out (EMF)"]],
    ["two markers in one block", "<!-- [image omitted: too large] --> <!-- [image omitted] -->", " ", ["Picture left out (too large)", "Picture left out"]],
    ["another comment", "Text <!-- a note to self --> goes on\n\n<!--\nhidden\n-->", "Text  goes on", []],
    ["a comment in a list item", "- one <!-- x -->\n- two", "one two", []],
  ])("%s shows no comment", (_name, source, text, expected) => {
    const tree = markdownTree(source, options);
    expect(textOf(tree).replace(/Picture left out( \([^)]*\))?/g, "")).toBe(text);
    expect(textOf(tree)).not.toContain("<!--");
    expect(notes(tree)).toEqual(expected);
  });

  it("keeps a comment as text unless asked", () => {
    expect(textOf(markdownTree("<!-- [image omitted] -->"))).toBe("<!-- [image omitted] -->");
  });

  it("shows only the pictures it was given, by their address in the text", () => {
    const pictures = new Map([["assets/img-0123456789ab.png", "data:image/png;base64,AAAA"]]);
    const tree = markdownTree("![Red square](assets/img-0123456789ab.png) ![Other](assets/img-ffffffffffff.png) ![Far](https://example.com/a.png)", { pictures });
    const shown: [string, string][] = [];
    walk(tree, (n) => "picture" in n && shown.push([n.picture, textOf(n.children)]));
    expect(shown).toEqual([["data:image/png;base64,AAAA", "Red square"]]);
    expect(textOf(tree)).toBe("Red square Other Far");
  });
});
