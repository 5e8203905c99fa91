// The document template library: the records as the core sends them and its commands.
import { call, type CallOptions } from "../command";

export type TemplateKind = "document" | "playbook";
export type TemplateOutput = "md" | "pdf" | "html";

export interface TemplateSummary {
  id: string;
  name: string;
  description: string | null;
  kind: TemplateKind;
  output: TemplateOutput;
  builtin: boolean;
  path: string;
  metadata_error: boolean;
}

export interface DocTemplate extends TemplateSummary {
  body: string;
  modified_ms: number | null;
}

export interface TemplateUpdate {
  name: string;
  description: string | null;
  output: TemplateOutput | null;
  body: string;
}

export interface InstantiatedTemplate {
  name: string;
  kind: TemplateKind;
  output: TemplateOutput;
  extra_frontmatter: string | null;
  body: string;
}

export function listTemplates(options?: CallOptions): Promise<TemplateSummary[]> {
  return call<TemplateSummary[]>("doc_templates_list", {}, { what: "Could not list the templates", ...options });
}

export function getTemplate(id: string, options?: CallOptions): Promise<DocTemplate> {
  return call<DocTemplate>("doc_templates_get", { id }, { what: "Could not open the template", ...options });
}

// With the time the template was read, a save over a file changed since is refused.
export function saveTemplate(id: string, update: TemplateUpdate, expectedModifiedMs: number | null, options?: CallOptions): Promise<DocTemplate> {
  const args: Record<string, unknown> = { id, update };
  if (expectedModifiedMs !== null) args.expectedModifiedMs = expectedModifiedMs;
  return call<DocTemplate>("doc_templates_save", args, { what: "Could not save the template", ...options });
}

// Without a body the core starts the template: a heading, or for a playbook the blank playbook.
export function createTemplate(kind: TemplateKind, name: string, body: string | null, options?: CallOptions): Promise<TemplateSummary> {
  const args: Record<string, unknown> = { kind, name };
  if (body !== null) args.body = body;
  return call<TemplateSummary>("doc_templates_create", args, { what: "Could not create the template", ...options });
}

export function duplicateTemplate(id: string, options?: CallOptions): Promise<TemplateSummary> {
  return call<TemplateSummary>("doc_templates_duplicate", { id }, { what: "Could not duplicate the template", ...options });
}

export function deleteTemplate(id: string, options?: CallOptions): Promise<null> {
  return call<null>("doc_templates_delete", { id }, { what: "Could not delete the template", ...options });
}

export function instantiateTemplate(id: string, options?: CallOptions): Promise<InstantiatedTemplate> {
  return call<InstantiatedTemplate>("doc_templates_instantiate", { id }, { what: "Could not use the template", ...options });
}
