// The model library: the curated catalogue, the hub, downloads, the installed models and
// their storage, and the embedding models of the index.
import { call, type CallOptions } from "../command";
import { errorKind } from "../error-kinds";

export type Badge = "green" | "yellow" | "orange" | "red";
export type ModelRole = "chat" | "embedding";

// A memory estimate against the machine's total memory (both in GB).
export interface Compatibility {
  required_gb: number;
  available_gb: number;
  badge: Badge;
}

export interface CatalogueQuant {
  quant: string;
  size_bytes: number;
  recommended: boolean;
  downloaded: boolean;
  compat: Compatibility;
}

export interface CatalogueModel {
  id: string;
  display_name: string;
  role: ModelRole;
  purpose: string;
  license: string;
  license_url: string | null;
  param_billions: number | null;
  context_length: number;
  supports_tools: boolean;
  supports_thinking: boolean;
  is_default: boolean;
  quants: CatalogueQuant[];
}

export interface CuratedCatalogue {
  models: CatalogueModel[];
  recommended_model_id: string | null;
}

export interface HubModelSummary {
  id: string;
  downloads: number;
  likes: number;
  pipeline_tag: string | null;
  gated: string;
  last_modified: string | null;
}

export interface HubSearchPage {
  models: HubModelSummary[];
  next_cursor: string | null;
}

export interface HubRepoFile {
  path: string;
  size_bytes: number;
  quant: string;
  compat: Compatibility;
  split: { index: number; total: number } | null;
  downloaded: boolean;
}

export interface HubRepoFiles {
  repo: string;
  model_id: string;
  gated: string;
  license: string | null;
  files: HubRepoFile[];
}

export interface HubPreview {
  kind: string;
  display_name: string;
  architecture: string;
  quant: string;
  context_length: number | null;
  dimensions: number | null;
  pooling: string | null;
  prefixes_known: boolean | null;
  reason: string | null;
  compat: Compatibility | null;
}

// The record of an installed model (only the fields the page shows).
export interface InstalledModel {
  id: string;
  display_name: string;
  role: ModelRole;
  quant: string;
  size_bytes: number;
}

export interface StorageItem {
  id: string;
  display_name: string;
  role: ModelRole;
  quant: string;
  size_bytes: number;
  downloaded_at: string;
}

export interface StorageInfo {
  items: StorageItem[];
  total_used_bytes: number;
  available_bytes: number;
}

export type DownloadStatus = "resuming" | "downloading" | "verifying" | "done" | "cancelled" | "error";

// Payload of "models:download-progress".
export interface DownloadProgress {
  model_id: string;
  quant: string;
  downloaded: number;
  total: number;
  status: DownloadStatus;
  error?: string;
}

// Whether a download command failed because its cancel won.
export function isDownloadCancelled(e: unknown): boolean {
  return errorKind(e) === "cancelled";
}

// Whether the hub could not be reached at all (no network, no name, no answer in time): the
// core's words then name the address asked, which tells a user nothing.
export function isHubUnreachable(e: unknown): boolean {
  const kind = errorKind(e);
  return kind === "unreachable" || kind === "timed_out";
}

export interface EmbeddingModel {
  id: number;
  name: string;
  provider: string;
  dimensions: number;
  isDefault: boolean;
  isAvailable: boolean;
}

export interface SwitchModelResult {
  oldModel: string;
  newModel: string;
  documentsScheduled: number;
}

export function listCuratedModels(options?: CallOptions): Promise<CuratedCatalogue> {
  return call<CuratedCatalogue>("list_curated_models", {}, { what: "Could not read the model catalogue", ...options });
}

export function hfSearchModels(query: string, cursor: string | null, options?: CallOptions): Promise<HubSearchPage> {
  const args: Record<string, unknown> = { query };
  if (cursor) args.cursor = cursor;
  return call<HubSearchPage>("hf_search_models", args, { what: "Could not search the hub", ...options });
}

export function hfRepoFiles(repo: string, options?: CallOptions): Promise<HubRepoFiles> {
  return call<HubRepoFiles>("hf_repo_files", { repo }, { what: `Could not list the files of ${repo}`, ...options });
}

export function hfPreviewFile(repo: string, file: string, sizeBytes: number, options?: CallOptions): Promise<HubPreview> {
  return call<HubPreview>(
    "hf_preview_file",
    { repo, file, sizeBytes },
    { what: `Could not read the header of ${file}`, ...options },
  );
}

// Both downloads answer once the model is installed (or failed or was cancelled); progress
// comes meanwhile as "models:download-progress" events.
export function downloadModel(modelId: string, quant: string, options?: CallOptions): Promise<InstalledModel> {
  return call<InstalledModel>("download_model", { modelId, quant }, { what: `Could not download ${modelId}`, ...options });
}

export function downloadHfModel(
  repo: string,
  file: string,
  license: string | null,
  options?: CallOptions,
): Promise<InstalledModel> {
  const args: Record<string, unknown> = { repo, file };
  if (license) args.license = license;
  return call<InstalledModel>("download_hf_model", args, { what: `Could not download ${file}`, ...options });
}

export function cancelModelDownload(modelId: string, quant: string, options?: CallOptions): Promise<null> {
  return call<null>("cancel_model_download", { modelId, quant }, { what: "Could not cancel the download", ...options });
}

// Removes the model's files, a partial download among them; a running download of it is
// stopped first.
export function deleteModel(modelId: string, quant: string, options?: CallOptions): Promise<null> {
  return call<null>("delete_model", { modelId, quant }, { what: `Could not delete ${modelId}`, ...options });
}

export function modelStorage(options?: CallOptions): Promise<StorageInfo> {
  return call<StorageInfo>("model_storage", {}, { what: "Could not read the models' storage", ...options });
}

export function getEmbeddingModels(options?: CallOptions): Promise<EmbeddingModel[]> {
  return call<EmbeddingModel[]>("get_embedding_models", {}, { what: "Could not list the embedding models", ...options });
}

// Marks the default model only; vectors made by another model stay as they are.
export function setDefaultEmbeddingModel(modelName: string, options?: CallOptions): Promise<null> {
  return call<null>(
    "set_default_embedding_model",
    { modelName },
    { what: `Could not choose ${modelName}`, ...options },
  );
}

// Clears every vector and queues every document to be embedded again by the new model.
export function switchEmbeddingModel(modelName: string, options?: CallOptions): Promise<SwitchModelResult> {
  return call<SwitchModelResult>(
    "switch_embedding_model",
    { modelName },
    { what: `Could not switch to ${modelName}`, ...options },
  );
}
