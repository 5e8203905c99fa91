// The editor settings in the user's settings file.
import { call, type CallOptions } from "../command";

export type ContentWidth = "narrow" | "default" | "wide" | "full";
export type ThemeChoice = "system" | "light" | "dark";

// What update_editor_settings takes.
export interface EditorSettingsInput {
  font_prose: string;
  font_code: string;
  font_code_ligatures: boolean;
  font_size: number;
  content_width: ContentWidth;
  code_word_wrap: boolean;
  render_mermaid: boolean;
  theme: ThemeChoice;
  defaults_version: number;
}

// What get_editor_settings answers: the input plus the CSS font stacks of the stored keys
// (installed family names quoted by the core, so they are safe to put into a style).
export interface EditorSettings extends EditorSettingsInput {
  prose_font_family: string;
  code_font_family: string;
}

export function getEditorSettings(options?: CallOptions): Promise<EditorSettings> {
  return call<EditorSettings>("get_editor_settings", {}, { what: "Could not read the editor settings", ...options });
}

export function updateEditorSettings(settings: EditorSettingsInput, options?: CallOptions): Promise<null> {
  return call<null>("update_editor_settings", { settings }, { what: "Could not save the editor settings", ...options });
}

// One selectable built-in font: the key stored in the settings, its label, its CSS stack.
export interface FontOption {
  key: string;
  label: string;
  css: string;
}

export interface AvailableFonts {
  prose: FontOption[];
  code: FontOption[];
}

export function getAvailableFonts(options?: CallOptions): Promise<AvailableFonts> {
  return call<AvailableFonts>("get_available_fonts", {}, { what: "Could not read the font choices", ...options });
}

// The font families installed on this computer, sorted, without icon and symbol fonts; with
// `mono`, the fixed-width ones only (for code).
export function listSystemFonts(options?: CallOptions & { mono?: boolean }): Promise<string[]> {
  return call<string[]>("list_system_fonts", options?.mono ? { spacing: "mono" } : {}, { what: "Could not list the installed fonts", ...options });
}

export function isSystemFontAvailable(family: string, options?: CallOptions): Promise<boolean> {
  return call<boolean>("is_system_font_available", { family }, options);
}

// Rows of the installation's settings table (not settings.yaml): null when the key has none.
export function getSetting(key: string, options?: CallOptions): Promise<string | null> {
  return call<string | null>("get_setting", { key }, { what: `Could not read the setting ${key}`, ...options });
}

export function setSetting(key: string, value: string, options?: CallOptions): Promise<null> {
  return call<null>("set_setting", { key, value }, { what: `Could not save the setting ${key}`, ...options });
}

// The local engine reads its settings rows only when told to: store the row first, then
// apply it.
export const IDLE_UNLOAD_KEY = "local_idle_unload_minutes";
export const CONTEXT_MODE_KEY = "local_context_window_mode";
export const CONTEXT_VALUE_KEY = "local_context_window_value";
export const RUNTIME_DEVICE_KEY = "local_runtime_device";

export function applyLocalIdleUnload(options?: CallOptions): Promise<null> {
  return call<null>("apply_local_idle_unload", {}, { what: "Could not apply the idle unload", ...options });
}

export function applyLocalContextWindow(options?: CallOptions): Promise<null> {
  return call<null>("apply_local_context_window", {}, { what: "Could not apply the context window", ...options });
}

export function applyLocalRuntimeDevice(options?: CallOptions): Promise<null> {
  return call<null>("apply_local_runtime_device", {}, { what: "Could not apply the runtime device", ...options });
}
