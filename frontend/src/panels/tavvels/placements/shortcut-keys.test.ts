import { describe, expect, it } from "vitest";
import { historyKeymap, defaultKeymap } from "@codemirror/commands";
import model from "../../../../../resources/menu/app-menu.json";
import type { Tavvel } from "../../../core/api/tavvels";
import { editorChords, heldChords, menuChords, tavvelChords } from "./holders";
import {
  holderOf,
  normaliseShortcut,
  shortcutOfPress,
  shortcutProblem,
  takenMessage,
  type HeldChord,
  type KeyPress,
} from "./shortcut-keys";

describe("a shortcut text", () => {
  it.each([
    ["Ctrl+Alt+R", "Ctrl+Alt+R"],
    ["alt+ctrl+r", "Ctrl+Alt+R"],
    [" Shift + Ctrl + t ", "Ctrl+Shift+T"],
    ["Cmd+Shift+S", "Ctrl+Shift+S"],
    ["CmdOrCtrl+,", "Ctrl+,"],
    ["Shift-Mod-z", "Ctrl+Shift+Z"],
    ["Mod-Alt-[", "Ctrl+Alt+["],
    ["Ctrl++", "Ctrl+Plus"],
    ["Ctrl+Plus", "Ctrl+Plus"],
    ["Mod--", "Ctrl+-"],
    ["Alt-ArrowUp", "Alt+ArrowUp"],
    ["Alt+Up", "Alt+ArrowUp"],
    ["Ctrl+Return", "Ctrl+Enter"],
    ["ctrl+f5", "Ctrl+F5"],
    ["Meta+Option+x", "Alt+Super+X"],
    ["+", "Plus"],
    ["Ctrl+Ctrl+k", "Ctrl+K"],
  ])("%j is written %j", (text, written) => {
    expect(normaliseShortcut(text)).toBe(written);
  });

  it.each([[""], ["Ctrl+"], ["Ctrl+Shift+"], ["Hyper+K"], ["Ctrl+!"], ["Ctrl+F25"], ["Ctrl+Kay"], ["Ctrl+Alt"]])(
    "%j is no chord",
    (text) => {
      expect(normaliseShortcut(text)).toBeNull();
    },
  );
});

