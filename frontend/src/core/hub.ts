// The hub by which panels ask one another for things. Each channel carries one kind of
// message, named in `Channels`, so a sender and its handlers agree on the payload by type.
import type { EditorSettings } from "./api/settings";
import type { WorkspaceRoot } from "./api/workspace";

// Open a file in the editor.
export interface OpenRequest {
  path: string;
  // 1-based line to put the cursor on once the document shows.
  line?: number;
  // The focus stays where it is (a click on the tree only chose the file).
  keepFocus?: boolean;
}

// The open document as the details panels see it.
export interface ActiveDocument {
  path: string;
  text: string;
}

// A file or folder was renamed or moved (whole paths).
export interface Renamed {
  from: string;
  to: string;
}

// What the menu asks of the open documents.
export type DocumentCommand = "new" | "open" | "save" | "saveAs" | "close" | "reopenClosed";

// The program is asked to end, or to restart (to install an update). A panel that holds
// something the user may lose hands in the answer of its question: true to go on, false to
// stay.
export interface QuitRequest {
  hold(answer: Promise<boolean>): void;
  restart?: boolean;
}

// One change of the shown document's text, in the coordinates the changes before it left
// (UTF-16 offsets, as the editor counts).
export interface TextStep {
  from: number;
  to: number;
  insert: string;
}

// A marked range of the shown document, drawn in the editor with its kind as a class
// ("cm-marker-<kind>") and its title as the tooltip.
export interface Marker {
  from: number;
  to: number;
  // Lower-case letters and hyphens, e.g. "red", "note", "target".
  kind: string;
  title: string;
}

// Markers drawn over the text by their owner (a panel's own name), moved with every edit; a
// marker whose text is deleted whole goes. Each document keeps its own.
export interface MarkerLayer {
  // Puts the owner's markers of `path` in place of its earlier ones there; false when that
  // document is not the shown one.
  set(owner: string, path: string, markers: readonly Marker[]): boolean;
  // Removes the owner's markers from every open document.
  clear(owner: string): void;
  // The owner's markers of `path` where the edits since have moved them, in document order.
  list(owner: string, path: string): Marker[];
}

// What the chat panel and the runner may read and do in the editor. Offsets are UTF-16, as
// the editor's.
export interface EditorAccess {
  // The shown document; null when none is shown.
  shown(): { path: string; text: string } | null;
  // The main selection (from === to when collapsed); null without a document.
  selection(): { from: number; to: number } | null;
  // How far the document is scrolled, 0 to 100; null without a document.
  viewport(): number | null;
  // The steps as one transaction of the document at `path`, so one undo takes them all
  // back; false when that document is not the shown one.
  transact(path: string, steps: readonly TextStep[]): boolean;
  // Selects a range of the shown document and brings it into view.
  select(from: number, to: number): void;
  // The core rewrote the front matter of `path` on disk to `disk`, with this time. When the
  // body there is the one the editor last loaded or saved, the front matter and the time
  // are taken in, so the next save neither conflicts nor undoes it; true then.
  adopt(path: string, disk: string, modifiedMs: number | null): boolean;
  readonly markers: MarkerLayer;
}

// Run a tavvel: on the shown document's selection, on the whole shown document, or on
// several files one after another (whole paths; a folder is expanded by the sender).
export type TavvelTarget =
  | { kind: "selection" }
  | { kind: "document" }
  | { kind: "documents"; paths: string[] };

export interface RunTavvelRequest {
  id: string;
  target: TavvelTarget;
}

// A Playbook Check asked for by a tavvel run; its own screen chooses the playbook and shows
// the verdicts.
export interface PlaybookCheckRequest {
  tavvelId: string;
  // The document it checks (whole path).
  path: string;
}

// What the update check last found, in words, and whether one is under way.
export interface UpdateState {
  words: string;
  checking: boolean;
}

// What the help page shows.
export type HelpTopic = "docs" | "problem" | "legal";

export interface Channels {
  // Open a file in the editor, at a line when given.
  open: OpenRequest;
  // The shown document changed, or its text did (after a pause in typing); null for none.
  "active-document": ActiveDocument | null;
  // A document's tab was closed (its whole path); what panels keep for it goes with it.
  "document-closed": string;
  // Move the editor's cursor to a line (1-based) of the shown document.
  reveal: number;
  // The editor settings as saved; a late handler gets the last ones at once.
  "editor-settings": EditorSettings;
  // Panels that show a file below `from` follow it to `to`.
  renamed: Renamed;
  // Show a sidebar view or page by its panel id ("" closes the open page).
  show: string;
  // A menu command for the open documents.
  document: DocumentCommand;
  // Hide the sidebar, or show it again.
  "toggle-sidebar": null;
  // Put the cursor into the workspace search field.
  "focus-search": null;
  // Show the help page at a topic.
  help: HelpTopic;
  // The user asked to end the program.
  quit: QuitRequest;
  // The editor's side of the chat; a late handler gets it at once.
  "editor-access": EditorAccess;
  // Run a tavvel (the runner owns it; the library, the menu, shortcuts and bars send it).
  "run-tavvel": RunTavvelRequest;
  // The tavvels or their placements changed (created, saved, deleted, reloaded).
  "tavvels-changed": null;
  // Check a document against a playbook (its screen answers it).
  "playbook-check": PlaybookCheckRequest;
  // Look for a newer release now (Settings asks; the update notice owns the updater).
  "check-updates": null;
  // What the update check found; a late handler gets the last at once.
  "update-state": UpdateState;
  // Export the shown document (its dialog loads when first asked for).
  export: null;
  // Make a template of the shown document and open it on the Templates page.
  "save-as-template": null;
  // The workspace folders with their indexing switch, after every listing; a late handler
  // gets the last at once.
  "workspace-roots": WorkspaceRoot[];
  // Switch on the indexing of a workspace folder (the tree asks first, as its button does).
  "index-folder": string;
}

export type Channel = keyof Channels;
export type Handler<C extends Channel> = (payload: Channels[C]) => void;

// Channels whose last message is kept and given to a handler when it subscribes.
const KEEPS_LAST: ReadonlySet<Channel> = new Set<Channel>(["editor-settings", "editor-access", "update-state", "workspace-roots"]);

export class Hub {
  private readonly handlers = new Map<Channel, Set<(payload: never) => void>>();
  private readonly last = new Map<Channel, unknown>();

  // Subscribes to a channel; the function returned unsubscribes.
  on<C extends Channel>(channel: C, handler: Handler<C>): () => void {
    let set = this.handlers.get(channel);
    if (!set) {
      set = new Set();
      this.handlers.set(channel, set);
    }
    const entry = handler as (payload: never) => void;
    set.add(entry);
    if (this.last.has(channel)) handler(this.last.get(channel) as Channels[C]);
    return () => void set.delete(entry);
  }

  send<C extends Channel>(channel: C, payload: Channels[C]): void {
    if (KEEPS_LAST.has(channel)) this.last.set(channel, payload);
    const set = this.handlers.get(channel);
    if (!set) return;
    for (const h of set) (h as Handler<C>)(payload);
  }
}
