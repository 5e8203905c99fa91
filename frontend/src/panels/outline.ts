// The outline of the shown document: its ATX headings (outside the front matter and fenced
// code); a click or Enter moves the editor's cursor to the heading. The list is one tab stop:
// the arrow keys, Home and End move along it.
import { clear, element } from "../core/dom";
import type { Panel } from "../core/workbench";
import { frontMatterLineCount } from "./editor/frontmatter";

export interface Heading {
  level: number;
  text: string;
  line: number;
}

export function headingsOf(text: string): Heading[] {
  const out: Heading[] = [];
  let fence: string | null = null;
  const lines = text.split("\n");
  // A "# comment" in the YAML is not a heading.
  for (let i = frontMatterLineCount(text); i < lines.length; i++) {
    const line = lines[i]!.replace(/\r$/, "");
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
      list.setAttribute("aria-label", "Headings of the document");
      const empty = element("p", { className: "empty", textContent: "No document open." });
      host.append(element("header", { className: "panel-header" }, [element("h2", { textContent: "Outline" })]), empty, list);
      const items = () => [...list.querySelectorAll<HTMLButtonElement>(".outline-item")];
      // One item is the tab stop; moving along the list moves it.
      const focusItem = (target: HTMLButtonElement | undefined) => {
        if (!target) return;
        for (const b of items()) b.tabIndex = b === target ? 0 : -1;
        target.focus();
      };
      list.addEventListener("keydown", (e) => {
        const all = items();
        const at = all.indexOf(document.activeElement as HTMLButtonElement);
        if (at < 0) return;
        const to =
          e.key === "ArrowDown" ? all[at + 1] : e.key === "ArrowUp" ? all[at - 1] : e.key === "Home" ? all[0] : e.key === "End" ? all[all.length - 1] : undefined;
        if (!to) return;
        e.preventDefault();
        focusItem(to);
      });
      hub.on("active-document", (doc) => {
        const focusedLine = list.contains(document.activeElement) ? (document.activeElement as HTMLElement).dataset.line : undefined;
        clear(list);
        const headings = doc ? headingsOf(doc.text) : [];
        empty.hidden = headings.length > 0;
        empty.textContent = doc ? "This document has no headings." : "No document open.";
        headings.forEach((h, i) => {
          const button = element("button", {
            type: "button",
            className: "outline-item",
            textContent: h.text || "(untitled)",
            dataset: { line: String(h.line), level: String(h.level) },
          });
          button.tabIndex = i === 0 ? 0 : -1;
          button.setAttribute("aria-label", `${h.text || "untitled"}, heading level ${h.level}, line ${h.line}`);
          button.style.paddingInlineStart = `${(h.level - 1) * 0.8 + 0.4}em`;
          button.addEventListener("click", () => hub.send("reveal", h.line));
          list.append(element("li", {}, [button]));
        });
        if (focusedLine) focusItem(items().find((b) => b.dataset.line === focusedLine) ?? items()[0]);
      });
    },
  };
}
