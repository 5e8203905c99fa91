// A tavvel started from the menu, a shortcut, the palette or a bar runs on the shown
// document's selection when there is one, else on the whole document.
import type { EditorAccess, Hub, TavvelTarget } from "./hub";
import { showError } from "./messages";

// Null when no document is shown.
export function tavvelTargetNow(hub: Hub): TavvelTarget | null {
  let access: EditorAccess | undefined;
  // The editor hands its access in once; the hub keeps it for late readers.
  hub.on("editor-access", (a) => (access = a))();
  const selection = access?.selection();
  if (!selection) return null;
  return selection.to > selection.from ? { kind: "selection" } : { kind: "document" };
}

// Runs the tavvel `id` on what the user has in front of them; says so when that is nothing.
export function runTavvelNow(hub: Hub, id: string, name = id): void {
  const target = tavvelTargetNow(hub);
  if (!target) return showError(`Open a document to run ${name} on it.`);
  hub.send("run-tavvel", { id, target });
}
