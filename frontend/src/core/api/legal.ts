// The legal documents the user accepts, and the record of the acceptance.
import { call, type CallOptions } from "../command";

// A required document that still needs the user's acceptance.
export interface PendingAcceptance {
  id: string;
  version: string;
  title: string;
  language: string;
  order: number;
  previously_accepted_version: string | null;
}

export interface LegalDocumentContent {
  id: string;
  version: string;
  title: string;
  language: string;
  body_markdown: string;
}

export type AcceptanceMethod = "modal_initial" | "modal_reaccept";

export interface AcceptanceInput {
  id: string;
  version: string;
  locale: string;
  acceptance_method: AcceptanceMethod;
}

// The documents of this build, in display order.
export const LEGAL_DOCUMENTS = ["tos", "privacy", "subprocessors"] as const;

export function requiredAcceptances(options?: CallOptions): Promise<PendingAcceptance[]> {
  return call<PendingAcceptance[]>("legal_get_required_acceptances", {}, {
    what: "Could not read which documents need your acceptance",
    ...options,
  });
}

export function recordAcceptances(documents: AcceptanceInput[], options?: CallOptions): Promise<null> {
  return call<null>("legal_record_acceptances", { documents }, { what: "Could not record the acceptance", ...options });
}

export function legalDocument(id: string, options?: CallOptions): Promise<LegalDocumentContent> {
  return call<LegalDocumentContent>("legal_get_document_content", { id }, {
    what: "Could not read the legal document",
    ...options,
  });
}
