// The bar that offers back the unsaved text an earlier session kept: restore it all, or
// discard it all.
import { clear, element } from "../../core/dom";
import { button } from "./button";
import type { FileDraft } from "./drafts";

const MAX_LISTED_DRAFTS = 12;

export interface RestoreActions {
  keep(): void;
  discard(): void;
}

export class RestoreBar {
  readonly element = element("div", { className: "editor-restore", id: "editor-restore", hidden: true });

  constructor(private readonly actions: RestoreActions) {
    this.element.setAttribute("role", "region");
    this.element.setAttribute("aria-label", "Unsaved changes of the last session");
  }

  // `interrupted`: the last session ended without the program's own exit.
  render(offered: readonly FileDraft[], interrupted: boolean): void {
    clear(this.element);
    this.element.hidden = offered.length === 0;
    if (offered.length === 0) return;
    const n = offered.length;
    const what = n === 1 ? "one document" : `${n} documents`;
    const text = interrupted
      ? `The last session ended before changes to ${what} were saved.`
      : `Changes to ${what} were kept but not saved.`;
    const keep = button("Restore the changes", "editor-restore-keep");
    const drop = button("Discard them", "editor-restore-discard");
    keep.addEventListener("click", () => this.actions.keep());
    drop.addEventListener("click", () => this.actions.discard());
    // A long list is cut: the buttons act on all of them.
    const shown = offered.slice(0, MAX_LISTED_DRAFTS);
    const list = element("ul", {}, [
      ...shown.map((d) => element("li", { textContent: d.path, dataset: { path: d.path } })),
      n > shown.length && element("li", { textContent: `and ${n - shown.length} more` }),
    ]);
    this.element.append(element("span", { textContent: text }), keep, drop, list);
  }
}
