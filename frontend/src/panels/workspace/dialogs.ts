// Small modal questions of the sidebar: confirm, ask for a name, choose a folder. One
// shows at a time; each resolves once, with null (or false) when the user cancels.
import { element } from "../../core/dom";

let open: HTMLDialogElement | null = null;

function modal(title: string, body: HTMLElement[], okLabel: string, danger = false, problem?: () => string | null) {
  open?.close();
  const error = element("p", { className: "ws-dialog-error", id: "dialog-error" });
  error.setAttribute("role", "alert");
  error.hidden = true;
  const ok = element("button", { type: "submit", id: "dialog-ok", textContent: okLabel, className: danger ? "danger" : "" });
  const cancel = element("button", { type: "button", id: "dialog-cancel", textContent: "Cancel", className: "secondary" });
  const heading = element("h3", { id: "dialog-title", textContent: title });
  const form = element("form", { method: "dialog", className: "ws-dialog-form" }, [
    heading,
    ...body,
    error,
    element("div", { className: "ws-dialog-buttons" }, [cancel, ok]),
  ]);
  const dialog = element("dialog", { id: "workspace-dialog", className: "ws-dialog" }, [form]);
  dialog.setAttribute("aria-labelledby", heading.id);
  const returnFocus = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  document.body.append(dialog);
  open = dialog;
  const showError = (text: string | null) => {
    error.hidden = text === null;
    error.textContent = text ?? "";
  };
  const done = new Promise<boolean>((resolve) => {
    let settled = false;
    const finish = (value: boolean) => {
      if (settled) return;
      settled = true;
      if (dialog.open) dialog.close();
      dialog.remove();
      if (open === dialog) open = null;
      returnFocus?.focus();
      resolve(value);
    };
    cancel.addEventListener("click", () => finish(false));
    dialog.addEventListener("close", () => finish(false));
    dialog.addEventListener("cancel", (e) => {
      e.preventDefault();
      finish(false);
    });
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const why = problem?.() ?? null;
      if (why !== null) return showError(why);
      finish(true);
    });
  });
  dialog.showModal();
  return { dialog, done, showError };
}

export async function confirmDialog(title: string, text: string, okLabel: string): Promise<boolean> {
  const { dialog, done } = modal(title, [element("p", { textContent: text })], okLabel, true);
  dialog.querySelector<HTMLButtonElement>("#dialog-ok")?.focus();
  return done;
}

// Asks for a text; `problem` tells why a text will not do (shown inline), or null.
export async function promptDialog(
  title: string,
  label: string,
  initial: string,
  okLabel: string,
  problem: (text: string) => string | null,
): Promise<string | null> {
  const input = element("input", { type: "text", id: "dialog-input", value: initial, spellcheck: false });
  const field = element("label", { className: "ws-dialog-field" }, [element("span", { textContent: label }), input]);
  const { done, showError } = modal(title, [field], okLabel, false, () => problem(input.value));
  input.addEventListener("input", () => showError(null));
  input.focus();
  const dot = initial.lastIndexOf(".");
  input.setSelectionRange(0, dot > 0 ? dot : initial.length);
  return (await done) ? input.value.trim() : null;
}

export interface Choice {
  value: string;
  label: string;
}

export async function chooseDialog(title: string, label: string, choices: Choice[], okLabel: string): Promise<string | null> {
  const select = element("select", { id: "dialog-choice", size: Math.min(10, Math.max(2, choices.length)) });
  for (const c of choices) select.append(element("option", { value: c.value, textContent: c.label }));
  if (choices.length > 0) select.selectedIndex = 0;
  const field = element("label", { className: "ws-dialog-field" }, [element("span", { textContent: label }), select]);
  const { done } = modal(title, [field], okLabel);
  select.focus();
  return (await done) && select.value ? select.value : null;
}
