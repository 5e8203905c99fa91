// Playbooks: a playbook file inspected with its trust state and its changes since the
// approved version, its approval, one position's details for a finished check, the fix of a
// flagged fragment, and the playbook exceptions a document carries.
import { call, type CallOptions } from "../command";
import type { BatchEstimate } from "./tavvel-runs";
import { estimateTavvelExecution } from "./tavvel-runs";

export type Priority = "high" | "medium" | "low";

export interface PlaybookPosition {
  id: string;
  title: string;
  required: boolean;
  priority: Priority;
  preferred: string;
  acceptable: string[];
  unacceptable: string | null;
  model_wording: string | null;
  note: string | null;
  source: string | null;
}

export interface ParseIssue {
  position_id: string | null;
  kind: string;
  field: string | null;
  line: number | null;
}

export interface PlaybookHeader {
  agreement_type: string | null;
  our_side: string | null;
  governing_law: string | null;
}

export interface Playbook {
  name: string;
  description: string;
  header: PlaybookHeader;
  positions: PlaybookPosition[];
  warnings: ParseIssue[];
  errors: ParseIssue[];
}

export type TrustState = { state: "approved" } | { state: "unapproved" } | { state: "changed"; previous_hash: string };

// A compared value: absent text, a flag, a text, or a list of texts.
export type FieldValue = null | boolean | string | string[];

export interface FieldChange {
  field: string;
  old: FieldValue;
  new: FieldValue;
}

export interface PlaybookDiff {
  name: { old: FieldValue; new: FieldValue } | null;
  description: { old: FieldValue; new: FieldValue } | null;
  header: FieldChange[];
  added: { id: string; title: string; index: number }[];
  removed: { id: string; title: string; index: number }[];
  moved: { id: string; title: string; from: number; to: number }[];
  changed: { id: string; title: string; fields: FieldChange[] }[];
}

export interface PlaybookInspection {
  path: string;
  file_name: string;
  hash: string;
  trust: TrustState;
  playbook: Playbook;
  diff: PlaybookDiff | null;
  head_tokens: number;
}

export function inspectPlaybook(path: string, options?: CallOptions): Promise<PlaybookInspection> {
  return call<PlaybookInspection>("playbook_inspect", { path }, options);
}

// Approves the version whose hash the user was shown; refused when the file changed since.
export function approvePlaybook(path: string, expectedHash: string, options?: CallOptions): Promise<null> {
  return call<null>("playbook_approve", { path, expectedHash }, options);
}

export interface PositionDetails {
  id: string;
  title: string;
  note: string | null;
  model_wording: string | null;
}

export function playbookPosition(path: string, positionId: string, expectedHash: string, options?: CallOptions): Promise<PositionDetails> {
  return call<PositionDetails>("playbook_position", { path, positionId, expectedHash }, options);
}

// The estimate of a check of `content` against the playbook at `playbookPath`.
export function estimatePlaybookCheck(
  tavvelId: string,
  content: string,
  playbookPath: string,
  options?: CallOptions,
): Promise<BatchEstimate> {
  return estimateTavvelExecution(tavvelId, content, 1, options, playbookPath);
}

// The flagged fragment and its assessment, for three rewrites.
export interface RemediationInput {
  anchored_text: string;
  comment: string;
  status: string;
  category: string;
  severity: string;
  preferred?: string;
  model_wording?: string;
  // The sentence the fragment stands in; a rewrite may then replace it whole.
  sentence?: string;
}

export interface RemediationVariant {
  text: string;
  rationale: string;
  // Present when the rewrite replaces the whole sentence sent with the fragment.
  scope?: "sentence";
}

export function remediateFragment(input: RemediationInput, options?: CallOptions): Promise<RemediationVariant[]> {
  return call<RemediationVariant[]>("remediate_fragment", { provider: "Local", input }, options);
}

export interface PlaybookException {
  document: string;
  playbook: string;
  position: string;
  accepted_text?: string;
  note?: string;
  date: string;
  [extra: string]: unknown;
}

export interface ExceptionsState {
  document_id: string | null;
  exceptions: PlaybookException[];
  trusted: boolean;
  hash: string;
}

export interface NewException {
  playbook: string;
  position: string;
  accepted_text?: string;
  note?: string;
}

export function readExceptions(path: string, options?: CallOptions): Promise<ExceptionsState> {
  return call<ExceptionsState>("playbook_exceptions_read", { path }, options);
}

// With `addId`, a document without an id gets one in its front matter first (the user was told).
export function addException(path: string, exception: NewException, options?: CallOptions, addId = false): Promise<ExceptionsState> {
  return call<ExceptionsState>("playbook_exception_add", { path, exception, ...(addId ? { addId: true } : {}) }, options);
}

// The entry is named by its four fields exactly as a reply gave them.
export function removeException(path: string, entry: PlaybookException, options?: CallOptions): Promise<ExceptionsState> {
  const exception: Record<string, unknown> = { document: entry.document, playbook: entry.playbook, position: entry.position };
  if (entry.accepted_text !== undefined) exception.accepted_text = entry.accepted_text;
  return call<ExceptionsState>("playbook_exception_remove", { path, exception }, options);
}

export function clearExceptions(path: string, options?: CallOptions): Promise<ExceptionsState> {
  return call<ExceptionsState>("playbook_exceptions_clear", { path }, options);
}

// Trusts the exceptions the user was shown, by the hash of that reply.
export function confirmExceptions(path: string, expectedHash: string, options?: CallOptions): Promise<ExceptionsState> {
  return call<ExceptionsState>("playbook_exceptions_confirm", { path, expectedHash }, options);
}

// The desktop's dialog for a playbook file; null when the user cancelled.
export function pickPlaybook(options?: CallOptions): Promise<string | null> {
  return call<string | null>(
    "pick_open_path",
    { kind: "playbook", filters: [{ name: "Playbooks", extensions: ["md"] }] },
    { what: "Could not open the dialog", ...options },
  );
}
