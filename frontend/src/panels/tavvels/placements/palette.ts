// The tavvel palette (Ctrl+K): a field that filters the tavvels as the user types, the list
// below it moved through with the arrows; Enter (or a click) runs the chosen tavvel on the
// selection, else the document; Escape closes it and gives the focus back.
import { element } from "../../../core/dom";
import type { Hub } from "../../../core/hub";
import { runTavvelNow } from "../../../core/tavvel-target";
import { paletteEntries, type PaletteEntry } from "./palette-filter";
import { readRecent } from "./recent";
import { placementState, renew, runnable } from "./state";
import type { Tavvel } from "../../../core/api/tavvels";
import "./placements.css";

let open: Palette | null = null;

export async function openPalette(hub: Hub): Promise<void> {
  if (open) return open.focus();
  const returnFocus = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const palette = new Palette(hub, returnFocus);
  open = palette;
  if (!placementState()) await renew();
  if (open === palette) palette.render();
}

class Palette {
  private readonly input = element("input", {
    id: "tavvel-palette-input",
    className: "tavvel-palette-input",
    type: "text",
    placeholder: "Find a tavvel to run",
    autocomplete: "off",
    spellcheck: false,
  });
  private readonly list = element("ul", { id: "tavvel-palette-list", className: "tavvel-palette-list" });
  private readonly note = element("p", { id: "tavvel-palette-note", className: "tavvel-palette-note" });
  private readonly root: HTMLElement;
  private entries: PaletteEntry<Tavvel>[] = [];
  private active = 0;

  constructor(
    private readonly hub: Hub,
    private readonly returnFocus: HTMLElement | null,
  ) {
    const title = element("h2", { id: "tavvel-palette-title", className: "tavvel-palette-title", textContent: "Run a tavvel" });
    this.input.setAttribute("role", "combobox");
    this.input.setAttribute("aria-expanded", "true");
    this.input.setAttribute("aria-controls", this.list.id);
    this.input.setAttribute("aria-autocomplete", "list");
    this.input.setAttribute("aria-labelledby", title.id);
    this.list.setAttribute("role", "listbox");
    this.list.setAttribute("aria-labelledby", title.id);
    this.note.setAttribute("aria-live", "polite");
    const box = element("div", { className: "tavvel-palette-box" }, [title, this.input, this.list, this.note]);
    this.root = element("div", { id: "tavvel-palette", className: "tavvel-palette" }, [box]);
    this.root.setAttribute("role", "dialog");
    this.root.setAttribute("aria-modal", "true");
    this.root.setAttribute("aria-labelledby", title.id);
    this.input.addEventListener("input", () => {
      this.active = 0;
      this.render();
    });
    this.input.addEventListener("keydown", (e) => this.onKey(e));
    // A click beside the box, or the focus going elsewhere, closes it.
    this.root.addEventListener("mousedown", (e) => {
      if (e.target === this.root) this.close(true);
    });
    this.root.addEventListener("focusout", (e) => {
      if (!this.root.contains(e.relatedTarget as Node | null)) this.close(false);
    });
    document.body.append(this.root);
    this.note.textContent = "Reading the tavvels…";
    this.input.focus();
  }

  focus(): void {
    this.input.focus();
  }

  render(): void {
    const state = placementState();
    if (!state) {
      this.note.textContent = "The tavvels could not be read.";
      return;
    }
    const query = this.input.value;
    this.entries = paletteEntries(runnable(state.tavvels), query, readRecent(), state.ui.command_palette);
    this.active = Math.min(this.active, Math.max(0, this.entries.length - 1));
    this.list.replaceChildren(
      ...this.entries.map((entry, i) => {
        const option = element("li", { id: `tavvel-palette-option-${i}`, className: "tavvel-palette-option" }, [
          element("span", { className: "tavvel-palette-name", textContent: entry.item.name }),
          entry.recent ? element("span", { className: "tavvel-palette-recent", textContent: "recent" }) : null,
          entry.item.description
            ? element("span", { className: "tavvel-palette-description", textContent: entry.item.description })
            : null,
        ]);
        option.dataset.id = entry.item.id;
        option.setAttribute("role", "option");
        option.setAttribute("aria-selected", String(i === this.active));
        // The field keeps the focus; a click runs the option.
        option.addEventListener("mousedown", (e) => e.preventDefault());
        option.addEventListener("click", () => this.run(i));
        return option;
      }),
    );
    const shown = this.entries[this.active];
    if (shown) this.input.setAttribute("aria-activedescendant", `tavvel-palette-option-${this.active}`);
    else this.input.removeAttribute("aria-activedescendant");
    this.note.textContent =
      this.entries.length === 0
        ? query.trim()
          ? `No tavvel matches “${query.trim()}”.`
          : "There are no tavvels to run."
        : `${this.entries.length} ${this.entries.length === 1 ? "tavvel" : "tavvels"}; Enter runs the chosen one.`;
    this.list.querySelector<HTMLElement>("[aria-selected='true']")?.scrollIntoView({ block: "nearest" });
  }

  private onKey(e: KeyboardEvent): void {
    const n = this.entries.length;
    if (e.key === "ArrowDown" && n) this.active = (this.active + 1) % n;
    else if (e.key === "ArrowUp" && n) this.active = (this.active + n - 1) % n;
    else if (e.key === "Home" && n && e.ctrlKey) this.active = 0;
    else if (e.key === "End" && n && e.ctrlKey) this.active = n - 1;
    else if (e.key === "Enter") return this.consume(e, () => this.run(this.active));
    else if (e.key === "Escape") return this.consume(e, () => this.close(true));
    else if (e.key === "Tab") return this.consume(e, () => undefined);
    else return;
    this.consume(e, () => this.render());
  }

  private consume(e: KeyboardEvent, then: () => void): void {
    e.preventDefault();
    e.stopPropagation();
    then();
  }

  private run(i: number): void {
    const entry = this.entries[i];
    if (!entry) return;
    this.close(true);
    runTavvelNow(this.hub, entry.item.id, entry.item.name);
  }

  private close(refocus: boolean): void {
    if (open !== this) return;
    open = null;
    this.root.remove();
    if (refocus && this.returnFocus?.isConnected) this.returnFocus.focus();
  }
}
