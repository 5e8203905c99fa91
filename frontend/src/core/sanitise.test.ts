// @vitest-environment jsdom
// The sanitiser against hostile HTML, each result checked by a walker of its own that knows
// nothing of the sanitiser's list: only the allowed tags, no attribute but a plain-number
// span on a cell, and the words of what was dropped still there as text.
import { describe, expect, it } from "vitest";
import { MAX_DEPTH, sanitiseHtml } from "./sanitise";

const ALLOWED = ["h1", "h2", "h3", "h4", "h5", "h6", "p", "br", "ul", "ol", "li", "table", "thead", "tbody", "tr", "th", "td", "em", "strong"];

// Every fault of the tree under `root`, as words.
function faults(root: Node): string[] {
  const out: string[] = [];
  const walk = (node: Node) => {
    for (const c of Array.from(node.childNodes)) {
      if (c.nodeType === 3) continue;
      if (c.nodeType !== 1) {
        out.push(`node of type ${c.nodeType}`);
        continue;
      }
      const el = c as Element;
      if (el.namespaceURI !== "http://www.w3.org/1999/xhtml") out.push(`element in ${el.namespaceURI}`);
      const tag = el.tagName.toLowerCase();
      if (!ALLOWED.includes(tag)) out.push(`tag ${tag}`);
      for (const a of Array.from(el.attributes)) {
        const cell = (tag === "td" || tag === "th") && a.name === "colspan";
        if (!cell || !/^[1-9][0-9]*$/.test(a.value)) out.push(`attribute ${a.name}="${a.value}" on ${tag}`);
      }
      walk(el);
    }
  };
  walk(root);
  return out;
}

function shape(root: Node): string {
  return Array.from(root.childNodes)
    .map((c) => {
      if (c.nodeType === 3) return (c as Text).data;
      const el = c as Element;
      const attrs = Array.from(el.attributes).map((a) => ` ${a.name}=${a.value}`).join("");
      return `<${el.tagName.toLowerCase()}${attrs}>${shape(el)}</${el.tagName.toLowerCase()}>`;
    })
    .join("");
}

const HOSTILE: [string, string, string[]][] = [
  // [what, html, words that must stay as text]
  ["an image with a handler", '<img src=x onerror="window.__hit=1">after', ["after"]],
  ["handlers on kept tags", '<p onclick="x()" style="color:red" id=a class=b>para</p><h2 onmouseover=x>head</h2>', ["para", "head"]],
  ["a script", "<script>window.__hit=1</script>text", ["text"]],
  ["a script link", '<a href="javascript:window.__hit=1">click</a>', ["click"]],
  ["an entity-hidden script link", '<a href="jav&#x09;ascript:alert(1)">x</a>', ["x"]],
  ["a data frame", '<iframe src="data:text/html,<script>1</script>"></iframe><iframe SRCDOC="<b>x</b>"></iframe>', []],
  ["SVG with a script and a handler", '<svg onload=x()><script>1</script><a href="javascript:1"><text>svg words</text></a></svg>', ["svg words"]],
  ["SVG naming kept tags", "<svg><p>in svg</p><table><tr><td>c</td></tr></table></svg>", ["in svg", "c"]],
  ["MathML", '<math><mi xlink:href="javascript:1">m</mi><mtext><p>t</p></mtext></math>', ["m", "t"]],
  ["a style element and attribute", '<style>body{background:url(http://127.0.0.1/x)}</style><p style="background:url(http://127.0.0.1/y)">s</p>', ["s"]],
  ["a base", '<base href="http://127.0.0.1/"><p>based</p>', ["based"]],
  ["a form and inputs", '<form action="http://127.0.0.1/"><input autofocus onfocus=x() value=v><button formaction=javascript:1>b</button></form>', ["b"]],
  ["a meta refresh and link", '<meta http-equiv="refresh" content="0;url=javascript:1"><link rel=stylesheet href=http://127.0.0.1/c.css>', []],
  ["an object and embed", '<object data="http://127.0.0.1/o"></object><embed src="http://127.0.0.1/e">', []],
  ["a template", "<template><img src=x onerror=1></template>after", ["after"]],
  ["a noscript", "<noscript><p title='</noscript><img src=x onerror=1>'>n</p></noscript>", []],
  ["mis-nested emphasis", "<p><b>one<i>two</b>three</i></p>", ["one", "two", "three"]],
  ["a table mis-nested", "<table><td>a<p>b</table>c</td>", ["a", "b", "c"]],
  ["an unclosed comment", "<p>x</p><!-- <img src=x onerror=1>", ["x"]],
  ["a comment closing early", "<!--><img src=x onerror=1>-->", []],
  ["bad spans", '<table><tr><td colspan="2 onclick=x">a</td><td colspan="-1">b</td><td colspan="0x3">c</td><td colspan="99999">d</td><td rowspan=2>e</td></tr></table>', ["a", "b", "c", "d", "e"]],
  ["a select breaking out", "<select><style><img src=x onerror=1></style></select>", []],
  ["a title breaking out", "<title><img src=x onerror=1></title><p>t</p>", ["t"]],
  ["attributes with namespaces", '<p xmlns:x="http://www.w3.org/1999/xlink" x:href="javascript:1">ns</p>', ["ns"]],
];

