// An inline question in place of a dialog: the answer buttons take the focus, Escape says no,
// and the question is read out when it appears.
import { element } from "../../core/dom";

export function confirmInline(host: HTMLElement, question: string, yes: string): Promise<boolean> {
  return new Promise((resolve) => {
    const yesButton = element("button", { type: "button", className: "confirm-yes", textContent: yes });
    const noButton = element("button", { type: "button", className: "confirm-no secondary", textContent: "Keep" });
    const box = element("div", { className: "confirm" }, [
      element("span", { className: "confirm-text", textContent: question }),
      yesButton,
      noButton,
    ]);
    box.setAttribute("role", "alertdialog");
    box.setAttribute("aria-label", question);
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const done = (answer: boolean) => {
      box.remove();
      if (previous && previous.isConnected) previous.focus();
      resolve(answer);
    };
    yesButton.addEventListener("click", () => done(true));
    noButton.addEventListener("click", () => done(false));
    box.addEventListener("keydown", (e) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      done(false);
    });
    host.append(box);
    noButton.focus();
  });
}
