// The question before a tab with unsaved text closes: save and close, close without
// saving, or keep it open (Cancel, Escape).
import { clear, element } from "../../core/dom";
import { button } from "./button";

export type CloseAnswer = "save" | "discard" | "cancel";

export class CloseQuestion<T extends { readonly name: string }> {
  readonly element = element("div", { className: "editor-closing", id: "editor-closing", hidden: true });
  private asked: T | null = null;

  constructor(private readonly answer: (choice: CloseAnswer, tab: T) => void) {
    this.element.setAttribute("role", "alertdialog");
    this.element.setAttribute("aria-label", "Close a document with unsaved changes");
    this.element.addEventListener("keydown", (e) => {
      if (e.key !== "Escape" || !this.asked) return;
      this.answer("cancel", this.asked);
      e.preventDefault();
    });
  }

  // Shows the question for the tab, or none.
  render(tab: T | null): void {
    this.asked = tab;
    clear(this.element);
    this.element.hidden = !tab;
    if (!tab) return;
    const choices: [string, string, CloseAnswer][] = [
      ["Save and close", "editor-close-save", "save"],
      ["Close without saving", "editor-close-discard", "discard"],
      ["Cancel", "editor-close-cancel", "cancel"],
    ];
    this.element.append(
      element("span", { textContent: `${tab.name} has unsaved changes. Close it anyway?` }),
      ...choices.map(([text, id, choice]) => {
        const b = button(text, id);
        b.addEventListener("click", () => this.answer(choice, tab));
        return b;
      }),
    );
  }

  focusSave(): void {
    this.element.querySelector<HTMLButtonElement>("#editor-close-save")?.focus();
  }
}
