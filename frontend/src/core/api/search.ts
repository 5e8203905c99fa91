// Searching the workspace: the line search over the document files and the semantic search
// over the index, with the embedding model that the semantic search depends on.
import { call, type CallOptions } from "../command";
import type { EmbeddingModel } from "./models";

// The search view reads the switch and the model from their own groups.
export type { EmbeddingModel } from "./models";
export { getIndexingEnabled } from "./indexing";

// One line of search_workspace_files.
export interface FileSearchHit {
  filePath: string;
  fileName: string;
  // 1-based, counted in the body after the front matter.
  lineNumber: number;
  lineContent: string;
  contextBefore: string;
  contextAfter: string;
  score: number;
  // Lines of the file that hold the query, when the search counted them (grouped, or one file).
  fileHits?: number;
}

// One chunk of search_chunks.
export interface ChunkSearchHit {
  chunkId: number;
  documentId: string;
  documentTitle: string;
  filePath: string | null;
  content: string;
  // Heading titles joined with " > ".
  sectionPath: string | null;
  // UTF-16 code units of the body after the front matter.
  startOffset: number | null;
  endOffset: number | null;
  score: number;
  matchType: string;
}

export interface ChunkSearchResponse {
  results: ChunkSearchHit[];
  status: "ok" | "service_unavailable";
}

export function searchWorkspaceFiles(query: string, limit: number, options?: CallOptions): Promise<FileSearchHit[]> {
  return call<FileSearchHit[]>("search_workspace_files", { query, limit }, { what: "Could not search the files", ...options });
}

// At most `perFile` hits of each file and at most `files` files, so one large file cannot
// hide the others.
export function searchWorkspaceGrouped(query: string, perFile: number, files: number, options?: CallOptions): Promise<FileSearchHit[]> {
  return call<FileSearchHit[]>("search_workspace_files", { query, perFile, files }, { what: "Could not search the files", ...options });
}

// The first `limit` hits of one file of the workspace: the rest of its group.
export function searchWorkspaceFile(query: string, filePath: string, limit: number, options?: CallOptions): Promise<FileSearchHit[]> {
  return call<FileSearchHit[]>("search_workspace_files", { query, filePath, limit }, { what: "Could not search the file", ...options });
}

export function searchChunks(query: string, limit: number, options?: CallOptions): Promise<ChunkSearchResponse> {
  return call<ChunkSearchResponse>("search_chunks", { query, limit }, { what: "Could not search the index", ...options });
}

export function getDefaultEmbeddingModel(options?: CallOptions): Promise<EmbeddingModel> {
  return call<EmbeddingModel>("get_default_embedding_model", {}, { what: "Could not read the embedding model", ...options });
}

// Whether the model's files are installed (nothing is loaded).
export function isEmbeddingModelReady(modelName: string, options?: CallOptions): Promise<boolean> {
  return call<boolean>("is_embedding_model_ready", { modelName }, { what: `Could not check the model ${modelName}`, ...options });
}
