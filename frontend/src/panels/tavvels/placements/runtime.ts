// The tavvels the whole window offers, set up once after the first paint: the menu's
// Tavvels items (renewed with every change), the saved shortcuts (a press runs its tavvel on
// the selection, else the document) and Ctrl+K, the palette. Each run is remembered for the
// palette's recent list.
import { menuSetTavvels, type TavvelMenuItem } from "../../../core/api/tavvels-ui";
import { ignoreShown } from "../../../core/command";
import type { Hub } from "../../../core/hub";
import { TAVVEL_ITEM_PREFIX, tavvelItems } from "../../../core/menu-actions";
import { runTavvelNow } from "../../../core/tavvel-target";
import { workbenchKeys } from "../../../core/workbench";
import { remember } from "./recent";
import { normaliseShortcut, shortcutOfPress } from "./shortcut-keys";
import { follow, placementState, runnable, type PlacementState } from "./state";

export const PALETTE_KEYS = "Ctrl+K";
// The Tavvels submenu: every tavvel that can run, by name. Sent only when it changed.
let sentMenu = "";
function renewMenu(state: PlacementState): void {
  const items: TavvelMenuItem[] = runnable(state.tavvels).map((t) => ({ id: TAVVEL_ITEM_PREFIX + t.id, label: t.name }));
  const text = JSON.stringify(items);
  if (text === sentMenu) return;
  sentMenu = text;
  void menuSetTavvels(items).then(
    // How many tavvels the menu holds, for whoever waits for it (the window tests).
    () => (document.body.dataset.tavvelMenu = String(items.length)),
    (e: unknown) => {
      // The next change tries again.
      sentMenu = "";
      ignoreShown(e);
    },
  );
}

// Written chord to tavvel id, from the saved shortcuts.
let chords = new Map<string, string>();
function renewShortcuts(state: PlacementState): void {
  const ids = new Set(runnable(state.tavvels).map((t) => t.id));
  const next = new Map<string, string>();
  for (const [id, text] of Object.entries(state.ui.shortcuts)) {
    const chord = normaliseShortcut(text);
    if (chord && ids.has(id) && !next.has(chord)) next.set(chord, id);
  }
  chords = next;
}

function nameOf(id: string): string {
  return placementState()?.tavvels.find((t) => t.id === id)?.name ?? id;
}

let installed = false;

export function installTavvelPlacements(hub: Hub): void {
  if (installed) return;
  installed = true;
  workbenchKeys.set(PALETTE_KEYS, "the tavvel palette");
  tavvelItems.run = (on, id) => runTavvelNow(on, id, nameOf(id));
  follow(hub, (state) => {
    renewMenu(state);
    renewShortcuts(state);
  });
  hub.on("run-tavvel", ({ id }) => remember(id));
  // After the editor and the panels had the key: what they take is theirs.
  document.addEventListener("keydown", (e) => {
    if (e.defaultPrevented || e.repeat) return;
    const chord = shortcutOfPress(e);
    if (!chord) return;
    if (chord === PALETTE_KEYS) {
      const palette = placementState()?.ui.command_palette;
      if (palette && !palette.enabled) return;
      e.preventDefault();
      void import("./palette").then((m) => m.openPalette(hub), ignoreShown);
      return;
    }
    const id = chords.get(chord);
    if (!id) return;
    e.preventDefault();
    runTavvelNow(hub, id, nameOf(id));
  });
}
