// The editor settings as the editor shows them: fonts, size, the width of the text column
// and the wrapping of code lines, set as CSS variables and data attributes on the panel.
// The font stacks come from the core already made safe for a style value.
import type { ContentWidth, EditorSettings } from "../../core/api/settings";

const WIDTHS: Record<ContentWidth, string> = {
  narrow: "38rem",
  default: "48rem",
  wide: "64rem",
  full: "none",
};
const MIN_SIZE = 8;
const MAX_SIZE = 40;

export function applyEditorSettings(host: HTMLElement, s: EditorSettings): void {
  const size = Number.isFinite(s.font_size) ? Math.min(MAX_SIZE, Math.max(MIN_SIZE, Math.round(s.font_size))) : 16;
  host.style.setProperty("--editor-font-size", `${size}px`);
  if (typeof s.prose_font_family === "string" && s.prose_font_family)
    host.style.setProperty("--editor-prose-font", s.prose_font_family);
  if (typeof s.code_font_family === "string" && s.code_font_family)
    host.style.setProperty("--editor-code-font", s.code_font_family);
  const width = Object.hasOwn(WIDTHS, s.content_width) ? s.content_width : "default";
  host.style.setProperty("--editor-width", WIDTHS[width]);
  host.dataset.contentWidth = width;
  host.dataset.codeWrap = String(s.code_word_wrap === true);
}
