// The tavvel library: the records as the core sends them, and the registry's commands
// (list, read, create, update, delete, duplicate, reload, the checks and the live preview).
// Running a tavvel has its own module (`tavvel-runs.ts`), the placements theirs.
import { call, type CallOptions } from "../command";

export type OutputType = "text" | "traffic_light" | "annotations" | "json" | "list" | "playbook_verdicts";

export type VariableDef =
  | { type: "text"; default?: string; placeholder?: string; label?: string; description?: string }
  | { type: "select"; options: string[]; default?: string; label?: string; description?: string }
  | {
      type: "slider";
      min: number | null;
      max: number | null;
      step: number | null;
      default?: number | null;
      label?: string;
      description?: string;
    }
  | { type: "checkbox"; default: boolean; label?: string; description?: string };

// One tavvel, keys in the order the core writes them. `broken_reasons` is set by the
// registry's consistency check and never saved.
export interface Tavvel {
  id: string;
  name: string;
  description: string;
  output: { type: OutputType; schema?: unknown; missing_clauses?: boolean };
  batch?: { shared_context?: "definitions" };
  variables: Record<string, VariableDef>;
  params: { temperature?: number | null; max_tokens?: number; mode: "fast" | "quality"; model?: string };
  engine: "llm" | "sql";
  template: string;
  system?: string;
  meta: { builtin: boolean; author: string; version: string; tags: string[]; created: string; updated: string };
  ui: { icon?: string; category?: string };
  broken_reasons?: string[];
}

// One located fault of a record or its YAML text; an empty list means valid.
export interface ValidationError {
  path: string;
  message: string;
  line?: number;
}

// The render context of a tavvel's texts (the core's `ExecutionContext`). `meta`, when
// given, must be whole (`now`, `now_date`, `now_time`); left out, the core fills it.
export interface ExecutionContext {
  content: string;
  variables?: Record<string, unknown>;
  document?: { id: string; title: string; word_count?: number; tags?: string[]; language?: string | null } | null;
  chat?: { history?: string; messages?: { role: string; content: string }[]; last_message?: string; message_count?: number } | null;
  playbook_path?: string | null;
}

export function listTavvels(options?: CallOptions): Promise<Tavvel[]> {
  return call<Tavvel[]>("list_tavvels", {}, options);
}

export function getTavvel(id: string, options?: CallOptions): Promise<Tavvel> {
  return call<Tavvel>("get_tavvel", { id }, options);
}

export function createTavvel(tavvel: Tavvel, options?: CallOptions): Promise<Tavvel> {
  return call<Tavvel>("create_tavvel", { tavvel }, options);
}

// Saves `tavvel` over the one stored as `id`; a new name may give it a new id.
export function updateTavvel(id: string, tavvel: Tavvel, options?: CallOptions): Promise<Tavvel> {
  return call<Tavvel>("update_tavvel", { id, tavvel }, options);
}

export function deleteTavvel(id: string, options?: CallOptions): Promise<null> {
  return call<null>("delete_tavvel_cmd", { id }, options);
}

export function duplicateTavvel(id: string, options?: CallOptions): Promise<Tavvel> {
  return call<Tavvel>("duplicate_tavvel", { id }, options);
}

// Reads the tavvel files again; answers how many there are.
export function reloadTavvels(options?: CallOptions): Promise<number> {
  return call<number>("reload_tavvels", {}, options);
}

export function validateTavvel(tavvel: Tavvel, options?: CallOptions): Promise<ValidationError[]> {
  return call<ValidationError[]>("validate_tavvel", { tavvel }, options);
}

export function validateTavvelYaml(content: string, options?: CallOptions): Promise<ValidationError[]> {
  return call<ValidationError[]>("validate_tavvel_yaml", { content }, options);
}

// A template text rendered against a context, as a run would render it.
export function previewTavvel(template: string, context: ExecutionContext, options?: CallOptions): Promise<string> {
  return call<string>("preview_tavvel", { template, context }, options);
}

export function getOutputTypes(options?: CallOptions): Promise<OutputType[]> {
  return call<OutputType[]>("get_output_types", {}, options);
}

// A template body written by the model from a description (nothing is saved).
export function generateTavvelTemplate(
  description: string,
  outputType: OutputType,
  options?: CallOptions,
): Promise<string> {
  return call<string>(
    "generate_tavvel_template",
    {
      provider: "Local",
      description,
      outputType,
      outputContract: "",
      variables: [],
      contextTokens: ["document.title"],
    },
    options,
  );
}
