// Where one tavvel is offered, edited in the library's tavvel editor: a switch per placement
// (the quick-action bar, the selection toolbar, the file menu) and its shortcut, captured
// from a key press in a small field. Each change is saved at once, from the settings as
// they are stored now, and announced with `tavvels-changed`; a chord someone else holds is
// refused in words naming the holder, and a failed save is said at its control.
import { listTavvels, type Tavvel } from "../../../core/api/tavvels";
import {
  getTavvelsUiSettings,
  updateTavvelsUiPlacement,
  updateTavvelsUiShortcuts,
  type PlacementName,
} from "../../../core/api/tavvels-ui";
import { element } from "../../../core/dom";
import { errorText } from "../../../core/errors";
import type { Hub } from "../../../core/hub";
import { workbenchKeys } from "../../../core/workbench";
import { editorKeymap } from "../../editor/codemirror";
import { heldChords } from "./holders";
import { withItem } from "./lists";
import { holderOf, shortcutOfPress, shortcutProblem, takenMessage } from "./shortcut-keys";
import { placementState } from "./state";
import "./placements.css";

const PLACEMENT_LABELS: readonly [PlacementName, string][] = [
  ["quick_actions", "Quick-action bar"],
  ["selection_toolbar", "Selection toolbar"],
  ["file_context_menu", "File menu of the tree"],
];

type Tone = "ok" | "error";

function say(node: HTMLElement, text: string, tone: Tone): void {
  node.textContent = text;
  node.dataset.tone = tone;
}

