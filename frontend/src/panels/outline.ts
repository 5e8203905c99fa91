// The outline of the shown document: its ATX headings (outside the front matter and fenced
// code); a click or Enter moves the editor's cursor to the heading. The list is one tab stop:
// the arrow keys, Home and End move along it.
import "./outline.css";
import { element } from "../core/dom";
import type { ActiveDocument } from "../core/hub";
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

// How the shown list becomes the next one: items [from, from + removed) give way to
// `inserted`; the others stay (a heading is the same when its level and text are, its line
// may have moved). Typing changes a heading or two, so most of a long list is left alone.
export interface OutlineChange {
  from: number;
  removed: number;
  inserted: Heading[];
}

const sameHeading = (a: Heading, b: Heading) => a.level === b.level && a.text === b.text;

export function outlineChange(shown: readonly Heading[], next: readonly Heading[]): OutlineChange {
  let from = 0;
  while (from < shown.length && from < next.length && sameHeading(shown[from]!, next[from]!)) from++;
  let tail = 0;
  while (
    tail < shown.length - from &&
    tail < next.length - from &&
    sameHeading(shown[shown.length - 1 - tail]!, next[next.length - 1 - tail]!)
  )
    tail++;
  return { from, removed: shown.length - from - tail, inserted: next.slice(from, next.length - tail) };
}

// At most this many items are added at once; the rest follow in later tasks, so a long
// document's outline does not hold up its first paint or the keys typed meanwhile.
export const OUTLINE_BATCH = 200;

// The longest the outline waits for the page's next frame before it reads a new text.
const AFTER_FRAME_MAX_MS = 100;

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
      list.addEventListener("click", (e) => {
        const button = (e.target as Element).closest<HTMLButtonElement>(".outline-item");
        if (button && list.contains(button)) hub.send("reveal", Number(button.dataset.line));
      });

      // What the list shows, item for item.
      let shown: Heading[] = [];
      let more: ReturnType<typeof setTimeout> | undefined;
      const label = (button: HTMLButtonElement, h: Heading) => {
        button.dataset.line = String(h.line);
        button.setAttribute("aria-label", `${h.text || "untitled"}, heading level ${h.level}, line ${h.line}`);
      };
      const itemOf = (h: Heading) => {
        const button = element("button", {
          type: "button",
          className: "outline-item",
          textContent: h.text || "(untitled)",
          dataset: { level: String(h.level) },
        });
        button.tabIndex = -1;
        label(button, h);
        button.style.paddingInlineStart = `${(h.level - 1) * 0.8 + 0.4}em`;
        return element("li", {}, [button]);
      };
      const render = (next: Heading[]) => {
        clearTimeout(more);
        const hadFocus = list.contains(document.activeElement);
        const focusedLine = hadFocus ? (document.activeElement as HTMLElement).dataset.line : undefined;
        const change = outlineChange(shown, next);
        const rows = list.children;
        for (let i = 0; i < change.removed; i++) rows[change.from]!.remove();
        const now = change.inserted.slice(0, OUTLINE_BATCH);
        const before = rows[change.from] ?? null;
        const fragment = document.createDocumentFragment();
        for (const h of now) fragment.append(itemOf(h));
        list.insertBefore(fragment, before);
        shown = [...shown.slice(0, change.from), ...now, ...shown.slice(change.from + change.removed)];
        // Lines below an added or removed line moved: only their numbers change. The kept
        // tail stands for the end of `next`.
        const added = change.from + now.length;
        const offset = next.length - shown.length;
        for (let i = 0; i < shown.length; i++) {
          const h = next[i < added ? i : i + offset]!;
          if (shown[i]!.line !== h.line) label(rows[i]!.firstElementChild as HTMLButtonElement, h);
          shown[i] = h;
        }
        const first = list.querySelector<HTMLButtonElement>(".outline-item");
        if (first && !list.querySelector('.outline-item[tabindex="0"]')) first.tabIndex = 0;
        // The focused item went with its heading: the one now at its line, else the first.
        if (hadFocus && !list.contains(document.activeElement))
          focusItem(items().find((b) => b.dataset.line === focusedLine) ?? first ?? undefined);
        if (change.inserted.length > now.length) more = setTimeout(() => render(next), 0);
      };

      // Read in a task after the next frame, so a document that just opened paints first (a
      // long one's headings take a while to find); of several announcements meanwhile the
      // last counts. A page that draws no frames (hidden) reads after a short while instead.
      let latest: ActiveDocument | null = null;
      let reading: ReturnType<typeof setTimeout> | undefined;
      let frame = 0;
      const read = () => {
        clearTimeout(reading);
        cancelAnimationFrame(frame);
        reading = undefined;
        const headings = latest ? headingsOf(latest.text) : [];
        empty.hidden = headings.length > 0;
        empty.textContent = latest ? "This document has no headings." : "No document open.";
        render(headings);
      };
      hub.on("active-document", (doc) => {
        latest = doc;
        if (reading !== undefined) return;
        reading = setTimeout(read, AFTER_FRAME_MAX_MS);
        frame = requestAnimationFrame(() => {
          clearTimeout(reading);
          reading = setTimeout(read, 0);
        });
      });
    },
  };
}
