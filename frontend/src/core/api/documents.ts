// Reading and saving documents.
import { call, type CallOptions } from "../command";
import { errorKind } from "../error-kinds";

export function readDocumentFile(filePath: string, options?: CallOptions): Promise<string> {
  return call<string>("read_document_file", { filePath }, { what: `Could not open ${filePath}`, ...options });
}

// The answer of a save: the modification time of the file it wrote (null before 1970),
// taken by the core from its own write, so another program's later change is never taken
// for it.
export interface SavedFile {
  modifiedMs: number | null;
}

// Writes `content`; with `expectedModifiedMs` the save is refused when the file on disk
// has another modification time than the one the editor read.
export async function saveDocumentFile(
  filePath: string,
  content: string,
  expectedModifiedMs: number | null,
  options?: CallOptions,
): Promise<SavedFile> {
  const args: Record<string, unknown> = { filePath, content };
  if (expectedModifiedMs !== null) args.expectedModifiedMs = expectedModifiedMs;
  return savedFile(await call<unknown>("save_document_file", args, { what: `Could not save ${filePath}`, ...options }));
}

// Writes `content` to a file that is gone, only while nothing is at the name: a file another
// program put there meanwhile is kept.
export async function recreateDocumentFile(filePath: string, content: string, options?: CallOptions): Promise<SavedFile> {
  const args = { filePath, content, createOnly: true };
  return savedFile(await call<unknown>("save_document_file", args, { what: `Could not create ${filePath} again`, ...options }));
}

function savedFile(answer: unknown): SavedFile {
  const ms = (answer as { modifiedMs?: unknown } | null)?.modifiedMs;
  return { modifiedMs: typeof ms === "number" && Number.isSafeInteger(ms) ? ms : null };
}

// Whether a save was refused because the file on disk is no longer the one that was read.
export function isChangedOnDisk(e: unknown): boolean {
  return errorKind(e) === "changed_on_disk";
}

// Tells the index a document was saved so it is read again.
export function notifyDocumentSaved(filePath: string, options?: CallOptions): Promise<null> {
  return call<null>("notify_document_saved", { filePath }, { what: `Could not index ${filePath}`, ...options });
}

// The desktop's dialog for a document to open; null when the user cancelled.
export function pickDocumentToOpen(defaultDir: string | null, options?: CallOptions): Promise<string | null> {
  const args: Record<string, unknown> = { kind: "document" };
  if (defaultDir) args.defaultDir = defaultDir;
  return call<string | null>("pick_open_path", args, { what: "Could not open the dialog", ...options });
}

// The desktop's dialog for where to save; `kind` names its title ("document": Save
// Document, "save_as": Save As). Null when the user cancelled.
export function pickSavePath(
  kind: "document" | "save_as",
  defaultName: string,
  defaultDir: string | null,
  options?: CallOptions,
): Promise<string | null> {
  const args: Record<string, unknown> = { kind, defaultName };
  if (defaultDir) args.defaultDir = defaultDir;
  return call<string | null>("pick_save_path", args, { what: "Could not open the dialog", ...options });
}

