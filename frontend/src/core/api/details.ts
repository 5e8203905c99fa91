// What the details panel shows of a document: its front matter, its place in the index and
// what the AI requests about it cost.
import { call, type CallOptions } from "../command";

export interface DocumentMemoryDetails {
  documentType: string | null;
  language: string | null;
  tone: string | null;
  constraints: string[];
  focus: string | null;
}

export interface DocumentProperty {
  key: string;
  value: string | string[];
}

export interface DocumentDetails {
  // "" for a document without front matter.
  id: string;
  title: string | null;
  summary: string | null;
  tags: string[];
  category: string | null;
  source: string | null;
  created: string;
  modified: string;
  status: string;
  wordCount: number;
  // Letters and digits of the body; the count to show when `countUnit` says characters
  // (Chinese and Japanese, which set no spaces between words).
  characterCount: number;
  countUnit: "words" | "characters";
  memory: DocumentMemoryDetails | null;
  properties: DocumentProperty[];
}

export interface DocumentEmbeddingStats {
  documentId: string;
  totalChunks: number;
  embeddedChunks: number;
  modelsUsed: string[];
}

export interface DocumentCost {
  total_cost_usd: number;
  total_queries: number;
  most_used_model: string | null;
  last_query_at: string | null;
}

export function getDocumentDetails(path: string, options?: CallOptions): Promise<DocumentDetails> {
  return call<DocumentDetails>("get_document_details", { path }, { what: `Could not read the details of ${path}`, ...options });
}

export function getDocumentEmbeddingStats(documentId: string, options?: CallOptions): Promise<DocumentEmbeddingStats> {
  return call<DocumentEmbeddingStats>(
    "get_document_embedding_stats",
    { documentId },
    { what: "Could not read the index state of the document", ...options },
  );
}

export function getDocumentCost(documentId: string, options?: CallOptions): Promise<DocumentCost> {
  return call<DocumentCost>("get_document_cost", { documentId }, { what: "Could not read the cost of the document", ...options });
}

// The fields the details panel edits; an absent one stays as it is.
export interface DocumentDetailsUpdate {
  title?: string;
  summary?: string;
  tags?: string[];
  category?: string;
}

// Writes the fields into the document's front matter; gives the document's path after it
// (a new title renames the file).
export function updateDocumentDetails(path: string, updates: DocumentDetailsUpdate, options?: CallOptions): Promise<string> {
  return call<string>("update_document_details", { path, updates }, { what: `Could not change the details of ${path}`, ...options });
}
