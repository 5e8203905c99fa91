// The index: its counters and the events the indexing worker sends.
import { call, type CallOptions } from "../command";
import { errorKind } from "../error-kinds";

export interface IndexingCounters {
  totalDocuments: number;
  chunkedDocuments: number;
  embeddedDocuments: number;
  totalChunks: number;
  embeddedChunks: number;
  queuePending: number;
  queueProcessing: number;
}

// Payload of "indexing:stats".
export interface IndexingStatsEvent {
  isRunning: boolean;
  isPaused: boolean;
  queuePending: number;
  queueProcessing: number;
  totalIndexed: number;
}

// Payload of "indexing:progress".
export interface IndexingProgressEvent {
  jobId: number;
  documentId: string;
  operation: "chunk" | "embed" | "delete" | "reindex";
  status: "processing" | "completed" | "retrying" | "failed";
  progress: number;
  message: string;
}

export function getIndexingStats(options?: CallOptions): Promise<IndexingCounters> {
  return call<IndexingCounters>("get_indexing_stats", {}, { what: "Could not read the index counters", ...options });
}

// Whether any chunk of the document has a vector.
export function isDocumentEmbedded(documentId: string, options?: CallOptions): Promise<boolean> {
  return call<boolean>("is_document_embedded", { documentId }, { what: "Could not read whether the document is indexed", ...options });
}

// Whether semantic search (the indexing switch) is on.
export function getIndexingEnabled(options?: CallOptions): Promise<boolean> {
  return call<boolean>("get_indexing_enabled", {}, { what: "Could not read whether semantic search is on", ...options });
}

// Turns semantic search on once the default embedding model answers, and queues the documents.
export function enableSemanticSearch(options?: CallOptions): Promise<{ model: string; documentsScheduled: number }> {
  return call("enable_semantic_search", {}, { what: "Could not turn semantic search on", ...options });
}

// Whether the embedding model is not downloaded yet (from the switch, and from the provider
// it makes).
export function isEmbeddingModelMissing(e: unknown): boolean {
  return errorKind(e) === "model_unavailable";
}

export function disableSemanticSearch(options?: CallOptions): Promise<null> {
  return call<null>("disable_semantic_search", {}, { what: "Could not turn semantic search off", ...options });
}
