// The editor settings: fonts, size, column width, code wrapping, diagrams, theme. Every
// change is saved at once (a typed size once typing pauses); after a save the editor gets
// the settings as stored, and after a failed one the controls go back to what is stored.
import {
  getAvailableFonts,
  getEditorSettings,
  isSystemFontAvailable,
  listSystemFonts,
  updateEditorSettings,
  type AvailableFonts,
  type ContentWidth,
  type EditorSettings,
  type EditorSettingsInput,
  type FontOption,
  type ThemeChoice,
} from "../../core/api/settings";
import { element } from "../../core/dom";
import { errorText } from "../../core/errors";
import type { Hub } from "../../core/hub";
import { checkField, debounced, field, option, say, SaveQueue, section, select, statusLine, wholeNumber } from "./form";

export const FONT_SIZE_MIN = 8;
export const FONT_SIZE_MAX = 48;
const TYPING_PAUSE_MS = 600;

const WIDTHS: [ContentWidth, string][] = [
  ["narrow", "Narrow"],
  ["default", "Default"],
  ["wide", "Wide"],
  ["full", "Full window width"],
];
const THEMES: [ThemeChoice, string][] = [
  ["system", "Follow the system"],
  ["light", "Light"],
  ["dark", "Dark"],
];
const GENERIC = new Set(["system-ui", "sans-serif", "serif", "monospace", "-apple-system", "blinkmacsystemfont"]);

// A family name as a CSS string, so any name the font service reports stays one value.
function quoted(family: string): string {
  return `"${family.replace(/["\\]/g, "\\$&").replace(/[\n\r\f]/g, " ")}"`;
}

