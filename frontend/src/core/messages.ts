// The message area: every failure the user should know of is shown here in words, as a
// toast that stays until dismissed (errors) or fades after a while (notes).
import { element } from "./dom";

export type Tone = "error" | "warning" | "info";

let area: HTMLElement | null = null;
const NOTE_MS = 6000;

// The area lives in the workbench; before it exists, messages wait in a queue.
const early: { tone: Tone; text: string }[] = [];

export function mountMessages(host: HTMLElement): void {
  area = element("div", { id: "messages", className: "messages" });
  area.setAttribute("role", "log");
  area.setAttribute("aria-live", "polite");
  host.append(area);
  for (const m of early.splice(0)) show(m.tone, m.text);
}

export function show(tone: Tone, text: string): HTMLElement | null {
  if (!area) {
    early.push({ tone, text });
    return null;
  }
  const close = element("button", { type: "button", className: "toast-close", textContent: "×" });
  close.setAttribute("aria-label", "Dismiss");
  const toast = element("div", { className: `toast toast-${tone}`, dataset: { tone } }, [
    element("span", { className: "toast-text", textContent: text }),
    close,
  ]);
  toast.setAttribute("role", tone === "error" ? "alert" : "status");
  close.addEventListener("click", () => toast.remove());
  area.append(toast);
  if (tone !== "error") setTimeout(() => toast.remove(), NOTE_MS);
  return toast;
}

export function showError(text: string): void {
  show("error", text);
}
