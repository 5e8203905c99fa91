// The document chat: one agent turn per user message, its stop, the stored conversation
// with its search, and the images a message carries (uploaded first, sent by id).
import { invoke } from "../bridge";
import { call, type CallOptions } from "../command";

export type ChatStatus = "complete" | "waiting_for_user" | "error" | "cancelled";

export interface ToolCallRecord {
  tool_name: string;
  input: unknown;
  output: string;
  is_error: boolean;
}

// One edit of the open document, as the core sends it.
// `from`/`to`: where the core made the edit, in UTF-16 offsets of the text as the reply's
// earlier edits left it.
export type Mutation = (
  | { type: "replace"; find: string; content: string }
  | { type: "insert"; after: string; content: string }
  | { type: "insert_before"; before: string; content: string }
  | { type: "delete"; find: string }
  | { type: "append"; content: string }
) & { from?: number; to?: number };

export interface MemoryChanges {
  added_rules: string[];
  rules_before: string[];
}

export interface ChatReply {
  content: string;
  thinking?: string;
  tool_calls: ToolCallRecord[];
  model: string;
  mutations: Mutation[];
  status?: ChatStatus;
  pending_data?: string;
  empty_retries?: number;
  cancelled?: boolean;
  content_truncation?: unknown;
  memory_changes?: MemoryChanges;
  // The one-time token of the core's own search consent, when the turn stopped at it.
  workspace_search_consent?: string;
}

export interface AttachmentRef {
  id: string;
  mime: string;
  name?: string;
  width?: number;
  height?: number;
}

// The editor at the time of sending; offsets count characters (Unicode scalar values).
export interface UserContext {
  selection?: { text: string; start_offset: number; end_offset: number; is_collapsed: boolean };
  viewport?: { scroll_percentage: number; section_display?: string };
  focus?: { cursor_offset: number; line_preview: string };
  active_markers?: unknown;
  pending_plan?: { title: string; completed_steps: number; total_steps: number };
  captured_at?: string;
}

export interface ChatTurn {
  provider: "Local" | "Cloud";
  documentId: string;
  message: string;
  documentContent: string;
  documentTitle: string;
  filePath?: string;
  model?: string;
  userContext?: UserContext;
  authToken?: string;
  attachments?: AttachmentRef[];
  // The token of the search consent this message allows.
  workspaceSearchConsent?: string;
}

// Errors are shown by the panel beside the conversation, not toasted.
export function chatDocumentWithTools(turn: ChatTurn): Promise<ChatReply> {
  return call<ChatReply>("chat_document_with_tools", { ...turn }, { inline: true });
}

export function cancelChat(documentId: string): Promise<null> {
  return call<null>("cancel_chat", { documentId }, { what: "Could not stop the chat" });
}

// A stored chat message, as the history commands keep it.
export interface ChatMessageRecord {
  id: string;
  documentId: string;
  messageType: "user" | "assistant";
  createdAt: string;
  content: string | null;
  thinking?: string | null;
  toolCalls?: unknown;
  resultData?: unknown;
  attachments?: AttachmentRef[] | null;
  status?: string | null;
  filePath?: string | null;
  source?: unknown;
  inputContext?: unknown;
  isActive?: boolean | null;
  annotationCount?: number;
}

export function getChatMessages(documentId: string, options?: CallOptions): Promise<ChatMessageRecord[]> {
  return call<ChatMessageRecord[]>("get_chat_messages", { documentId }, { what: "Could not load the chat", ...options });
}

export function saveChatMessage(message: ChatMessageRecord, options?: CallOptions): Promise<null> {
  return call<null>("save_chat_message", { message }, { what: "Could not save the chat message", ...options });
}

export interface ChatSearchHit {
  message: ChatMessageRecord;
  rank: number;
}

export function searchChatMessages(query: string, documentId?: string): Promise<ChatSearchHit[]> {
  const args: Record<string, unknown> = { query };
  if (documentId !== undefined) args.documentId = documentId;
  return call<ChatSearchHit[]>("search_chat_messages", args, { what: "Could not search the chat" });
}

export interface SavedAttachment {
  id: string;
  mime: string;
  byteSize: number;
}

// The image's bytes travel as the raw body with their media type in a header.
export async function saveChatAttachment(bytes: ArrayBuffer, mime: string): Promise<SavedAttachment> {
  return invoke<SavedAttachment>("save_chat_attachment", bytes, { headers: { "x-attachment-mime": mime } });
}
