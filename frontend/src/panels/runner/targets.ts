// Where a finding's target is in the document: a heading by the outline's headings; a
// pattern at its exact text, else at the same words with the white space between them folded
// (a model often rewraps what it quotes). Offsets are UTF-16, as the editor's.
import { headingsOf } from "../outline";
import type { Span } from "./placement";

export interface Target {
  type: "pattern" | "heading";
  text: string;
}

// `text` with every run of white space as one blank, and for each of its characters the
// offset in `text` it came from.
function folded(text: string): { text: string; at: number[] } {
  let out = "";
  const at: number[] = [];
  for (let i = 0; i < text.length; i++) {
    if (/\s/.test(text[i]!)) {
      const start = i;
      while (i + 1 < text.length && /\s/.test(text[i + 1]!)) i++;
      out += " ";
      at.push(start);
    } else {
      out += text[i];
      at.push(i);
    }
  }
  return { text: out, at };
}

// The first place at or after `start` that holds `needle`.
export function findPattern(text: string, needle: string, start = 0): Span | null {
  const want = needle.trim().replace(/\s+/g, " ");
  if (want === "") return null;
  const exact = text.indexOf(needle, start);
  if (exact >= 0) return { from: exact, to: exact + needle.length };
  const hay = folded(text);
  const first = hay.at.findIndex((at) => at >= start);
  const i = first < 0 ? -1 : hay.text.indexOf(want, first);
  if (i < 0) return null;
  const last = i + want.length - 1;
  return { from: hay.at[i]!, to: hay.at[last]! + 1 };
}

function lineSpan(text: string, line: number): Span {
  let from = 0;
  for (let n = 1; n < line; n++) from = text.indexOf("\n", from) + 1;
  const end = text.indexOf("\n", from);
  const to = end < 0 ? text.length : end;
  return { from, to: text[to - 1] === "\r" ? to - 1 : to };
}

const headingKey = (s: string) => s.replace(/^#+\s*/, "").trim().replace(/\s+/g, " ").toLowerCase();

// Searched from `start` on (the body, past the front matter).
export function findTarget(text: string, target: Target, start = 0): Span | null {
  if (target.type === "heading") {
    const want = headingKey(target.text);
    const heading = headingsOf(text)
      .map((h) => ({ h, span: lineSpan(text, h.line) }))
      .find(({ h, span }) => span.from >= start && headingKey(h.text) === want);
    if (heading) return heading.span;
  }
  return findPattern(text, target.text, start);
}
