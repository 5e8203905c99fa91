// The prompt texts the model is sent: the fifteen built-in prompts and the user's overrides
// kept in `prompts.yaml`, which the core checks and watches.
import { call, type CallOptions } from "../command";

export interface PromptInfo {
  id: string;
  description: string;
  language: string;
  is_customized: boolean;
}

export interface PromptDetails {
  id: string;
  description: string;
  default_system: string;
  override_system: string | null;
  default_user: string | null;
  override_user: string | null;
  is_customized: boolean;
  required_placeholders: string[];
  required_user_placeholders: string[];
}

export type OverlayState = "none" | "ok" | "invalid" | "legacy";

// Sent when the watcher read `prompts.yaml` again; the payload is the number of prompts.
export const PROMPTS_RELOADED = "prompts:reloaded";

export function listPrompts(options?: CallOptions): Promise<PromptInfo[]> {
  return call<PromptInfo[]>("list_prompts", {}, options);
}

export function getPromptDetails(id: string, options?: CallOptions): Promise<PromptDetails> {
  return call<PromptDetails>("get_prompt_details", { id }, options);
}

export function setPromptOverride(id: string, system: string, user: string | null, options?: CallOptions): Promise<null> {
  return call<null>("set_prompt_override", user === null ? { id, system } : { id, system, user }, options);
}

export function resetPromptOverride(id: string, options?: CallOptions): Promise<null> {
  return call<null>("reset_prompt_override", { id }, options);
}

export function restoreDefaultPrompts(options?: CallOptions): Promise<number> {
  return call<number>("restore_default_prompts", {}, options);
}

export function reloadPrompts(options?: CallOptions): Promise<number> {
  return call<number>("reload_prompts", {}, options);
}

export function getPromptsConfigPath(options?: CallOptions): Promise<string> {
  return call<string>("get_prompts_config_path", {}, options);
}

export function getPromptsOverlayState(options?: CallOptions): Promise<OverlayState> {
  return call<OverlayState>("get_prompts_overlay_state", {}, options);
}
