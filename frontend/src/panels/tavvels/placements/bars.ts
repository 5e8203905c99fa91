// The editor's two tavvel bars: the quick actions in its toolbar (the first `max_visible`
// as buttons, the rest under "More") and the selection toolbar, shown over a selection that
// is not empty. Both run their tavvel on the selection, else on the document, and follow
// every change of the tavvels and their placements.
import type { EditorView } from "@codemirror/view";
import type { Tavvel } from "../../../core/api/tavvels";
import { element } from "../../../core/dom";
import type { Hub } from "../../../core/hub";
import { runTavvelNow } from "../../../core/tavvel-target";
import { placedTavvels, splitBar } from "./lists";
import { follow, type PlacementState } from "./state";
import "./placements.css";

export interface EditorBars {
  // The shown view after a change of its selection, text or layout; null for none shown.
  selectionChanged(view: EditorView | null): void;
}

function tavvelButton(t: Tavvel, id: string, run: () => void): HTMLButtonElement {
  const b = element("button", { type: "button", id, className: "tavvel-bar-button", textContent: t.name });
  if (t.description) b.title = t.description;
  b.dataset.tavvel = t.id;
  b.addEventListener("click", run);
  return b;
}

class QuickBar {
  readonly element = element("div", { id: "tavvel-quick-actions", className: "tavvel-quick-actions" });
  // The "More" disclosure, when there is one.
  private details: HTMLDetailsElement | null = null;

  constructor(private readonly hub: Hub) {
    this.element.setAttribute("role", "toolbar");
    this.element.setAttribute("aria-label", "Quick actions");
    // Escape or a click elsewhere folds "More" again.
    document.addEventListener("keydown", (e) => {
      const details = this.details;
      if (e.key !== "Escape" || !details?.open) return;
      details.open = false;
      if (details.contains(document.activeElement)) details.querySelector("summary")?.focus();
      e.preventDefault();
      e.stopPropagation();
    }, true);
    document.addEventListener("mousedown", (e) => {
      const details = this.details;
      if (details?.open && !details.contains(e.target as Node)) details.open = false;
    });
  }

  // The rest behind a disclosure: its buttons stay named controls in the Tab order; a
  // choice or Escape folds it again.
  private more(more: Tavvel[], run: (t: Tavvel) => () => void): HTMLElement {
    const summary = element("summary", { id: "tavvel-quick-more", className: "tavvel-bar-button", textContent: "More" });
    summary.title = `${more.length} more quick ${more.length === 1 ? "action" : "actions"}`;
    const list = element("div", { id: "tavvel-quick-menu", className: "tavvel-quick-menu" });
    const details = element("details", { className: "tavvel-quick-more" }, [summary, list]);
    list.append(
      ...more.map((t) =>
        tavvelButton(t, `tavvel-quick-${t.id}`, () => {
          details.open = false;
          run(t)();
        }),
      ),
    );
    this.details = details;
    return details;
  }

  render(state: PlacementState): void {
    const placement = state.ui.quick_actions;
    const { shown, more } = splitBar(placedTavvels(placement, state.tavvels), placement.max_visible);
    const run = (t: Tavvel) => () => runTavvelNow(this.hub, t.id, t.name);
    this.details = null;
    const buttons: HTMLElement[] = shown.map((t) => tavvelButton(t, `tavvel-quick-${t.id}`, run(t)));
    if (more.length > 0) buttons.push(this.more(more, run));
    this.element.replaceChildren(...buttons);
    this.element.hidden = buttons.length === 0;
  }
}

// Over the selection, above its first line (below its last when there is no room above);
// after the text in the Tab order, so Escape and Tab reach it from the editor.
class SelectionBar {
  readonly element = element("div", { id: "tavvel-selection-bar", className: "tavvel-selection-bar", hidden: true });
  private tavvels: Tavvel[] = [];
  private view: EditorView | null = null;

  constructor(private readonly hub: Hub) {
    this.element.setAttribute("role", "toolbar");
    this.element.setAttribute("aria-label", "Tavvels for the selection");
    // Scrolling moves the selection under the bar.
    document.addEventListener("scroll", () => this.place(), true);
  }

  render(state: PlacementState): void {
    this.tavvels = placedTavvels(state.ui.selection_toolbar, state.tavvels);
    this.element.replaceChildren(
      ...this.tavvels.map((t) => tavvelButton(t, `tavvel-selection-${t.id}`, () => runTavvelNow(this.hub, t.id, t.name))),
    );
    this.place();
  }

  selectionChanged(view: EditorView | null): void {
    this.view = view;
    this.place();
  }

  private place(): void {
    const view = this.view;
    const range = view?.state.selection.main;
    if (!view || !range || range.empty || this.tavvels.length === 0 || !view.dom.isConnected) {
      // The focus on one of its buttons goes back to the text rather than nowhere.
      if (this.element.contains(document.activeElement)) view?.focus();
      this.element.hidden = true;
      return;
    }
    // Layout is read in the view's measure phase, after its own updates.
    view.requestMeasure({
      key: this,
      read: () => ({
        start: view.coordsAtPos(range.from, 1),
        end: view.coordsAtPos(range.to, -1),
        scroller: view.scrollDOM.getBoundingClientRect(),
      }),
      write: ({ start, end, scroller }) => {
        const anchor = start ?? end;
        const visible = !!anchor && anchor.bottom >= scroller.top && anchor.top <= scroller.bottom;
        this.element.hidden = !visible;
        if (!anchor || !visible) return;
        const height = this.element.offsetHeight;
        let top = anchor.top - height - 4;
        if (top < scroller.top) top = (end ?? anchor).bottom + 4;
        const left = Math.max(scroller.left, Math.min(anchor.left, scroller.right - this.element.offsetWidth - 4));
        this.element.style.top = `${Math.round(top)}px`;
        this.element.style.left = `${Math.round(left)}px`;
      },
    });
  }
}

// The quick actions go into `toolbar`, the selection bar right after `surface` (the view's
// parent).
export function editorBars(toolbar: HTMLElement, surface: HTMLElement, hub: Hub): EditorBars {
  const quick = new QuickBar(hub);
  const selection = new SelectionBar(hub);
  toolbar.append(quick.element);
  surface.after(selection.element);
  follow(hub, (state) => {
    quick.render(state);
    selection.render(state);
  });
  return selection;
}
