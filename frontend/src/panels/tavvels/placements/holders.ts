// The chords that are taken before a tavvel may have one: the workbench's, the application
// menu's (read from the menu model the window is built from), the editor's (CodeMirror's
// keymap, its tab keys and the web view's clipboard) and the other tavvels'.
import model from "../../../../../resources/menu/app-menu.json";
import type { KeyBinding } from "@codemirror/view";
import type { Tavvel } from "../../../core/api/tavvels";
import { normaliseShortcut, type HeldChord } from "./shortcut-keys";

interface ModelItem {
  kind: string;
  id?: string;
  label?: string;
  accelerator?: string | null;
}

interface ModelSubmenu {
  title: string;
  items: readonly ModelItem[];
}

// The menu's accelerators, disabled items included: their shortcut comes back with their
// feature. Quit is the desktop's own item with the desktop's chord.
export function menuChords(submenus: readonly ModelSubmenu[]): HeldChord[] {
  const out: HeldChord[] = [];
  for (const submenu of submenus) {
    for (const item of submenu.items) {
      if (item.kind === "predefined" && (item as { role?: string }).role === "quit") {
        out.push({ shortcut: "Ctrl+Q", holder: { kind: "menu", name: `${submenu.title} › Quit` } });
      }
      if (item.kind !== "command" || !item.accelerator) continue;
      const shortcut = normaliseShortcut(item.accelerator);
      if (shortcut) out.push({ shortcut, holder: { kind: "menu", name: `${submenu.title} › ${(item.label ?? "").replace(/…$/, "")}` } });
    }
  }
  return out;
}

// The editor's own keys beside its keymap: the tabs', and the clipboard's, which the web view
// handles in the text.
const EDITOR_KEYS: readonly [string, string][] = [
  ["Ctrl+S", "Save"],
  ["Ctrl+W", "Close Tab"],
  ["Ctrl+Tab", "Next Tab"],
  ["Ctrl+PageDown", "Next Tab"],
  ["Ctrl+Shift+Tab", "Previous Tab"],
  ["Ctrl+PageUp", "Previous Tab"],
  ["Ctrl+C", "Copy"],
  ["Ctrl+X", "Cut"],
  ["Ctrl+V", "Paste"],
];

// A CodeMirror keymap's chords as this desktop reads them ("Mod" is Ctrl, a capital letter
// is the letter with Shift); a binding's `shift` command takes the chord with Shift as well.
export function keymapChords(bindings: readonly KeyBinding[]): HeldChord[] {
  const out: HeldChord[] = [];
  for (const b of bindings) {
    const written = b.linux ?? b.key;
    if (!written) continue;
    const key = /(^|-)[A-Z]$/.test(written) ? `Shift-${written}` : written;
    for (const text of b.shift ? [key, `Shift-${key}`] : [key]) {
      const shortcut = normaliseShortcut(text);
      if (shortcut) out.push({ shortcut, holder: { kind: "editor", name: "" } });
    }
  }
  return out;
}

export function editorChords(bindings: readonly KeyBinding[]): HeldChord[] {
  return [
    ...EDITOR_KEYS.map(([shortcut, name]): HeldChord => ({ shortcut, holder: { kind: "editor", name } })),
    ...keymapChords(bindings),
  ];
}

export function workbenchChords(keys: ReadonlyMap<string, string>): HeldChord[] {
  return [...keys].flatMap(([chord, what]) => {
    const shortcut = normaliseShortcut(chord);
    return shortcut ? [{ shortcut, holder: { kind: "workbench" as const, name: what } }] : [];
  });
}

// The tavvels' stored shortcuts, named by the tavvels' names (the id when it names none).
export function tavvelChords(shortcuts: Readonly<Record<string, string>>, tavvels: readonly Tavvel[]): HeldChord[] {
  const names = new Map(tavvels.map((t) => [t.id, t.name]));
  return Object.entries(shortcuts).flatMap(([id, text]) => {
    const shortcut = normaliseShortcut(text);
    return shortcut ? [{ shortcut, holder: { kind: "tavvel" as const, name: names.get(id) ?? id, id } }] : [];
  });
}

// Everything held, in the order a refusal names it: the workbench, the menu, the editor,
// then the tavvels.
export function heldChords(
  workbench: ReadonlyMap<string, string>,
  editorBindings: readonly KeyBinding[],
  shortcuts: Readonly<Record<string, string>>,
  tavvels: readonly Tavvel[],
): HeldChord[] {
  return [
    ...workbenchChords(workbench),
    ...menuChords(model.submenus as ModelSubmenu[]),
    ...editorChords(editorBindings),
    ...tavvelChords(shortcuts, tavvels),
  ];
}
