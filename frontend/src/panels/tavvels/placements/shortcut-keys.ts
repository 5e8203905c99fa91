// Shortcut texts as the page stores them ("Ctrl+Alt+R"): one spelling per chord, so a key
// press, a menu accelerator ("Cmd+Shift+S"), a CodeMirror binding ("Shift-Mod-z") and a
// hand-edited settings file ("alt+ctrl+r") compare as equal texts; and the check that
// a chord is not already held by someone else.

export interface KeyPress {
  key: string;
  code?: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

// Modifiers in the order they are written.
const MODIFIER_ORDER = ["Ctrl", "Alt", "Shift", "Super"] as const;
type Modifier = (typeof MODIFIER_ORDER)[number];

const MODIFIER_NAMES: Readonly<Record<string, Modifier>> = {
  ctrl: "Ctrl",
  control: "Ctrl",
  cmd: "Ctrl",
  command: "Ctrl",
  cmdorctrl: "Ctrl",
  commandorcontrol: "Ctrl",
  mod: "Ctrl",
  alt: "Alt",
  option: "Alt",
  altgr: "Alt",
  shift: "Shift",
  super: "Super",
  meta: "Super",
};

// Named keys, lower case to their written name (the KeyboardEvent names where there is one).
const KEY_NAMES: Readonly<Record<string, string>> = {
  up: "ArrowUp",
  arrowup: "ArrowUp",
  down: "ArrowDown",
  arrowdown: "ArrowDown",
  left: "ArrowLeft",
  arrowleft: "ArrowLeft",
  right: "ArrowRight",
  arrowright: "ArrowRight",
  enter: "Enter",
  return: "Enter",
  escape: "Escape",
  esc: "Escape",
  tab: "Tab",
  space: "Space",
  backspace: "Backspace",
  delete: "Delete",
  del: "Delete",
  insert: "Insert",
  home: "Home",
  end: "End",
  pageup: "PageUp",
  pagedown: "PageDown",
  plus: "Plus",
};

// The physical keys of punctuation, for presses whose `key` is what Shift made of them.
const CODE_KEYS: Readonly<Record<string, string>> = {
  Comma: ",",
  Period: ".",
  Slash: "/",
  Semicolon: ";",
  Quote: "'",
  BracketLeft: "[",
  BracketRight: "]",
  Backslash: "\\",
  Minus: "-",
  Equal: "=",
  Backquote: "`",
  Space: "Space",
};

const PUNCTUATION = ",./;'[]\\-=`";

// The written name of a key token; null when it names no key a shortcut may use.
function keyName(token: string): string | null {
  if (token === " ") return "Space";
  if (token === "+") return "Plus";
  if (token.length === 1) {
    if (/^[a-z0-9]$/i.test(token)) return token.toUpperCase();
    return PUNCTUATION.includes(token) ? token : null;
  }
  const named = KEY_NAMES[token.toLowerCase()];
  if (named) return named;
  const f = /^f([1-9]|1[0-9]|2[0-4])$/i.exec(token);
  return f ? `F${f[1]}` : null;
}

function written(modifiers: ReadonlySet<Modifier>, key: string): string {
  return [...MODIFIER_ORDER.filter((m) => modifiers.has(m)), key].join("+");
}

// A shortcut text in any of the spellings above ("+" or "-" between the parts) in the one
// written form; null when it is not a chord of modifiers and one key.
export function normaliseShortcut(text: string): string | null {
  const trimmed = text.trim();
  if (!trimmed) return null;
  // "Ctrl++" and "Ctrl-+" end in the plus key itself; "Mod--" in the minus key.
  const parts = trimmed.split(/[+-](?=.)/).map((p) => p.trim());
  if (parts.some((p) => p === "")) return null;
  const key = keyName(parts.pop()!);
  if (!key) return null;
  const modifiers = new Set<Modifier>();
  for (const part of parts) {
    const m = MODIFIER_NAMES[part.toLowerCase()];
    if (!m) return null;
    modifiers.add(m);
  }
  return written(modifiers, key);
}

// The chord a key press makes; null for a modifier alone or a key no shortcut may use.
// Letters and punctuation are read from the physical key where the press names it, so
// Shift+Ctrl+1 is "Ctrl+Shift+1" and not "Ctrl+Shift+!".
export function shortcutOfPress(press: KeyPress): string | null {
  if (["Control", "Shift", "Alt", "Meta", "AltGraph", "OS", "Super"].includes(press.key)) return null;
  const code = press.code ?? "";
  let key: string | null = null;
  const letter = /^Key([A-Z])$/.exec(code) ?? /^Digit([0-9])$/.exec(code);
  if (letter) key = letter[1];
  else if (CODE_KEYS[code]) key = CODE_KEYS[code];
  else key = keyName(press.key);
  if (!key) return null;
  const modifiers = new Set<Modifier>();
  if (press.ctrlKey) modifiers.add("Ctrl");
  if (press.altKey) modifiers.add("Alt");
  if (press.shiftKey) modifiers.add("Shift");
  if (press.metaKey) modifiers.add("Super");
  return written(modifiers, key);
}

// Why a written chord cannot be a tavvel's shortcut by itself; null when it can. A chord
// without Ctrl or Alt would type, move or be the desktop's own.
export function shortcutProblem(shortcut: string): string | null {
  const modifiers = shortcut.split("+").slice(0, -1);
  return modifiers.includes("Ctrl") || modifiers.includes("Alt") ? null : `${shortcut} needs Ctrl or Alt with the key.`;
}

// Who holds a chord already: the workbench (its screens, the palette), the application
// menu, the editor (its keymap and tabs) or another tavvel.
export interface Holder {
  kind: "workbench" | "menu" | "editor" | "tavvel";
  // What the chord does there, as the user knows it ("Settings", "File › Save", a tavvel's
  // name); empty when there is no better word than the holder itself.
  name: string;
  // The tavvel's id, for a tavvel.
  id?: string;
}

export interface HeldChord {
  shortcut: string;
  holder: Holder;
}

// The first holder of `shortcut` among `held`, read in order; a tavvel's own chord does not
// hold it against itself.
export function holderOf(shortcut: string, held: readonly HeldChord[], self?: string): Holder | null {
  for (const h of held) {
    if (h.shortcut !== shortcut) continue;
    if (h.holder.kind === "tavvel" && h.holder.id === self) continue;
    return h.holder;
  }
  return null;
}

// The refusal in words, naming the holder.
export function takenMessage(shortcut: string, holder: Holder): string {
  switch (holder.kind) {
    case "workbench":
      return `${shortcut} is taken by the workbench: it opens ${holder.name}.`;
    case "menu":
      return `${shortcut} is taken by the menu: ${holder.name}.`;
    case "editor":
      return holder.name ? `${shortcut} is taken by the editor: ${holder.name}.` : `${shortcut} is taken by the editor.`;
    case "tavvel":
      return `${shortcut} is taken by the tavvel “${holder.name}”.`;
  }
}
