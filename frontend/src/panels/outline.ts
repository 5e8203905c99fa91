// The outline of the shown document: its ATX headings (outside fenced code); a click moves
// the editor's cursor to the heading.
import { clear, element } from "../core/dom";
import type { Panel } from "../core/workbench";

export interface Heading {
  level: number;
  text: string;
  line: number;
}

export function headingsOf(text: string): Heading[] {
  const out: Heading[] = [];
  let fence: string | null = null;
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!;
    const f = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (f) {
      if (fence === null) fence = f[1]![0]!.repeat(f[1]!.length);
      else if (f[1]!.startsWith(fence)) fence = null;
      continue;
    }
    if (fence !== null) continue;
    const h = /^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$/.exec(line);
    if (h) out.push({ level: h[1]!.length, text: (h[2] ?? "").trim(), line: i + 1 });
  }
  return out;
}

export function outlinePanel(): Panel {
  return {
    id: "outline",
    title: "Outline",
    slot: "details",
    mount(host, hub) {
      const list = element("ol", { className: "outline", id: "outline-list" });
      const empty = element("p", { className: "empty", textContent: "No document open." });
      host.append(element("header", { className: "panel-header" }, [element("h2", { textContent: "Outline" })]), empty, list);
      hub.onActiveDocument((doc) => {
        clear(list);
        const headings = doc ? headingsOf(doc.text) : [];
        empty.hidden = headings.length > 0;
        empty.textContent = doc ? "This document has no headings." : "No document open.";
        for (const h of headings) {
          const button = element("button", {
            type: "button",
            className: "outline-item",
            textContent: h.text || "(untitled)",
            dataset: { line: String(h.line) },
          });
          button.style.paddingInlineStart = `${(h.level - 1) * 0.8 + 0.4}em`;
          button.addEventListener("click", () => hub.reveal(h.line));
          list.append(element("li", {}, [button]));
        }
      });
    },
  };
}