const press = (key: string, code: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  code,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe("a key press", () => {
  it.each<[string, KeyPress, string | null]>([
    ["Ctrl+Alt and a letter", press("r", "KeyR", { ctrlKey: true, altKey: true }), "Ctrl+Alt+R"],
    ["Shift turns the digit into a sign", press("!", "Digit1", { ctrlKey: true, shiftKey: true }), "Ctrl+Shift+1"],
    ["Shift turns the comma into a sign", press("<", "Comma", { altKey: true, shiftKey: true }), "Alt+Shift+,"],
    ["a press without the physical key", press("k", "", { ctrlKey: true }), "Ctrl+K"],
    ["a named key", press("ArrowDown", "ArrowDown", { altKey: true }), "Alt+ArrowDown"],
    ["the Super key", press("q", "KeyQ", { metaKey: true, ctrlKey: true }), "Ctrl+Super+Q"],
    ["a modifier alone", press("Control", "ControlLeft", { ctrlKey: true }), null],
    ["Shift alone", press("Shift", "ShiftLeft", { shiftKey: true, ctrlKey: true }), null],
    ["a key no shortcut takes", press("Dead", "", { altKey: true }), null],
  ])("%s", (_what, p, chord) => {
    expect(shortcutOfPress(p)).toBe(chord);
  });

  it("and the text of its chord name the same chord", () => {
    const chord = shortcutOfPress(press("T", "KeyT", { ctrlKey: true, shiftKey: true }));
    expect(normaliseShortcut("shift+ctrl+t")).toBe(chord);
  });
});

describe("a chord by itself", () => {
  it.each([
    ["Ctrl+Alt+R", null],
    ["Alt+X", null],
    ["Shift+X", "Shift+X needs Ctrl or Alt with the key."],
    ["F5", "F5 needs Ctrl or Alt with the key."],
    ["Super+X", "Super+X needs Ctrl or Alt with the key."],
  ])("%s: %s", (chord, problem) => {
    expect(shortcutProblem(chord)).toBe(problem);
  });
});

const tavvel = (id: string, name: string) => ({ id, name }) as Tavvel;

describe("the holder of a chord", () => {
  const held = heldChords(
    new Map([
      ["Ctrl+Shift+O", "Settings"],
      ["Ctrl+K", "the tavvel palette"],
    ]),
    [...defaultKeymap, ...historyKeymap],
    { refine: "alt+ctrl+r", translate: "Ctrl+Alt+T", gone: "Ctrl+Alt+G" },
    [tavvel("refine", "Refine"), tavvel("translate", "Translate")],
  );

  it.each<[string, string | undefined, string | null]>([
    ["Ctrl+Shift+O", undefined, "Ctrl+Shift+O is taken by the workbench: it opens Settings."],
    ["Ctrl+K", undefined, "Ctrl+K is taken by the workbench: it opens the tavvel palette."],
    ["Ctrl+S", undefined, "Ctrl+S is taken by the menu: File › Save."],
    ["Ctrl+,", undefined, "Ctrl+, is taken by the menu: Tavvel › Settings."],
    ["Ctrl+Shift+P", undefined, "Ctrl+Shift+P is taken by the menu: Edit › Fill Placeholders."],
    ["Ctrl+Q", undefined, "Ctrl+Q is taken by the menu: Tavvel › Quit."],
    ["Ctrl+Z", undefined, "Ctrl+Z is taken by the editor."],
    ["Ctrl+Shift+Z", undefined, "Ctrl+Shift+Z is taken by the editor."],
    ["Ctrl+C", undefined, "Ctrl+C is taken by the editor: Copy."],
    ["Ctrl+Tab", undefined, "Ctrl+Tab is taken by the editor: Next Tab."],
    ["Alt+ArrowUp", undefined, "Alt+ArrowUp is taken by the editor."],
    ["Ctrl+Alt+R", undefined, "Ctrl+Alt+R is taken by the tavvel “Refine”."],
    ["Ctrl+Alt+G", undefined, "Ctrl+Alt+G is taken by the tavvel “gone”."],
    // A tavvel's own chord is no refusal when it is saved again.
    ["Ctrl+Alt+R", "refine", null],
    ["Ctrl+Alt+T", "refine", "Ctrl+Alt+T is taken by the tavvel “Translate”."],
    ["Ctrl+Alt+Y", undefined, null],
  ])("%s (for %s)", (chord, self, message) => {
    const holder = holderOf(chord, held, self);
    expect(holder && takenMessage(chord, holder)).toBe(message);
  });

  it("is the first in the order given", () => {
    const both: HeldChord[] = [
      { shortcut: "Ctrl+K", holder: { kind: "workbench", name: "the tavvel palette" } },
      { shortcut: "Ctrl+K", holder: { kind: "menu", name: "View › Focus Command Bar" } },
    ];
    expect(holderOf("Ctrl+K", both)?.kind).toBe("workbench");
    expect(holderOf("Ctrl+K", both.slice(1))?.kind).toBe("menu");
  });

  it("covers every accelerator of the menu model", () => {
    const accelerators = (model.submenus as { items: { accelerator?: string }[] }[])
      .flatMap((s) => s.items)
      .filter((i) => i.accelerator).length;
    // Quit is the desktop's own item.
    expect(menuChords(model.submenus).length).toBe(accelerators + 1);
  });

  it("reads a binding's Shift command and its Linux key", () => {
    const chords = editorChords([
      { key: "Mod-d", shift: () => true, run: () => true },
      { key: "Mod-y", linux: "Ctrl-Shift-y", run: () => true },
      { key: "Alt-A", run: () => true },
    ]).map((c) => c.shortcut);
    expect(chords).toEqual(expect.arrayContaining(["Ctrl+D", "Ctrl+Shift+D", "Ctrl+Shift+Y", "Alt+Shift+A"]));
    expect(chords).not.toContain("Ctrl+Y");
    expect(chords).not.toContain("Alt+A");
  });

  it("leaves out stored texts that name no chord", () => {
    expect(tavvelChords({ a: "nonsense", b: "Ctrl+Alt+B" }, [])).toEqual([
      { shortcut: "Ctrl+Alt+B", holder: { kind: "tavvel", name: "b", id: "b" } },
    ]);
  });
});
