// The one way Markdown from outside (a model's answer, a tavvel's text) reaches the page: the
// `@lezer/markdown` tree turned into DOM nodes. Every piece of text goes in as a text node;
// raw HTML in the source stays text; an image is its description, never loaded, unless the
// caller hands over the picture itself; a link is a link only to an https address and opens
// through the caller's opener (the shell's), so nothing in it navigates the page or runs.
import { GFM, parser as commonmark } from "@lezer/markdown";
import type { SyntaxNode } from "@lezer/common";
import { element } from "./dom";

export type Opener = (address: string) => void;

// The built tree, before it becomes DOM: only these tags ever come out.
export type BlockTag = "p" | "h1" | "h2" | "h3" | "h4" | "h5" | "h6" | "blockquote" | "ul" | "ol" | "li" | "pre" | "hr";
export type InlineTag = "em" | "strong" | "del" | "code" | "br";
export type TableTag = "table" | "thead" | "tbody" | "tr" | "th" | "td";
export type MdNode =
  | { text: string }
  | { tag: BlockTag | InlineTag | TableTag; children: MdNode[] }
  | { link: string; children: MdNode[] }
  // A picture the caller gave (its address is the caller's, never the text's); the children are
  // its description.
  | { picture: string; children: MdNode[] }
  // Where an import left a picture out: the converter's comment, said in words.
  | { note: "omitted"; children: MdNode[] };

export interface MarkdownOptions {
  // Added to each heading's level (at most h6), so an answer's headings sit below the page's.
  headingShift?: number;
  // Pictures to show, by the image address the text gives (such as "assets/img-….png"): a
  // data or blob address the caller made. Any other image stays its description.
  pictures?: ReadonlyMap<string, string>;
  // HTML comments are left out instead of shown as text, and an import's marker of a picture
  // it left out becomes a note.
  hideComments?: boolean;
}

// The converters' marker where a picture was left out, with its reason when it has one.
const OMITTED = /^<!--\s*\[image omitted(?::\s*([^\]]*))?\]\s*-->$/;
const COMMENT = /<!--[\s\S]*?-->/g;

function omittedNote(comment: string): MdNode | null {
  const m = OMITTED.exec(comment.trim());
  if (!m) return null;
  const why = m[1]?.trim();
  return { note: "omitted", children: [{ text: why ? `Picture left out (${why})` : "Picture left out" }] };
}

const parser = commonmark.configure(GFM);

const MARKS = new Set([
  "EmphasisMark",
  "CodeMark",
  "CodeInfo",
  "LinkMark",
  "HeaderMark",
  "QuoteMark",
  "ListMark",
  "StrikethroughMark",
  "TableDelimiter",
  "LinkTitle",
  "LinkLabel",
]);

// Only https addresses become links.
export function linkAddress(address: string): string | null {
  const trimmed = address.trim();
  return /^https:\/\/[^\s]+$/i.test(trimmed) ? trimmed : null;
}

function children(node: SyntaxNode): SyntaxNode[] {
  const out: SyntaxNode[] = [];
  for (let c = node.firstChild; c; c = c.nextSibling) out.push(c);
  return out;
}

class Builder {
  private readonly shift: number;
  constructor(
    private readonly src: string,
    private readonly options: MarkdownOptions,
  ) {
    this.shift = options.headingShift ?? 0;
  }

  // Text holding HTML comments, without them: the omitted-picture markers as notes.
  private withoutComments(text: string): MdNode[] {
    const out: MdNode[] = [];
    let at = 0;
    for (const m of text.matchAll(COMMENT)) {
      if (m.index > at) out.push({ text: text.slice(at, m.index) });
      const note = omittedNote(m[0]);
      if (note) out.push(note);
      at = m.index + m[0].length;
    }
    if (at < text.length) out.push({ text: text.slice(at) });
    return out;
  }

  private slice(from: number, to: number): string {
    return this.src.slice(from, to);
  }

  // The inline content of [from, to) inside `node`: text between the children, the children
  // by kind.
  inline(node: SyntaxNode, from = node.from, to = node.to): MdNode[] {
    const out: MdNode[] = [];
    let at = from;
    const text = (a: number, b: number) => {
      if (b > a) out.push({ text: this.slice(a, b) });
    };
    for (const child of children(node)) {
      if (child.to <= from || child.from >= to) continue;
      text(at, child.from);
      at = child.to;
      out.push(...this.inlineNode(child));
    }
    text(at, to);
    return out;
  }

  private inlineNode(node: SyntaxNode): MdNode[] {
    const name = node.name;
    if (MARKS.has(name)) return [];
    switch (name) {
      case "Escape":
        return [{ text: this.slice(node.from + 1, node.to) }];
      case "HardBreak":
        return [{ tag: "br", children: [] }];
      case "Emphasis":
        return [{ tag: "em", children: this.inline(node) }];
      case "StrongEmphasis":
        return [{ tag: "strong", children: this.inline(node) }];
      case "Strikethrough":
        return [{ tag: "del", children: this.inline(node) }];
      case "InlineCode": {
        const marks = children(node).filter((c) => c.name === "CodeMark");
        const from = marks[0]?.to ?? node.from;
        const to = marks.length > 1 ? marks[marks.length - 1]!.from : node.to;
        return [{ tag: "code", children: [{ text: this.slice(from, to) }] }];
      }
      case "Link":
      case "Image": {
        const marks = children(node).filter((c) => c.name === "LinkMark");
        const open = marks[0];
        const close = marks.find((m) => this.slice(m.from, m.to) === "]");
        const label = open && close ? this.inline(node, open.to, close.from) : [{ text: this.slice(node.from, node.to) }];
        if (name === "Image") {
          const url = node.getChild("URL");
          const picture = url ? this.options.pictures?.get(this.slice(url.from, url.to)) : undefined;
          return picture ? [{ picture, children: label }] : label;
        }
        const url = node.getChild("URL");
        const address = url ? linkAddress(this.slice(url.from, url.to)) : null;
        return address ? [{ link: address, children: label }] : label;
      }
      case "Autolink":
      case "URL": {
        const url = name === "URL" ? node : node.getChild("URL");
        const raw = url ? this.slice(url.from, url.to) : this.slice(node.from, node.to);
        const address = linkAddress(raw);
        return address ? [{ link: address, children: [{ text: raw }] }] : [{ text: this.slice(node.from, node.to) }];
      }
      case "Comment":
        if (this.options.hideComments) return this.withoutComments(this.slice(node.from, node.to));
        return [{ text: this.slice(node.from, node.to) }];
      default:
        // Raw HTML, entities, comments and anything unknown: the source as text.
        return [{ text: this.slice(node.from, node.to) }];
    }
  }

