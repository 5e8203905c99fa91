// The question before the program ends while tabs hold unsaved text: save them all, keep
// them as drafts (offered back at the next start), or stay (Cancel, Escape).
import { clear, element } from "../../core/dom";
import { button } from "./button";

export type QuitAnswer = "save" | "drafts" | "cancel";

export class QuitQuestion {
  readonly element = element("div", { className: "editor-closing", id: "editor-quitting", hidden: true });
  private asking = false;

  constructor(private readonly answer: (choice: QuitAnswer) => void) {
    this.element.setAttribute("role", "alertdialog");
    this.element.setAttribute("aria-label", "Quit with unsaved changes");
    this.element.addEventListener("keydown", (e) => {
      if (e.key !== "Escape" || !this.asking) return;
      this.answer("cancel");
      e.preventDefault();
      e.stopPropagation();
    });
  }

  // Shows the question for these names of documents with unsaved text; none hides it.
  render(names: readonly string[]): void {
    this.asking = names.length > 0;
    clear(this.element);
    this.element.hidden = !this.asking;
    if (!this.asking) return;
    const which = names.length === 1 ? `${names[0]} has` : `${names.length} documents have`;
    const choices: [string, string, QuitAnswer][] = [
      ["Save all", "editor-quit-save", "save"],
      ["Keep as drafts", "editor-quit-drafts", "drafts"],
      ["Cancel", "editor-quit-cancel", "cancel"],
    ];
    this.element.append(
      element("span", { textContent: `${which} unsaved changes. Quit anyway?` }),
      ...choices.map(([text, id, choice]) => {
        const b = button(text, id);
        b.addEventListener("click", () => this.answer(choice));
        return b;
      }),
    );
    this.element.querySelector<HTMLButtonElement>("#editor-quit-save")?.focus();
  }
}