// The first named (non-generic) family of a CSS stack: the font that must be installed for
// the choice to look as labelled.
function primaryFamily(css: string): string | null {
  const first = css.split(",")[0]?.trim().replace(/^['"]|['"]$/g, "") ?? "";
  return first === "" || GENERIC.has(first.toLowerCase()) ? null : first;
}

export interface EditorSection {
  node: HTMLElement;
  load(): Promise<void>;
}

export function editorSection(hub: Hub): EditorSection {
  const prose = element("select", { id: "settings-font-prose" });
  const code = element("select", { id: "settings-font-code" });
  const ligatures = element("input", { id: "settings-ligatures", type: "checkbox" });
  const size = element("input", {
    id: "settings-font-size",
    type: "number",
    min: String(FONT_SIZE_MIN),
    max: String(FONT_SIZE_MAX),
    step: "1",
  });
  const width = select("settings-content-width", WIDTHS);
  const wrap = element("input", { id: "settings-word-wrap", type: "checkbox" });
  const mermaid = element("input", { id: "settings-mermaid", type: "checkbox" });
  const theme = select("settings-theme", THEMES);

  const proseField = field(prose, "Text font");
  const codeField = field(code, "Code font");
  const sizeField = field(size, "Font size (pixels)", `From ${FONT_SIZE_MIN} to ${FONT_SIZE_MAX}.`);
  const ligField = checkField(ligatures, "Ligatures in code (for example => drawn as one sign)");
  const widthField = field(width, "Text column width");
  const wrapField = checkField(wrap, "Wrap long lines of code");
  const mermaidField = checkField(mermaid, "Draw Mermaid diagrams");
  const themeField = field(theme, "Theme");

  const previewProse = element("p", {
    className: "settings-preview-prose",
    textContent: "The quick brown fox jumps over the lazy dog — 0123456789.",
  });
  const previewCode = element("pre", {
    className: "settings-preview-code",
    textContent: "const ready = (a) => a !== null && a >= 0x10; // -> <= !=",
  });
  const preview = element("figure", { className: "settings-preview", id: "settings-preview" }, [
    element("figcaption", { textContent: "Preview" }),
    previewProse,
    previewCode,
  ]);

  const status = statusLine("settings-editor-status");
  const fields = element("fieldset", { className: "settings-fields", disabled: true }, [
    proseField.row,
    codeField.row,
    ligField.row,
    sizeField.row,
    widthField.row,
    wrapField.row,
    mermaidField.row,
    themeField.row,
  ]);
  const node = section(
    "settings-editor",
    "Editor",
    "How documents look in the editor. Changes are saved as you make them.",
    [fields, preview, status],
  );

  let stored: EditorSettings | null = null;
  let fonts: AvailableFonts = { prose: [], code: [] };
  // The families installed, each list for its own select: code takes fixed-width ones only.
  const installed = new Map<HTMLSelectElement, string[]>();
  const queue = new SaveQueue();
  const checks = new Map<HTMLSelectElement, number>();

  const builtin = (list: FontOption[], key: string) => list.find((f) => f.key === key);

  // Built-in choices, then the installed families; a stored font found in neither stays
  // choosable, marked, so opening the page never changes it.
  const fillFonts = (control: HTMLSelectElement, list: FontOption[], current: string) => {
    const groups: HTMLElement[] = [];
    if (list.length) {
      groups.push(element("optgroup", { label: "Built in" }, list.map((f) => option(f.key, f.label))));
    }
    const mine = installed.get(control) ?? [];
    const families = mine.filter((name) => !builtin(list, name));
    if (families.length) {
      groups.push(element("optgroup", { label: "Installed on this computer" }, families.map((n) => option(n, n))));
    }
    const known = builtin(list, current) || families.includes(current);
    if (!known) {
      const name = current === "" ? "(none)" : current;
      groups.unshift(option(current, mine.length ? `${name} (not found)` : name));
    }
    control.replaceChildren(...groups);
    control.value = current;
  };

  const cssOf = (list: FontOption[], key: string, generic: string) =>
    builtin(list, key)?.css ?? `${quoted(key)}, ${generic}`;

  const sizeChecked = () => wholeNumber(size.value, FONT_SIZE_MIN, FONT_SIZE_MAX, "the font size");

  const showPreview = () => {
    previewProse.style.fontFamily = cssOf(fonts.prose, prose.value, "sans-serif");
    previewCode.style.fontFamily = cssOf(fonts.code, code.value, "monospace");
    previewCode.style.fontVariantLigatures = ligatures.checked ? "normal" : "none";
    const s = sizeChecked();
    const px = s.ok ? s.value : (stored?.font_size ?? 16);
    preview.style.fontSize = `${px}px`;
  };

  // Says when the chosen font is not on this computer, so the text shows in a fallback.
  const checkInstalled = async (control: HTMLSelectElement, list: FontOption[], f: typeof proseField) => {
    const mine = (checks.get(control) ?? 0) + 1;
    checks.set(control, mine);
    const family = builtin(list, control.value) ? primaryFamily(builtin(list, control.value)!.css) : control.value;
    if (!family) return say(f, "");
    let present = false;
    try {
      present = await isSystemFontAvailable(family, { inline: true });
    } catch (e) {
      if (mine === checks.get(control)) say(f, `Could not check whether ${family} is installed: ${errorText(e)}`);
      return;
    }
    if (mine !== checks.get(control)) return;
    say(f, present ? "" : `${family} is not installed on this computer; the text shows in a fallback font.`, "info");
  };

  const render = (s: EditorSettings) => {
    fillFonts(prose, fonts.prose, s.font_prose);
    fillFonts(code, fonts.code, s.font_code);
    ligatures.checked = s.font_code_ligatures;
    size.value = String(s.font_size);
    say(sizeField, "");
    width.value = s.content_width;
    wrap.checked = s.code_word_wrap;
    mermaid.checked = s.render_mermaid;
    theme.value = s.theme;
    showPreview();
    void checkInstalled(prose, fonts.prose, proseField);
    void checkInstalled(code, fonts.code, codeField);
  };

  // What the controls say; a size that fails its check keeps the stored size.
  const wanted = (base: EditorSettings): EditorSettingsInput => {
    const s = sizeChecked();
    return {
      font_prose: prose.value,
      font_code: code.value,
      font_code_ligatures: ligatures.checked,
      font_size: s.ok ? s.value : base.font_size,
      content_width: width.value as ContentWidth,
      code_word_wrap: wrap.checked,
      render_mermaid: mermaid.checked,
      theme: theme.value as ThemeChoice,
      defaults_version: base.defaults_version,
    };
  };

  const unchanged = (a: EditorSettingsInput, b: EditorSettings) =>
    (Object.keys(a) as (keyof EditorSettingsInput)[]).every((k) => a[k] === b[k]);

  const tell = (text: string, tone: "error" | "info" = "info") => {
    status.textContent = text;
    status.dataset.tone = tone;
  };

  const save = () =>
    void queue.run(async () => {
      if (!stored) return;
      const next = wanted(stored);
      if (unchanged(next, stored)) return;
      tell("Saving…");
      try {
        await updateEditorSettings(next, { inline: true });
      } catch (e) {
        tell(`Could not save the editor settings: ${errorText(e)}`, "error");
        await reread(true);
        return;
      }
      try {
        stored = await getEditorSettings({ inline: true });
      } catch (e) {
        tell(`Saved, but the settings could not be read back: ${errorText(e)}`, "error");
        return;
      }
      hub.send("editor-settings", stored);
      tell("Saved.");
    });

  // Back to what the file holds (after a failed save, or when the page is opened again).
  const reread = async (keepMessage = false) => {
    try {
      stored = await getEditorSettings({ inline: true });
    } catch (e) {
      tell(`Could not read the editor settings: ${errorText(e)}`, "error");
      if (stored) render(stored);
      return;
    }
    render(stored);
    fields.disabled = false;
    if (!keepMessage) tell("");
  };

  const typed = debounced(save, TYPING_PAUSE_MS);
  size.addEventListener("input", () => {
    const s = sizeChecked();
    say(sizeField, s.ok ? "" : s.message);
    showPreview();
    if (s.ok) typed.schedule();
  });
  size.addEventListener("change", () => typed.flush());
  for (const control of [ligatures, width, wrap, mermaid, theme]) {
    control.addEventListener("change", () => {
      showPreview();
      save();
    });
  }
  prose.addEventListener("change", () => {
    showPreview();
    void checkInstalled(prose, fonts.prose, proseField);
    save();
  });
  code.addEventListener("change", () => {
    showPreview();
    void checkInstalled(code, fonts.code, codeField);
    save();
  });

  // The font lists are read once; true when the built-in choices are there.
  let fontsAsked = false;
  const askFonts = async (): Promise<boolean> => {
    if (fontsAsked) return true;
    try {
      fonts = await getAvailableFonts({ inline: true });
    } catch (e) {
      tell(`Could not read the font choices: ${errorText(e)}`, "error");
      return false;
    }
    fontsAsked = true;
    // The installed families come later; the built-in choices do not wait for them.
    void Promise.all([listSystemFonts({ inline: true }), listSystemFonts({ inline: true, mono: true })]).then(
      ([all, mono]) => {
        installed.set(prose, all);
        installed.set(code, mono);
        if (!stored) return;
        fillFonts(prose, fonts.prose, prose.value || stored.font_prose);
        fillFonts(code, fonts.code, code.value || stored.font_code);
      },
      (e) => tell(`Could not list the installed fonts: ${errorText(e)}`, "error"),
    );
    return true;
  };

  return {
    node,
    async load() {
      // A size typed just before the page was closed is saved before the controls are
      // filled from the file again.
      typed.flush();
      const listed = await askFonts();
      await queue.run(() => reread(!listed));
    },
  };
}
