// The strip of open documents: one tab each with its name, its state (unsaved, saving,
// changed on disk, deleted) and
// a close button. Arrow keys, Home and End move along the tabs, Delete closes one.
import { clear, element } from "../../core/dom";
import type { Tab, Tabs } from "./tabs";

export interface TabStripActions<S, D> {
  activate(tab: Tab<S, D>): void;
  // Closes the tab, asking first when it holds unsaved text.
  close(tab: Tab<S, D>): void;
}

export class TabStrip<S, D> {
  readonly element = element("div", { className: "tabs", id: "editor-tabs" });

  constructor(
    private readonly tabs: Tabs<S, D>,
    // The id of the element the tabs show.
    private readonly controls: string,
    private readonly actions: TabStripActions<S, D>,
  ) {
    this.element.setAttribute("role", "tablist");
    this.element.setAttribute("aria-label", "Open documents");
    // A narrower window must not hide the current tab either.
    new ResizeObserver(() => this.reveal()).observe(this.element);
    // The strip holds one line: a mouse wheel turned over it moves along the tabs.
    this.element.addEventListener(
      "wheel",
      (e) => {
        if (e.deltaY === 0 || Math.abs(e.deltaX) > Math.abs(e.deltaY)) return;
        if (this.element.scrollWidth <= this.element.clientWidth) return;
        this.element.scrollLeft += e.deltaY;
        e.preventDefault();
      },
      { passive: false },
    );
  }

  // Scrolls the strip (and nothing else) so that the current tab is inside it.
  private reveal(): void {
    const tab = this.element.querySelector<HTMLElement>(".tab[data-selected='true']");
    if (!tab) return;
    const strip = this.element.getBoundingClientRect();
    const box = tab.getBoundingClientRect();
    if (box.left < strip.left) this.element.scrollLeft -= strip.left - box.left;
    else if (box.right > strip.right) this.element.scrollLeft += Math.min(box.right - strip.right, box.left - strip.left);
  }

  render(): void {
    const hadFocus = this.element.contains(document.activeElement);
    clear(this.element);
    const current = this.tabs.current;
    for (const tab of this.tabs.all) {
      const selected = tab === current;
      const label = element("button", {
        type: "button",
        className: "tab-label",
        textContent: tab.name,
        title: tab.path,
      });
      label.setAttribute("role", "tab");
      label.setAttribute("aria-selected", String(selected));
      label.setAttribute("aria-controls", this.controls);
      label.tabIndex = selected ? 0 : -1;
      const states = [
        tab.deleted && "deleted",
        tab.dirty && "unsaved changes",
        tab.conflict && "changed on disk",
        tab.saving && "saving",
      ];
      label.setAttribute("aria-label", [tab.name, ...states.filter(Boolean)].join(", "));
      label.addEventListener("click", () => this.actions.activate(tab));
      label.addEventListener("keydown", (e) => this.onKey(e, tab));
      const mark = element("span", {
        className: "tab-mark",
        textContent: tab.saving ? "…" : tab.dirty ? "●" : "",
        title: tab.dirty ? "Unsaved changes" : "",
      });
      mark.setAttribute("aria-hidden", "true");
      const gone = tab.deleted && element("span", { className: "tab-mark-deleted", textContent: "deleted" });
      if (gone) gone.setAttribute("aria-hidden", "true");
      const close = element("button", { type: "button", className: "tab-close", textContent: "×" });
      close.setAttribute("aria-label", `Close ${tab.name}`);
      close.title = `Close ${tab.name} (Ctrl+W)`;
      close.tabIndex = -1;
      close.addEventListener("click", () => this.actions.close(tab));
      this.element.append(
        element(
          "div",
          {
            className: "tab",
            dataset: {
              path: tab.path,
              dirty: String(tab.dirty),
              selected: String(selected),
              restored: String(tab.restored),
              deleted: String(tab.deleted),
              conflict: String(tab.conflict),
            },
          },
          [label, gone, mark, close],
        ),
      );
      if (selected && hadFocus) label.focus();
    }
    this.reveal();
  }

  private onKey(e: KeyboardEvent, tab: Tab<S, D>): void {
    const all = this.tabs.all;
    let target: Tab<S, D> | null = null;
    if (e.key === "ArrowRight") target = this.tabs.neighbour(1, tab);
    else if (e.key === "ArrowLeft") target = this.tabs.neighbour(-1, tab);
    else if (e.key === "Home") target = all[0] ?? null;
    else if (e.key === "End") target = all[all.length - 1] ?? null;
    else if (e.key === "Delete") {
      this.actions.close(tab);
      e.preventDefault();
      return;
    } else return;
    e.preventDefault();
    if (!target) return;
    this.actions.activate(target);
    this.element.querySelector<HTMLElement>(".tab[data-selected='true'] .tab-label")?.focus();
  }
}