// The controls for `tavvel`, to be mounted in its editor.
export function placementControls(tavvel: Pick<Tavvel, "id" | "name">, hub: Hub): HTMLElement {
  const placeMessage = element("p", { id: "tavvel-place-message", className: "tavvel-place-message" });
  placeMessage.setAttribute("role", "status");
  const boxes = PLACEMENT_LABELS.map(([name, label]) => {
    const box = element("input", { type: "checkbox", id: `tavvel-place-${name}`, disabled: true });
    box.addEventListener("change", () => void place(name, label, box));
    return { name, box, row: element("label", { className: "tavvel-place-row" }, [box, label]) };
  });

  const field = element("input", {
    type: "text",
    id: "tavvel-shortcut",
    className: "tavvel-shortcut-field",
    readOnly: true,
    placeholder: "Press the keys",
  });
  const hint = element("span", {
    id: "tavvel-shortcut-hint",
    className: "tavvel-shortcut-hint",
    textContent: "With the field focused, press Ctrl or Alt with a key.",
  });
  field.setAttribute("aria-describedby", hint.id);
  const clear = element("button", { type: "button", id: "tavvel-shortcut-clear", className: "secondary", textContent: "Remove shortcut" });
  const shortcutMessage = element("p", { id: "tavvel-shortcut-message", className: "tavvel-place-message" });
  shortcutMessage.setAttribute("role", "status");

  const changed = () => hub.send("tavvels-changed", null);

  async function place(name: PlacementName, label: string, box: HTMLInputElement): Promise<void> {
    const on = box.checked;
    box.disabled = true;
    try {
      const ui = await getTavvelsUiSettings({ inline: true });
      const placement = ui[name];
      await updateTavvelsUiPlacement(name, { ...placement, items: withItem(placement.items, tavvel.id, on) }, { inline: true });
      say(placeMessage, on ? `${tavvel.name} is in the ${label.toLowerCase()}.` : `${tavvel.name} left the ${label.toLowerCase()}.`, "ok");
      changed();
    } catch (e) {
      box.checked = !on;
      say(placeMessage, `Could not save the ${label.toLowerCase()}: ${errorText(e)}`, "error");
    } finally {
      box.disabled = false;
    }
  }

  // The tavvels' names for a refusal: the placements' copy when there is one.
  async function tavvels(): Promise<Tavvel[]> {
    return placementState()?.tavvels ?? listTavvels({ inline: true });
  }

  async function saveShortcut(chord: string | null): Promise<void> {
    try {
      const ui = await getTavvelsUiSettings({ inline: true });
      if (chord) {
        const problem = shortcutProblem(chord);
        if (problem) return say(shortcutMessage, problem, "error");
        const holder = holderOf(chord, heldChords(workbenchKeys, editorKeymap, ui.shortcuts, await tavvels()), tavvel.id);
        if (holder) return say(shortcutMessage, `${takenMessage(chord, holder)} Choose another.`, "error");
      }
      const shortcuts = { ...ui.shortcuts };
      if (chord) shortcuts[tavvel.id] = chord;
      else delete shortcuts[tavvel.id];
      await updateTavvelsUiShortcuts(shortcuts, { inline: true });
      field.value = chord ?? "";
      clear.disabled = !chord;
      say(shortcutMessage, chord ? `Saved: ${chord} runs ${tavvel.name}.` : `${tavvel.name} has no shortcut now.`, "ok");
      changed();
    } catch (e) {
      say(shortcutMessage, `Could not save the shortcut: ${errorText(e)}`, "error");
    }
  }

  field.addEventListener("keydown", (e) => {
    const plain = !e.ctrlKey && !e.altKey && !e.metaKey;
    // Tab moves on and Escape closes the page as anywhere else.
    if (plain && (e.key === "Tab" || e.key === "Escape")) return;
    e.preventDefault();
    e.stopPropagation();
    if (e.repeat) return;
    const chord = shortcutOfPress(e);
    // A modifier alone: the chord is not complete yet.
    if (!chord) {
      if (!["Control", "Shift", "Alt", "Meta", "AltGraph"].includes(e.key)) say(shortcutMessage, `${e.key} cannot be part of a shortcut.`, "error");
      return;
    }
    void saveShortcut(chord);
  });
  clear.addEventListener("click", () => void saveShortcut(null));

  // What is stored now; the controls wait for it.
  void getTavvelsUiSettings({ inline: true }).then(
    (ui) => {
      for (const { name, box } of boxes) {
        box.checked = ui[name].items.includes(tavvel.id);
        box.disabled = false;
      }
      field.value = ui.shortcuts[tavvel.id] ?? "";
      clear.disabled = !field.value;
    },
    (e: unknown) => say(placeMessage, `Could not read where ${tavvel.name} is offered: ${errorText(e)}`, "error"),
  );
  clear.disabled = true;

  const placements = element("fieldset", { className: "tavvel-place-set" }, [
    element("legend", { textContent: "Offered in" }),
    ...boxes.map((b) => b.row),
    placeMessage,
  ]);
  const shortcutLabel = element("label", { htmlFor: field.id, textContent: "Shortcut" });
  const shortcut = element("div", { className: "tavvel-shortcut" }, [
    shortcutLabel,
    field,
    clear,
    hint,
    shortcutMessage,
  ]);
  return element("div", { id: "tavvel-placement-controls", className: "tavvel-placement-controls" }, [placements, shortcut]);
}

interface Edited {
  id: string | null;
  tavvel: Pick<Tavvel, "name">;
}

// Keeps `host` showing the controls of the tavvel being edited (`now`, then each one
// `follow` reports); a tavvel not saved yet has none.
export function followEditedTavvel(
  host: HTMLElement,
  hub: Hub,
  now: Edited | null,
  follow: (listener: (t: Edited | null) => void) => unknown,
): void {
  let shown = "";
  const show = (t: Edited | null) => {
    const key = t ? JSON.stringify([t.id, t.tavvel.name]) : "";
    if (key === shown && host.firstChild) return;
    shown = key;
    if (!t) return host.replaceChildren();
    host.replaceChildren(
      t.id
        ? placementControls({ id: t.id, name: t.tavvel.name }, hub)
        : element("p", { className: "tavvel-place-note", textContent: "Save the tavvel to choose where it is offered and its shortcut." }),
    );
  };
  show(now);
  follow(show);
}