describe("hostile HTML", () => {
  it.each(HOSTILE)("%s", (_what, html, words) => {
    const out = sanitiseHtml(html);
    expect(faults(out)).toEqual([]);
    const text = out.textContent ?? "";
    for (const w of words) expect(text).toContain(w);
    expect((window as unknown as { __hit?: number }).__hit).toBeUndefined();
  });

  it("keeps text that looks like markup as text", () => {
    const out = sanitiseHtml("<p>&lt;img src=x onerror=alert(1)&gt;</p>");
    expect(shape(out)).toBe("<p><img src=x onerror=alert(1)></p>");
    expect(out.querySelector("img")).toBeNull();
  });

  it("gives a nested file's deep text to the last kept level", () => {
    const deep = "<ul><li>".repeat(400) + "bottom" + "</li></ul>".repeat(400);
    const out = sanitiseHtml(deep);
    expect(faults(out)).toEqual([]);
    expect(out.textContent).toBe("bottom");
    let depth = 0;
    for (let n: Element | null = out.firstElementChild; n; n = n.firstElementChild) depth += 1;
    expect(depth).toBeLessThanOrEqual(MAX_DEPTH);
  });
});

describe("what is kept", () => {
  it.each([
    ["headings and emphasis", "<h1>T</h1><h3>S</h3><p>a <b>b</b> <i>c</i> <em>d</em> <strong>e</strong></p>", "<h1>T</h1><h3>S</h3><p>a <strong>b</strong> <em>c</em> <em>d</em> <strong>e</strong></p>"],
    ["lists", "<ul><li>one</li></ul><ol><li>two<br>three</li></ol>", "<ul><li>one</li></ul><ol><li>two<br></br>three</li></ol>"],
    ["a table with spans", '<table><tr><td colspan="3">a</td><td colspan="1">b</td><td colspan="007">c</td></tr></table>', "<table><tbody><tr><td colspan=3>a</td><td colspan=1>b</td><td colspan=7>c</td></tr></tbody></table>"],
    ["an unknown element's text", "<p><span>in</span><a href='https://x'>link</a><font>f</font></p>", "<p>inlinkf</p>"],
  ])("%s", (_what, html, expected) => {
    expect(shape(sanitiseHtml(html))).toBe(expected);
  });

  it("shows the body of a preview page, not its head", () => {
    const page =
      '<!DOCTYPE html>\n<html>\n<head><meta charset="utf-8">\n<style>\n  body { color: #d4d4d4; }\n</style>\n</head>\n<body><h1>Title</h1><p>x &amp; y</p></body>\n</html>';
    expect(shape(sanitiseHtml(page)).trim()).toBe("<h1>Title</h1><p>x & y</p>");
  });

  it("builds the nodes in the document it is given", () => {
    const other = document.implementation.createHTMLDocument("");
    const out = sanitiseHtml("<p>x</p>", other);
    expect(out.ownerDocument).toBe(other);
    expect(out.firstChild?.ownerDocument).toBe(other);
  });
});
