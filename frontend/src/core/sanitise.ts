// The one way HTML from a file reaches the page. The text is parsed into an inert document
// (no script runs there and nothing loads), and a new tree is built beside it with
// createElement from a short list of tags: headings, paragraphs, lists, tables and emphasis.
// Every other element gives only its text; no attribute is copied but a table cell's span, and
// only when it is a plain number. Nothing of the parsed document itself enters the page.

// The tags that are rebuilt, and what a tag of the same meaning becomes.
const KEPT: ReadonlySet<string> = new Set([
  "h1",
  "h2",
  "h3",
  "h4",
  "h5",
  "h6",
  "p",
  "br",
  "ul",
  "ol",
  "li",
  "table",
  "thead",
  "tbody",
  "tr",
  "th",
  "td",
  "em",
  "strong",
]);
const RENAMED: Readonly<Record<string, string>> = { b: "strong", i: "em" };

// Deeper elements give their text to the nearest kept element above this depth.
export const MAX_DEPTH = 64;
// The HTML limit of a cell's span.
const MAX_SPAN = 1000;

export const SANITISED_TAGS: ReadonlySet<string> = KEPT;

function keptName(el: Element): string | null {
  // Only HTML elements: an SVG or MathML element of the same local name is not one of them.
  if (el.namespaceURI !== "http://www.w3.org/1999/xhtml") return null;
  const name = el.localName;
  return RENAMED[name] ?? (KEPT.has(name) ? name : null);
}

function span(el: Element): string | null {
  const value = el.getAttribute("colspan");
  if (value === null || !/^[0-9]{1,4}$/.test(value)) return null;
  const n = Number(value);
  return n >= 1 && n <= MAX_SPAN ? String(n) : null;
}

// The body of `html` rebuilt in `into` (the page's document by default) as a fragment.
export function sanitiseHtml(html: string, into: Document = document): DocumentFragment {
  const parsed = new DOMParser().parseFromString(html, "text/html");
  const out = into.createDocumentFragment();
  const body = parsed.body;
  if (!body) return out;
  // Walked without recursion: a deeply nested file cannot exhaust the stack.
  const stack: { from: Node; to: Node; depth: number }[] = [];
  const push = (from: Node, to: Node, depth: number) => {
    for (let c = from.lastChild; c; c = c.previousSibling) stack.push({ from: c, to, depth });
  };
  push(body, out, 0);
  // Children are pushed last first, so they come off the stack in order; each target keeps
  // its children in the order they are appended.
  while (stack.length > 0) {
    const { from, to, depth } = stack.pop()!;
    if (from.nodeType === Node.TEXT_NODE) {
      to.appendChild(into.createTextNode((from as Text).data));
      continue;
    }
    if (from.nodeType !== Node.ELEMENT_NODE) continue;
    const el = from as Element;
    const name = depth < MAX_DEPTH ? keptName(el) : null;
    if (name === null) {
      push(el, to, depth + 1);
      continue;
    }
    const made = into.createElement(name);
    if (name === "td" || name === "th") {
      const n = span(el);
      if (n !== null) made.setAttribute("colspan", n);
    }
    to.appendChild(made);
    if (name !== "br") push(el, made, depth + 1);
  }
  return out;
}
