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
