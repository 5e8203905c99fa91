// The local chat engine's condition.
import { call, type CallOptions } from "../command";

export type EngineHealth = "stopped" | "starting" | "ready" | "unhealthy";

// Payload of "local-engine:status".
export interface EngineStatusEvent {
  role: string;
  health: EngineHealth;
  model?: string;
  error?: string;
}

// Answer of local_engine_status; the model records are left loose until a panel needs them.
export interface LocalEngineStatus {
  backend: string;
  health: EngineHealth;
  current_model: Record<string, unknown> | null;
  capabilities: Record<string, unknown> | null;
  models: Record<string, unknown>[];
  preferred_model: unknown;
  last_error: string | null;
}

export function localEngineStatus(options?: CallOptions): Promise<LocalEngineStatus> {
  return call<LocalEngineStatus>("local_engine_status", {}, { what: "Could not read the engine status", ...options });
}

// One installed model as the engine lists it.
export interface LocalModel {
  id: string;
  display_name: string;
  quant: string;
  size_bytes: number;
  context_length: number;
  param_billions: number | null;
  downloaded: boolean;
}

// Saves the preferred chat model (null: none) and loads it in the background; the load is
// reported through "local-engine:status".
export function setLocalChatModel(modelId: string | null, options?: CallOptions): Promise<null> {
  return call<null>("set_local_chat_model", { modelId }, { what: "Could not choose the chat model", ...options });
}

// Loads the model now and answers once it serves.
export function loadLocalModel(modelId: string, options?: CallOptions): Promise<unknown> {
  return call("load_local_model", { modelId }, { what: `Could not load ${modelId}`, ...options });
}

export function unloadLocalModel(options?: CallOptions): Promise<null> {
  return call<null>("unload_local_model", {}, { what: "Could not unload the chat model", ...options });
}
