// The message area: every failure the user should know of is shown here in words, as a
// toast that stays until dismissed (errors) or fades after a while (notes). The same words
// again count up on the toast already shown, the oldest go past a limit (toast-queue.ts),
// and from two toasts on one button dismisses them all.
import { element } from "./dom";
import { ToastQueue, countedText, type Shown } from "./toast-queue";

export type Tone = "error" | "warning" | "info";

let area: HTMLElement | null = null;
let dismissAll: HTMLButtonElement | null = null;
const NOTE_MS = 6000;
const queue = new ToastQueue();
const toasts = new Map<number, HTMLElement>();

// The area lives in the workbench; before it exists, messages wait in a queue.
const early: { tone: Tone; text: string }[] = [];

export function mountMessages(host: HTMLElement): void {
  area = element("div", { id: "messages", className: "messages" });
  area.setAttribute("role", "log");
  area.setAttribute("aria-live", "polite");
  dismissAll = element("button", {
    type: "button",
    id: "messages-dismiss-all",
    className: "toast-dismiss-all",
    textContent: "Dismiss all",
    hidden: true,
  });
  dismissAll.addEventListener("click", () => {
    for (const s of queue.clear()) forget(s.id);
    update();
  });
  area.append(dismissAll);
  host.append(area);
  for (const m of early.splice(0)) show(m.tone, m.text);
}

function forget(id: number): void {
  toasts.get(id)?.remove();
  toasts.delete(id);
}

function dismiss(id: number): void {
  queue.remove(id);
  forget(id);
  update();
}

function update(): void {
  if (dismissAll) dismissAll.hidden = !queue.offersDismissAll;
}

// A button on a toast, and whether the toast stays until dismissed (a note that carries
// something to do must not fade before it is read).
export interface ToastOptions {
  action?: { label: string; run: () => void };
  keep?: boolean;
}

export function show(tone: Tone, text: string, options: ToastOptions = {}): HTMLElement | null {
  if (!area) {
    early.push({ tone, text });
    return null;
  }
  const { change, dropped } = queue.add(tone, text);
  for (const d of dropped) forget(d.id);
  if ("repeated" in change) {
    const toast = toasts.get(change.repeated.id) ?? null;
    const words = toast?.querySelector(".toast-text");
    if (words) words.textContent = countedText(change.repeated);
    return toast;
  }
  const toast = build(change.added);
  if (options.action) {
    const { label, run } = options.action;
    const button = element("button", { type: "button", className: "toast-action secondary", textContent: label });
    button.addEventListener("click", run);
    toast.insertBefore(button, toast.querySelector(".toast-close"));
  }
  area.insertBefore(toast, dismissAll);
  toasts.set(change.added.id, toast);
  if (tone !== "error" && !options.keep) setTimeout(() => dismiss(change.added.id), NOTE_MS);
  update();
  return toast;
}

function build(s: Shown): HTMLElement {
  const close = element("button", { type: "button", className: "toast-close", textContent: "×" });
  close.setAttribute("aria-label", "Dismiss");
  const toast = element("div", { className: `toast toast-${s.tone}`, dataset: { tone: s.tone } }, [
    element("span", { className: "toast-text", textContent: countedText(s) }),
    close,
  ]);
  toast.setAttribute("role", s.tone === "error" ? "alert" : "status");
  close.addEventListener("click", () => dismiss(s.id));
  return toast;
}

export function showError(text: string): void {
  show("error", text);
}
