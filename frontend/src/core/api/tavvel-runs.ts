// Running a tavvel: the estimate of a run, a chain's steps and merged form, the rendered
// prompt and the model call of a single run, the section-by-section batch with its retry and
// cancel, and the SQL tavvels. The registry's own commands are in `tavvels.ts`.
import { call, type CallOptions } from "../command";
import type { ExecutionContext, OutputType, Tavvel, VariableDef } from "./tavvels";

// Which model runs it; the page runs on the local engine.
export type Provider = "Local" | "Cloud";

// How a run will go (the core's `BatchEstimate`).
export interface BatchEstimate {
  will_batch: boolean;
  chunks: number;
  actions_min: number;
  actions_max: number;
  later_steps_estimated: boolean;
  execution_available: boolean;
  local_ctx_unavailable: boolean;
  chunk_target_tokens: number;
  est_tokens: number;
  needs_playbook?: boolean;
  // The sections' answers may not fit one merge call.
  merge_may_not_fit?: boolean;
  // A local run with no chat model installed.
  no_local_model?: boolean;
}

// The tokenizer looks at no more than the first 64 KiB of the text.
export const SAMPLE_BYTES = 64 * 1024;

// The first `max` UTF-8 bytes of `text`, cut at a character boundary.
export function utf8Head(text: string, max: number): string {
  const bytes = new TextEncoder().encode(text);
  if (bytes.length <= max) return text;
  let end = max;
  // Back over continuation bytes (10xxxxxx) to the start of a character.
  while (end > 0 && (bytes[end]! & 0xc0) === 0x80) end--;
  return new TextDecoder().decode(bytes.subarray(0, end));
}

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

export function estimateTavvelExecution(
  tavvelId: string,
  content: string,
  stepsCount: number,
  options?: CallOptions,
  playbookPath?: string,
): Promise<BatchEstimate> {
  return call<BatchEstimate>(
    "estimate_tavvel_execution",
    {
      tavvelId,
      contentBytes: utf8Length(content),
      provider: "local",
      stepsCount,
      contentSample: utf8Head(content, SAMPLE_BYTES),
      // The whole text, so the estimate counts the sections the run will cut.
      content,
      ...(playbookPath === undefined ? {} : { playbookPath }),
    },
    options,
  );
}

export interface ModalField {
  name: string;
  qualified_name?: string;
  var_def: VariableDef;
  targets: string[];
}

export interface ChainResolution {
  chain: { root_id: string; steps: { tavvel_id: string }[] };
  modal_schema: { fields: ModalField[] };
}

export function resolveTavvelChain(id: string, options?: CallOptions): Promise<ChainResolution> {
  return call<ChainResolution>("resolve_tavvel_chain", { id }, options);
}

// A tavvel rendered for one model call (the core's `ExecutionResult`).
export interface RenderedTavvel {
  prompt: string;
  system: string | null;
  output_type: OutputType;
  params: Tavvel["params"];
}

export function renderTavvel(id: string, context: ExecutionContext, options?: CallOptions): Promise<RenderedTavvel> {
  return call<RenderedTavvel>("render_tavvel", { id, context, provider: "local" }, options);
}

export interface CompletionResponse {
  content: string;
  model: string;
  usage: { input_tokens: number; output_tokens: number } | null;
  stop_reason?: string;
}

export interface ChatRun {
  rendered: RenderedTavvel;
  outputType: OutputType;
  // The tavvel whose whole-document format the local engine is held to.
  wholeDocumentTavvelId?: string;
  // Lets `cancel_chat` with this id end the call early.
  cancelId?: string;
}

// One model call with the rendered prompt and system text.
export function chatCompletion(run: ChatRun, options?: CallOptions): Promise<CompletionResponse> {
  const { rendered } = run;
  const request: Record<string, unknown> = {
    messages: [{ role: "user", content: rendered.prompt }],
    model_mode: rendered.params.mode,
  };
  if (rendered.system !== null) request.system = rendered.system;
  if (rendered.params.max_tokens !== undefined) request.max_tokens = rendered.params.max_tokens;
  if (typeof rendered.params.temperature === "number") request.temperature = rendered.params.temperature;
  if (rendered.params.model) request.model = rendered.params.model;
  const args: Record<string, unknown> = { provider: "Local", request, outputType: run.outputType };
  if (run.wholeDocumentTavvelId) args.wholeDocumentTavvelId = run.wholeDocumentTavvelId;
  if (run.cancelId) args.cancelId = run.cancelId;
  return call<CompletionResponse>("chat", args, options);
}

// One section's answer a batch kept.
export interface KeptSection {
  index: number;
  heading_path: string[];
  raw: string;
}

// What a batch result keeps so that only its failed (or, after a Stop, unfinished) sections run
// again; sent back as it came.
export type RetryState = Record<string, unknown> & { failed: number[]; preserved: KeptSection[] };

export interface BatchResult {
  content: string;
  output_type: OutputType;
  failed_sections: number[];
  cancelled: boolean;
  retry?: RetryState;
  cut_off: boolean;
  merge_error?: string;
}

export function executeTavvelBatch(
  executionId: string,
  tavvelId: string,
  context: ExecutionContext,
  options?: CallOptions,
): Promise<BatchResult> {
  return call<BatchResult>("execute_tavvel_batch", { executionId, tavvelId, context, provider: "local" }, options);
}

export function retryTavvelBatch(
  executionId: string,
  context: ExecutionContext,
  retryState: RetryState,
  options?: CallOptions,
): Promise<BatchResult> {
  return call<BatchResult>("retry_tavvel_batch", { executionId, context, provider: "local", retryState }, options);
}

export function cancelTavvelBatch(executionId: string, options?: CallOptions): Promise<null> {
  return call<null>("cancel_tavvel_batch", { executionId }, options);
}

// The events of a batch run, under its execution id; indexes count from 0.
export const BATCH_PROGRESS = "tavvels:batch_progress";
export const BATCH_CHUNK_RESULT = "tavvels:batch_chunk_result";

export interface BatchProgress {
  execution_id: string;
  index: number;
  total: number;
  raw?: string;
  error?: string;
}

// An SQL tavvel's rows, shaped by its output type.
export type SqlValue = string | number | boolean | null;
export type SqlResult =
  | { type: "text"; content: string }
  | { type: "list"; items: string[] }
  | { type: "json"; data: Record<string, SqlValue>[] };

export function executeTavvelSql(id: string, context: ExecutionContext, options?: CallOptions): Promise<SqlResult> {
  return call<SqlResult>("execute_tavvel_sql", { id, context }, options);
}
