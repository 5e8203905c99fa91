// One open document: its editor state, the text and modification time last read from or
// written to disk, and whether the two differ.
import type { EditorState, Text } from "@codemirror/state";

export interface DocumentTab {
  path: string;
  name: string;
  state: EditorState;
  // The text on disk as this editor last knew it.
  saved: Text;
  // The modification time that went with `saved` (ms); null when it could not be read,
  // in which case the save does not ask the core to compare.
  modifiedMs: number | null;
  dirty: boolean;
  // The last save was refused because the file changed on disk.
  conflict: boolean;
  saving: boolean;
  // Unsaved text brought back from an earlier session, not yet kept or discarded.
  restored: boolean;
}

export function baseName(path: string): string {
  return path.split("/").filter(Boolean).pop() ?? path;
}

// The folder part of an absolute path ("/" for a file at the top).
export function folderOf(path: string): string {
  const at = path.lastIndexOf("/");
  return at <= 0 ? "/" : path.slice(0, at);
}

// The tab to show after `current` when moving by `step` (wrapping round).
export function neighbour<T>(list: readonly T[], current: T | null, step: number): T | null {
  if (list.length === 0) return null;
  const at = current === null ? -1 : list.indexOf(current);
  if (at < 0) return list[0]!;
  return list[(((at + step) % list.length) + list.length) % list.length]!;
}
