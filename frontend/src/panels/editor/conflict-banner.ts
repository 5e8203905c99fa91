// The bar over a tab whose file changed on disk under unsaved text (load the disk's version,
// or keep mine and save over it, with the two texts side by side), or whose file was deleted
// (make the file again with the tab's text, after a yes when a save asked for it).
import { clear, element } from "../../core/dom";
import type { Comparison } from "./line-compare";

export interface ConflictTab {
  readonly name: string;
  readonly conflict: boolean;
  readonly restored: boolean;
  readonly deleted: boolean;
  readonly recreating: boolean;
}

export interface ConflictActions<T> {
  load(tab: T): void;
  overwrite(tab: T): void;
  // Makes the deleted file again with the tab's text.
  recreate(tab: T): void;
  // The user said no to making the deleted file again.
  keepDeleted(tab: T): void;
  // The tab's text beside the disk's; null when the disk's was not read.
  compare(tab: T): Comparison | null;
}

function comparisonView(c: Comparison): HTMLElement {
  const table = element("table", { className: "editor-compare", id: "editor-compare" });
  table.setAttribute("aria-label", "Your text and the text on disk, side by side");
  const head = element("tr", {}, [
    element("th", { textContent: "Your text", colSpan: 2 }),
    element("th", { textContent: "On disk", colSpan: 2 }),
  ]);
  const cols = ["compare-col-line", "compare-col-text", "compare-col-line", "compare-col-text"];
  table.append(element("colgroup", {}, cols.map((className) => element("col", { className }))), element("thead", {}, [head]));
  const body = element("tbody");
  for (const r of c.rows) {
    if (r.skipped) {
      const cell = element("td", {
        className: "compare-skipped",
        colSpan: 4,
        textContent: `${r.skipped} unchanged line${r.skipped === 1 ? "" : "s"}`,
      });
      body.append(element("tr", {}, [cell]));
      continue;
    }
    const side = (line: number | null, text: string | null, which: string) => [
      element("td", { className: "compare-line", textContent: line === null ? "" : String(line) }),
      element("td", {
        className: `compare-text compare-${which}${text === null ? " compare-none" : ""}`,
        textContent: text ?? "",
      }),
    ];
    const row = element("tr", { dataset: { changed: String(r.changed) } }, [
      ...side(r.mineLine, r.mine, "mine"),
      ...side(r.diskLine, r.disk, "disk"),
    ]);
    if (r.changed) row.className = "compare-changed";
    body.append(row);
  }
  table.append(body);
  const notes: string[] = [];
  if (c.rough) notes.push("The two texts differ too much to line up; the differing part is shown as one block.");
  if (c.omitted > 0) notes.push(`${c.omitted} more rows are not shown.`);
  const summary = `${c.changedMine} line${c.changedMine === 1 ? "" : "s"} of yours and ${c.changedDisk} on disk differ.`;
  return element("div", { className: "editor-compare-box" }, [
    element("p", { className: "compare-summary", textContent: [summary, ...notes].join(" ") }),
    table,
  ]);
}

export class ConflictBanner<T extends ConflictTab> {
  readonly element = element("div", { className: "editor-banner", id: "editor-banner", hidden: true });

  constructor(private readonly actions: ConflictActions<T>) {}

  // Shows the bar for the shown tab when its file changed on disk or was deleted.
  render(tab: T | null): void {
    clear(this.element);
    const shown = !!tab && (tab.conflict || tab.deleted);
    this.element.hidden = !shown;
    if (!tab || !shown) return;
    this.element.setAttribute("role", "alert");
    this.element.dataset.case = tab.deleted ? "deleted" : "changed";
    if (tab.deleted) return this.renderDeleted(tab);
    const load = element("button", { type: "button", id: "editor-banner-load", textContent: "Load the version on disk" });
    const keep = element("button", { type: "button", id: "editor-banner-keep", textContent: "Keep mine and save over it" });
    load.addEventListener("click", () => this.actions.load(tab));
    keep.addEventListener("click", () => this.actions.overwrite(tab));
    const why = tab.restored
      ? `${tab.name} changed on disk after these unsaved changes were typed. Your text is not saved.`
      : `${tab.name} changed on disk while it has unsaved changes. Your text is not saved.`;
    this.element.append(element("span", { textContent: why }), load, keep);
    const comparison = this.actions.compare(tab);
    if (comparison) this.element.append(comparisonView(comparison));
  }

  private renderDeleted(tab: T): void {
    const recreate = element("button", { type: "button", id: "editor-banner-recreate", textContent: "Re-create the file" });
    recreate.addEventListener("click", () => this.actions.recreate(tab));
    const why = tab.recreating
      ? `${tab.name} was deleted on disk. Re-create it with the text of this tab?`
      : `${tab.name} was deleted on disk (removed or moved to the trash). The text is only in this tab.`;
    this.element.append(element("span", { textContent: why }), recreate);
    if (tab.recreating) {
      const no = element("button", { type: "button", id: "editor-banner-cancel", textContent: "Cancel" });
      no.addEventListener("click", () => this.actions.keepDeleted(tab));
      this.element.append(no);
    }
  }

  // The yes of the question, once it is asked.
  focusRecreate(): void {
    this.element.querySelector<HTMLButtonElement>("#editor-banner-recreate")?.focus();
  }
}
