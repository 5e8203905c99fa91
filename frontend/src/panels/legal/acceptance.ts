// At start: the required legal documents the user has not accepted (or must accept again)
// are shown before anything else, readable in full. Accepting records one acceptance per
// document and lets the user in; declining ends the program, which is not used without them.
import { exitProgram } from "../../core/api/app";
import { legalDocument, recordAcceptances, requiredAcceptances, type PendingAcceptance } from "../../core/api/legal";
import { ignoreShown } from "../../core/command";
import { element } from "../../core/dom";
import { documentView } from "./document-view";
import "./legal.css";

// The user's language as the acceptance records it.
function locale(): string {
  return navigator.language || "en";
}

// Resolves once nothing is left to accept: at once when all is accepted, else when the
// question is on screen (the page may then call itself ready; using it waits for Accept).
export async function askAcceptance(root: HTMLElement, blocked: (asking: boolean) => void): Promise<void> {
  const pending = await requiredAcceptances();
  if (pending.length === 0) return;
  const docs = await Promise.all(pending.map((p) => legalDocument(p.id)));
  const again = pending.some((p) => p.previously_accepted_version !== null);
  const accept = element("button", { type: "button", id: "legal-accept", textContent: "Accept and continue" });
  const decline = element("button", {
    type: "button",
    id: "legal-decline",
    className: "secondary",
    textContent: "Decline and quit",
  });
  const status = element("p", { className: "legal-status", id: "legal-status" });
  status.setAttribute("role", "status");
  const titles = pending.map((p) => p.title).join(" and ");
  const dialog = element("div", { className: "legal-acceptance", id: "legal-acceptance" }, [
    element("div", { className: "legal-box" }, [
      element("h2", { id: "legal-heading", textContent: again ? "Updated terms" : "Welcome to Tavvel" }),
      element("p", {
        textContent: again
          ? `The ${titles} changed since you accepted them. Please read and accept them to go on.`
          : `Before you start, please read the ${titles}. Tavvel can be used once you accept them.`,
      }),
      element(
        "div",
        { className: "legal-documents" },
        docs.map((d) => documentView(d, `legal-text-${d.id}`)),
      ),
      status,
      element("div", { className: "legal-actions" }, [accept, decline]),
    ]),
  ]);
  dialog.setAttribute("role", "dialog");
  dialog.setAttribute("aria-modal", "true");
  dialog.setAttribute("aria-labelledby", "legal-heading");
  const behind = [...root.children] as HTMLElement[];
  for (const node of behind) node.inert = true;
  blocked(true);
  root.append(dialog);
  accept.focus();

  accept.addEventListener("click", () => {
    accept.disabled = decline.disabled = true;
    status.textContent = "Recording your acceptance…";
    void record(pending, again).then(
      () => {
        dialog.remove();
        for (const node of behind) node.inert = false;
        blocked(false);
      },
      (e) => {
        ignoreShown(e);
        status.textContent = "Your acceptance could not be recorded. Please try again.";
        accept.disabled = decline.disabled = false;
      },
    );
  });
  decline.addEventListener("click", () => {
    status.textContent = "Tavvel is closing.";
    void exitProgram().catch(ignoreShown);
  });
}

function record(pending: readonly PendingAcceptance[], again: boolean): Promise<null> {
  return recordAcceptances(
    pending.map((p) => ({
      id: p.id,
      version: p.version,
      locale: locale(),
      acceptance_method: again && p.previously_accepted_version !== null ? "modal_reaccept" : "modal_initial",
    })),
  );
}
