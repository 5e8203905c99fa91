// The model's Markdown as DOM nodes: paragraphs, headings, lists, quotes, fenced code,
// inline code, bold, italics and links. Every piece of text goes in as a text node, so
// nothing the model writes is ever parsed as HTML; a link opens only through `open`, the
// shell's opener, which takes only https addresses.
import { element } from "../../core/dom";

export type Opener = (address: string) => void;

const INLINE = /(`[^`\n]+`)|(\*\*[^*\n]+\*\*)|(\*[^*\n]+\*|_[^_\n]+_)|(\[[^\]\n]+\]\([^)\s]+\))/;

export function inlineNodes(text: string, open: Opener): Node[] {
  const out: Node[] = [];
  let rest = text;
  while (rest.length > 0) {
    const m = INLINE.exec(rest);
    if (!m) {
      out.push(document.createTextNode(rest));
      break;
    }
    if (m.index > 0) out.push(document.createTextNode(rest.slice(0, m.index)));
    const token = m[0];
    if (m[1]) out.push(element("code", { textContent: token.slice(1, -1) }));
    else if (m[2]) out.push(element("strong", {}, inlineNodes(token.slice(2, -2), open)));
    else if (m[3]) out.push(element("em", {}, inlineNodes(token.slice(1, -1), open)));
    else {
      const close = token.indexOf("](");
      const label = token.slice(1, close);
      const address = token.slice(close + 2, -1);
      const link = element("a", { textContent: label, href: "#" });
      link.title = address;
      link.addEventListener("click", (e) => {
        e.preventDefault();
        open(address);
      });
      out.push(link);
    }
    rest = rest.slice(m.index + token.length);
  }
  return out;
}

export function markdownNodes(text: string, open: Opener): HTMLElement {
  const root = element("div", { className: "chat-markdown" });
  const lines = text.replace(/\r\n/g, "\n").split("\n");
  let paragraph: string[] = [];
  let list: HTMLElement | null = null;
  const flush = () => {
    if (paragraph.length > 0) root.append(element("p", {}, inlineNodes(paragraph.join("\n"), open)));
    paragraph = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!;
    const fence = /^\s*(```|~~~)/.exec(line);
    if (fence) {
      flush();
      list = null;
      const body: string[] = [];
      for (i++; i < lines.length && !lines[i]!.trimStart().startsWith(fence[1]!); i++) body.push(lines[i]!);
      root.append(element("pre", {}, [element("code", { textContent: body.join("\n") })]));
      continue;
    }
    const heading = /^(#{1,6})\s+(.*)$/.exec(line);
    const item = /^\s*(?:[-*+]|(\d+)[.)])\s+(.*)$/.exec(line);
    const quote = /^>\s?(.*)$/.exec(line);
    if (heading) {
      flush();
      list = null;
      const level = Math.min(heading[1]!.length + 3, 6);
      root.append(element(`h${level}` as "h4", {}, inlineNodes(heading[2]!, open)));
    } else if (item) {
      flush();
      const tag = item[1] ? "ol" : "ul";
      if (!list || list.tagName.toLowerCase() !== tag) {
        list = element(tag);
        root.append(list);
      }
      list.append(element("li", {}, inlineNodes(item[2]!, open)));
    } else if (quote) {
      flush();
      list = null;
      root.append(element("blockquote", {}, inlineNodes(quote[1]!, open)));
    } else if (line.trim() === "") {
      flush();
      list = null;
    } else {
      list = null;
      paragraph.push(line);
    }
  }
  flush();
  return root;
}
