// Where the page offers tavvels (the `tavvels_ui` section of the settings: the quick-action
// bar, the selection toolbar, the file menu, the palette's options and the shortcuts) and
// the two commands that change the application menu (the Tavvels items, the shortcut
// overrides).
import { call, type CallOptions } from "../command";

export type PlacementName = "quick_actions" | "selection_toolbar" | "file_context_menu";

export const PLACEMENTS: readonly PlacementName[] = ["quick_actions", "selection_toolbar", "file_context_menu"];

// One placement: tavvel ids in display order; `max_visible` left out means no limit.
export interface PlacementSettings {
  enabled: boolean;
  items: string[];
  max_visible?: number | null;
}

export interface CommandPaletteSettings {
  enabled: boolean;
  show_recent: boolean;
  recent_limit: number;
}

export interface TavvelsUiSettings {
  quick_actions: PlacementSettings;
  selection_toolbar: PlacementSettings;
  file_context_menu: PlacementSettings;
  command_palette: CommandPaletteSettings;
  // Tavvel id to the shortcut text the page chose ("Ctrl+Alt+R").
  shortcuts: Record<string, string>;
}

// One item of the menu's Tavvels submenu: a click arrives as `menu:command` with `id`.
export interface TavvelMenuItem {
  id: string;
  label: string;
}

export function getTavvelsUiSettings(options?: CallOptions): Promise<TavvelsUiSettings> {
  return call<TavvelsUiSettings>("get_tavvels_ui_settings", {}, { what: "Could not read where tavvels are offered", ...options });
}

// Replaces the whole placement: a field left out takes its default (no items, no limit).
export function updateTavvelsUiPlacement(
  placement: PlacementName,
  settings: PlacementSettings,
  options?: CallOptions,
): Promise<null> {
  return call<null>("update_tavvels_ui_placement", { placement, settings }, { what: "Could not save the placement", ...options });
}

// Replaces every shortcut: a tavvel left out of `shortcuts` has none afterwards.
export function updateTavvelsUiShortcuts(shortcuts: Record<string, string>, options?: CallOptions): Promise<null> {
  return call<null>("update_tavvels_ui_shortcuts", { shortcuts }, { what: "Could not save the shortcuts", ...options });
}

// The Tavvels submenu's items in order; an empty list removes the submenu.
export function menuSetTavvels(items: TavvelMenuItem[], options?: CallOptions): Promise<null> {
  return call<null>("menu_set_tavvels", { items }, { what: "Could not renew the Tavvels menu", ...options });
}

// Shortcut overrides of menu commands (id to a shortcut in the menu's syntax, null for
// none); the map replaces every earlier override.
export function menuSetAccelerators(accelerators: Record<string, string | null>, options?: CallOptions): Promise<null> {
  return call<null>("menu_set_accelerators", { accelerators }, { what: "Could not change the menu's shortcuts", ...options });
}
