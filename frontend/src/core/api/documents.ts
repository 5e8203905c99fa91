// Reading and saving documents.
import { call, type CallOptions } from "../command";

export function readDocumentFile(filePath: string, options?: CallOptions): Promise<string> {
  return call<string>("read_document_file", { filePath }, { what: `Could not open ${filePath}`, ...options });
}

// Writes `content`; with `expectedModifiedMs` the save is refused when the file on disk
// has another modification time than the one the editor read.
export function saveDocumentFile(
  filePath: string,
  content: string,
  expectedModifiedMs: number | null,
  options?: CallOptions,
): Promise<null> {
  const args: Record<string, unknown> = { filePath, content };
  if (expectedModifiedMs !== null) args.expectedModifiedMs = expectedModifiedMs;
  return call<null>("save_document_file", args, { what: `Could not save ${filePath}`, ...options });
}

// Tells the index a document was saved so it is read again.
export function notifyDocumentSaved(filePath: string, options?: CallOptions): Promise<null> {
  return call<null>("notify_document_saved", { filePath }, { what: `Could not index ${filePath}`, ...options });
}
