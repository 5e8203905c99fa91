// One open document: its editor state, the text and modification time last read from or
// written to disk, and whether the two differ.
import type { EditorState } from "@codemirror/state";
import type { Text } from "@codemirror/state";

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
}

export function baseName(path: string): string {
  return path.split("/").filter(Boolean).pop() ?? path;
}