  blocks(node: SyntaxNode): MdNode[] {
    return children(node).flatMap((c) => this.block(c));
  }

  private block(node: SyntaxNode): MdNode[] {
    const name = node.name;
    const heading = /^(?:ATX|Setext)Heading(\d)$/.exec(name);
    if (heading) {
      const level = Math.min(6, Number(heading[1]) + this.shift);
      return [{ tag: `h${level}` as BlockTag, children: trimEnds(this.inline(node)) }];
    }
    switch (name) {
      case "Paragraph":
        return [{ tag: "p", children: this.inline(node) }];
      case "Blockquote":
        return [{ tag: "blockquote", children: this.blocks(node) }];
      case "BulletList":
        return [{ tag: "ul", children: this.blocks(node) }];
      case "OrderedList":
        return [{ tag: "ol", children: this.blocks(node) }];
      case "ListItem":
        return [{ tag: "li", children: this.blocks(node) }];
      case "Task":
        return [{ tag: "p", children: [{ text: this.slice(node.from, node.to) }] }];
      case "HorizontalRule":
        return [{ tag: "hr", children: [] }];
      case "FencedCode": {
        const code = node.getChild("CodeText");
        return [{ tag: "pre", children: [{ tag: "code", children: [{ text: code ? this.slice(code.from, code.to) : "" }] }] }];
      }
      case "CodeBlock": {
        const lines = this.slice(node.from, node.to).split("\n").map((l) => l.replace(/^ {1,4}/, ""));
        return [{ tag: "pre", children: [{ tag: "code", children: [{ text: lines.join("\n") }] }] }];
      }
      case "Table":
        return [this.table(node)];
      case "LinkReference":
        return [];
      case "ListMark":
      case "QuoteMark":
        return [];
      case "CommentBlock": {
        if (!this.options.hideComments) return [{ tag: "p", children: [{ text: this.slice(node.from, node.to) }] }];
        const kept = trimEnds(this.withoutComments(this.slice(node.from, node.to)));
        return kept.length > 0 ? [{ tag: "p", children: kept }] : [];
      }
      default:
        // Raw HTML blocks and anything unknown: the source as a paragraph of text.
        return [{ tag: "p", children: [{ text: this.slice(node.from, node.to) }] }];
    }
  }

  private table(node: SyntaxNode): MdNode {
    const row = (r: SyntaxNode, cell: "th" | "td"): MdNode => ({
      tag: "tr",
      children: children(r)
        .filter((c) => c.name === "TableCell")
        .map((c) => ({ tag: cell, children: trimEnds(this.inline(c)) })),
    });
    const head = children(node).filter((c) => c.name === "TableHeader");
    const rows = children(node).filter((c) => c.name === "TableRow");
    return {
      tag: "table",
      children: [
        { tag: "thead", children: head.map((h) => row(h, "th")) },
        { tag: "tbody", children: rows.map((r) => row(r, "td")) },
      ],
    };
  }
}

function trimEnds(nodes: MdNode[]): MdNode[] {
  const first = nodes[0];
  if (first && "text" in first) nodes[0] = { text: first.text.trimStart() };
  const last = nodes[nodes.length - 1];
  if (last && "text" in last) nodes[nodes.length - 1] = { text: last.text.trimEnd() };
  return nodes.filter((n) => !("text" in n) || n.text !== "");
}

function plainText(nodes: MdNode[]): string {
  return nodes.map((n) => ("text" in n ? n.text : plainText(n.children))).join("");
}

// The Markdown text as the tree above.
export function markdownTree(text: string, options: MarkdownOptions = {}): MdNode[] {
  const src = text.replace(/\r\n?/g, "\n");
  const tree = parser.parse(src);
  return new Builder(src, options).blocks(tree.topNode);
}

function toDom(node: MdNode, open: Opener): Node {
  if ("text" in node) return document.createTextNode(node.text);
  if ("picture" in node) {
    const img = element("img", { src: node.picture, alt: plainText(node.children), className: "md-picture" });
    img.title = img.alt;
    return img;
  }
  if ("note" in node) return element("span", { className: "md-note" }, node.children.map((c) => toDom(c, open)));
  if ("link" in node) {
    const address = node.link;
    const a = element("a", { href: "#", title: address }, node.children.map((c) => toDom(c, open)));
    a.addEventListener("click", (e) => {
      e.preventDefault();
      open(address);
    });
    return a;
  }
  return element(node.tag, {}, node.children.map((c) => toDom(c, open)));
}

// The Markdown text as DOM nodes under one element of `className`.
export function markdownNodes(text: string, open: Opener, className = "markdown", options: MarkdownOptions = {}): HTMLElement {
  return element("div", { className }, markdownTree(text, options).map((n) => toDom(n, open)));
}
