// The draft snapshots: the core's copy of an editor buffer that is not saved yet, so a crash
// or a forced quit loses nothing typed; and the session marker that tells whether the last
// session ended without passing through the program's exit.
import { call, type CallOptions } from "../command";

// What draft_snapshot_upsert takes; the core stores the text fields as they are.
export interface DraftSnapshotInput {
  virtualPath: string;
  title: string;
  frontmatter: string;
  extension: string;
  targetFolder: string;
  documentId?: string | null;
  importId?: string | null;
  content: string;
}

// One live snapshot as draft_snapshot_list gives it (least recently written first).
export interface DraftSnapshot {
  virtualPath: string;
  title: string;
  frontmatter: string;
  extension: string;
  targetFolder: string;
  documentId: string | null;
  importId: string | null;
  content: string;
  updatedAt: string;
  closedAt: string | null;
}

export function upsertDraft(input: DraftSnapshotInput, options?: CallOptions): Promise<null> {
  return call<null>("draft_snapshot_upsert", { input }, { what: `Could not keep the unsaved text of ${input.title}`, ...options });
}

export function listDrafts(options?: CallOptions): Promise<DraftSnapshot[]> {
  return call<DraftSnapshot[]>("draft_snapshot_list", {}, { what: "Could not read the unsaved texts", ...options });
}

export function deleteDraft(virtualPath: string, options?: CallOptions): Promise<null> {
  return call<null>("draft_snapshot_delete", { virtualPath }, { what: "Could not remove a kept unsaved text", ...options });
}

export function markDraftClosed(virtualPath: string, options?: CallOptions): Promise<null> {
  return call<null>("draft_snapshot_mark_closed", { virtualPath }, { what: "Could not close a kept unsaved text", ...options });
}

// True once after a session that ended without the program's exit (a crash, a kill); the
// marker is removed by the question.
export function sessionWasInterrupted(options?: CallOptions): Promise<boolean> {
  return call<boolean>("session_restore_was_interrupted", {}, { what: "Could not learn how the last session ended", ...options });
}

// Sets the marker for this session; the program's exit removes it.
export function sessionBegin(options?: CallOptions): Promise<null> {
  return call<null>("session_restore_begin", {}, { what: "Could not mark the session", ...options });
}
