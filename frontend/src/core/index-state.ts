// Where a document stands with the semantic index, worked out in one place so the tree, the
// status bar and the details panel say the same thing. Only a folder whose indexing is on
// gives its documents ids and hands them to the index; the remedy of each state names the
// control that changes it.
import type { WorkspaceRoot } from "./api/workspace";

export type IndexState = "outside" | "folder-off" | "waiting" | "read" | "semantic-off" | "embedded";

export interface DocumentIndexFacts {
  path: string;
  // The front-matter id; "" when the document has none.
  id: string;
  // null while the folders are not listed yet: the document's own state is said alone.
  roots: readonly WorkspaceRoot[] | null;
  // Whether semantic search is on (the index embeds only then).
  semanticOn: boolean;
  totalChunks: number;
  embedded: boolean;
}

// What to do about a state: the folder's indexing switch, or the Models page.
export type IndexRemedy = { kind: "index-folder"; root: string; label: string } | { kind: "models"; label: string };

export interface DocumentIndexWords {
  state: IndexState;
  text: string;
  remedy?: IndexRemedy;
}

function inside(path: string, folder: string): boolean {
  const base = folder.endsWith("/") ? folder : `${folder}/`;
  return path === folder || path.startsWith(base);
}

function baseName(path: string): string {
  const trimmed = path.replace(/\/+$/u, "");
  return trimmed.slice(trimmed.lastIndexOf("/") + 1) || trimmed;
}

// The root that holds `path`, the innermost when roots nest.
export function rootOfPath(path: string, roots: readonly WorkspaceRoot[]): WorkspaceRoot | undefined {
  let best: WorkspaceRoot | undefined;
  for (const r of roots) if (inside(path, r.path) && (!best || r.path.length > best.path.length)) best = r;
  return best;
}

export function documentIndexState(f: DocumentIndexFacts): DocumentIndexWords {
  const root = f.roots === null ? null : rootOfPath(f.path, f.roots);
  if (root === undefined)
    return { state: "outside", text: "Not indexed: the document is outside the workspace folders. Add its folder to index it." };
  if (root && !root.indexing) {
    const name = baseName(root.path);
    return {
      state: "folder-off",
      text: `Not indexed: indexing is off for the folder ${name}.`,
      remedy: { kind: "index-folder", root: root.path, label: `Index ${name}` },
    };
  }
  if (f.embedded) return { state: "embedded", text: "Embedded" };
  if (!f.semanticOn && f.id !== "" && f.totalChunks > 0)
    return {
      state: "semantic-off",
      text: "Read, not embedded: semantic search is off.",
      remedy: { kind: "models", label: "Open Models" },
    };
  // Whether it waits for the index is known only once its folder's switch is.
  if (f.id === "" || f.totalChunks === 0) return { state: "waiting", text: root ? "Waiting to be indexed." : "Not indexed yet." };
  return { state: "read", text: "Read, not embedded yet." };
}

// The status bar's summary of the index: the queue when some folder is indexed, else that
// none is (an empty queue of nothing is not "up to date").
export function queueSummary(roots: readonly WorkspaceRoot[] | null, pending: number, processing: number, paused: boolean): string {
  if (paused) return "Index: paused";
  if (roots !== null && !roots.some((r) => r.indexing)) return "Index: no folder is indexed";
  if (pending === 0 && processing === 0) return "Index: up to date";
  return `Index: ${processing} indexing, ${pending} waiting`;
}
