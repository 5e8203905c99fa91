// The question before the program ends, or restarts to install an update, while tabs hold
// unsaved text: save them all, keep them as drafts (offered back at the next start), or stay
// (Cancel, Escape).
import { clear, element } from "../../core/dom";
import { button } from "./button";

export type QuitAnswer = "save" | "drafts" | "cancel";

// The question's words: which documents, and what ending they are asked about.
export function quitWords(names: readonly string[], restart: boolean): string {
  const which = names.length === 1 ? `${names[0]} has` : `${names.length} documents have`;
  if (!restart) return `${which} unsaved changes. Quit anyway?`;
  const them = names.length === 1 ? "it" : "them";
  return `Restart to install the update? ${which} unsaved changes: save ${them}, or keep ${them} as drafts to be offered again after the restart.`;
}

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
  render(names: readonly string[], restart = false): void {
    this.asking = names.length > 0;
    clear(this.element);
    this.element.hidden = !this.asking;
    if (!this.asking) return;
    this.element.setAttribute("aria-label", restart ? "Restart with unsaved changes" : "Quit with unsaved changes");
    const choices: [string, string, QuitAnswer][] = [
      [restart ? "Save all and restart" : "Save all", "editor-quit-save", "save"],
      [restart ? "Keep as drafts and restart" : "Keep as drafts", "editor-quit-drafts", "drafts"],
      ["Cancel", "editor-quit-cancel", "cancel"],
    ];
    this.element.append(
      element("span", { id: "editor-quit-words", textContent: quitWords(names, restart) }),
      ...choices.map(([text, id, choice]) => {
        const b = button(text, id);
        b.addEventListener("click", () => this.answer(choice));
        return b;
      }),
    );
    this.element.querySelector<HTMLButtonElement>("#editor-quit-save")?.focus();
  }
}
