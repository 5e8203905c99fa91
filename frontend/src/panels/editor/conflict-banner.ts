// The banner over a tab whose save was refused because its file changed on disk: load the
// disk's version, or overwrite it with the tab's text.
import { clear, element } from "../../core/dom";

export interface ConflictTab {
  readonly name: string;
  readonly conflict: boolean;
  readonly restored: boolean;
}

export interface ConflictActions<T> {
  load(tab: T): void;
  overwrite(tab: T): void;
}

export class ConflictBanner<T extends ConflictTab> {
  readonly element = element("div", { className: "editor-banner", id: "editor-banner", hidden: true });

  constructor(private readonly actions: ConflictActions<T>) {}

  // Shows the banner for the shown tab when it is in conflict.
  render(tab: T | null): void {
    clear(this.element);
    this.element.hidden = !tab?.conflict;
    if (!tab?.conflict) return;
    const load = element("button", { type: "button", textContent: "Load the version on disk" });
    const keep = element("button", { type: "button", textContent: "Overwrite it with mine" });
    load.addEventListener("click", () => this.actions.load(tab));
    keep.addEventListener("click", () => this.actions.overwrite(tab));
    this.element.setAttribute("role", "alert");
    const why = tab.restored
      ? `${tab.name} changed on disk after these unsaved changes were typed. Your text is not saved.`
      : `${tab.name} changed on disk since it was opened. Your text is not saved.`;
    this.element.append(element("span", { textContent: why }), load, keep);
  }
}
