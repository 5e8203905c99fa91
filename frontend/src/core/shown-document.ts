// The document the editor shows, for screens that act on it once (export, save as template).
import type { EditorAccess, Hub } from "./hub";

export function shownDocument(hub: Hub): { path: string; text: string } | null {
  let access: EditorAccess | null = null;
  // The editor's side is kept by the hub: a handler gets it at once, so one look suffices.
  hub.on("editor-access", (a) => (access = a))();
  return (access as EditorAccess | null)?.shown() ?? null;
}
