import { element } from "../../core/dom";

// A plain button of the editor's bars, with the id the window tests find it by.
export function button(text: string, id?: string): HTMLButtonElement {
  const b = element("button", { type: "button", textContent: text });
  if (id) b.id = id;
  return b;
}
