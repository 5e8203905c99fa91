// The edits of a chat turn, applied by the rule the core's tools wrote them for: in order,
// each at the first occurrence of its `find`, `after` or `before` in the text as the earlier
// edits left it (an empty `after` is the start), an append at the end. One edit whose text
// does not occur, or an empty `find` or `before`, refuses the whole list, so a review is
// taken whole or not at all.
import type { Mutation } from "../../core/api/chat";
import type { TextStep } from "../../core/hub";

export type Applied = { ok: true; steps: TextStep[]; text: string } | { ok: false; error: string };

export function applyMutations(text: string, mutations: readonly Mutation[]): Applied {
  const steps: TextStep[] = [];
  let current = text;
  for (let i = 0; i < mutations.length; i++) {
    const m = mutations[i]!;
    const number = i + 1;
    const locate = (needle: string, field: string): number | string => {
      const at = current.indexOf(needle);
      return at < 0 ? `Edit ${number} no longer finds its ${field} text in the document.` : at;
    };
    let step: TextStep | string;
    switch (m.type) {
      case "replace":
      case "delete": {
        if (m.find === "") {
          step = `Edit ${number} ${m.type === "replace" ? "replaces" : "deletes"} an empty text.`;
          break;
        }
        const at = locate(m.find, "find");
        step = typeof at === "string" ? at : { from: at, to: at + m.find.length, insert: m.type === "replace" ? m.content : "" };
        break;
      }
      case "insert": {
        const at = locate(m.after, "after");
        step = typeof at === "string" ? at : { from: at + m.after.length, to: at + m.after.length, insert: m.content };
        break;
      }
      case "insert_before": {
        if (m.before === "") {
          step = `Edit ${number} has an empty before text.`;
          break;
        }
        const at = locate(m.before, "before");
        step = typeof at === "string" ? at : { from: at, to: at, insert: m.content };
        break;
      }
      case "append":
        step = { from: current.length, to: current.length, insert: m.content };
        break;
      default:
        step = `Edit ${number} is of a kind this window does not know.`;
    }
    if (typeof step === "string") return { ok: false, error: step };
    current = current.slice(0, step.from) + step.insert + current.slice(step.to);
    steps.push(step);
  }
  return { ok: true, steps, text: current };
}

// UTF-16 offset of a byte offset into the UTF-8 form of `text` (the core counts bytes);
// a byte inside a character counts as that character's start.
export function utf16OfByte(text: string, byte: number): number {
  let bytes = 0;
  let i = 0;
  while (i < text.length && bytes < byte) {
    const cp = text.codePointAt(i)!;
    const width = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (bytes + width > byte) break;
    bytes += width;
    i += cp >= 0x10000 ? 2 : 1;
  }
  return i;
}

// UTF-16 offset of a character (Unicode scalar value) offset.
export function utf16OfChar(text: string, char: number): number {
  let i = 0;
  for (let n = 0; n < char && i < text.length; n++) i += text.codePointAt(i)! >= 0x10000 ? 2 : 1;
  return i;
}

// Character offset of a UTF-16 offset (what the core's user context counts).
export function charOfUtf16(text: string, offset: number): number {
  let n = 0;
  for (let i = 0; i < offset && i < text.length; n++) i += text.codePointAt(i)! >= 0x10000 ? 2 : 1;
  return n;
}
