// The pieces every settings section is made of: a labelled control with its hint and its
// inline message, whole-number checks, and a save queue that runs one save at a time.
import { element } from "../../core/dom";

export type Control = HTMLInputElement | HTMLSelectElement;

export interface Field {
  row: HTMLElement;
  // The inline message under the control (a failed check or a failed save).
  message: HTMLElement;
}

// A row with a <label> for `control`, an optional hint, and a message area the control is
// described by, so a screen reader reads the message with the control.
export function field(control: Control, label: string, hint?: string): Field {
  const message = element("p", { className: "settings-message", id: `${control.id}-message` });
  message.setAttribute("aria-live", "polite");
  message.hidden = true;
  const described = [message.id];
  const parts: Node[] = [element("label", { htmlFor: control.id, textContent: label }), control];
  if (hint) {
    const note = element("p", { className: "settings-hint", id: `${control.id}-hint`, textContent: hint });
    described.unshift(note.id);
    parts.push(note);
  }
  parts.push(message);
  control.setAttribute("aria-describedby", described.join(" "));
  const row = element("div", { className: "settings-row" }, parts);
  if (control instanceof HTMLInputElement && control.type === "checkbox") row.classList.add("settings-check");
  return { row, message };
}

// A checkbox row: the box first, then its label.
export function checkField(control: HTMLInputElement, label: string, hint?: string): Field {
  const f = field(control, label, hint);
  f.row.prepend(control);
  return f;
}

export function say(f: Field, text: string, tone: "error" | "info" = "error"): void {
  f.message.textContent = text;
  f.message.dataset.tone = tone;
  f.message.hidden = text === "";
  const control = f.row.querySelector("input, select");
  if (control) {
    if (text !== "" && tone === "error") control.setAttribute("aria-invalid", "true");
    else control.removeAttribute("aria-invalid");
  }
}

export function option(value: string, label: string): HTMLOptionElement {
  return element("option", { value, textContent: label });
}

export function select(id: string, choices: [value: string, label: string][]): HTMLSelectElement {
  return element(
    "select",
    { id },
    choices.map(([v, l]) => option(v, l)),
  );
}

export type Checked = { ok: true; value: number } | { ok: false; message: string };

// A whole number written in digits, from `min` to `max`: what a number field may hold
// before anything is saved. `what` names the value in the message.
export function wholeNumber(text: string, min: number, max: number, what: string): Checked {
  const t = text.trim();
  if (t === "") return { ok: false, message: `Enter ${what}.` };
  if (!/^\d+$/.test(t)) return { ok: false, message: `${capital(what)} must be a whole number.` };
  const value = Number(t);
  if (value < min || value > max) {
    return { ok: false, message: `${capital(what)} must be from ${min} to ${max}.` };
  }
  return { ok: true, value };
}

function capital(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// Runs saves one after another in the order asked for, so an older save can never land
// after a newer one.
export class SaveQueue {
  private tail: Promise<unknown> = Promise.resolve();

  run(save: () => Promise<void>): Promise<void> {
    const next = this.tail.then(save, save);
    this.tail = next.catch(() => undefined);
    return next;
  }
}

// Calls `action` once typing has paused for `ms`; `flush` runs a pending call at once.
export function debounced(action: () => void, ms: number): { schedule(): void; flush(): void } {
  let timer: ReturnType<typeof setTimeout> | undefined;
  return {
    schedule() {
      clearTimeout(timer);
      timer = setTimeout(() => {
        timer = undefined;
        action();
      }, ms);
    },
    flush() {
      if (timer === undefined) return;
      clearTimeout(timer);
      timer = undefined;
      action();
    },
  };
}

// The section's "Saved" / "Saving…" line, read out politely.
export function statusLine(id: string): HTMLElement {
  const line = element("p", { className: "settings-status", id });
  line.setAttribute("role", "status");
  return line;
}

export function section(id: string, title: string, intro: string, children: Node[]): HTMLElement {
  const heading = element("h3", { id: `${id}-title`, textContent: title });
  const node = element("section", { className: "settings-section", id }, [
    heading,
    element("p", { className: "settings-intro", textContent: intro }),
    ...children,
  ]);
  node.setAttribute("aria-labelledby", heading.id);
  return node;
}
