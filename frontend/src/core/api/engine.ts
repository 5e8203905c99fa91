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
