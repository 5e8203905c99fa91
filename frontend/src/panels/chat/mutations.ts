// The edits of a chat turn. The core gives each its place (`from`/`to`, UTF-16 offsets of the
// text as the earlier edits left it): they apply there, mapped through what the user changed
// in the document since the question was sent. Edits without places (from a core that wrote
// none) apply by the older rule: in order, each at the first occurrence of its `find`,
// `after` or `before` in the text as the earlier edits left it (an empty `after` is the
// start), an append at the end. One edit that does not fit refuses the whole list, so a
// review is taken whole or not at all.
import type { Mutation } from "../../core/api/chat";
import type { TextStep } from "../../core/hub";

export type Applied = { ok: true; steps: TextStep[]; text: string } | { ok: false; error: string };

// `sent`: the text the turn was asked about; the shown `text` may have changed since.
export function applyMutations(text: string, mutations: readonly Mutation[], sent: string = text): Applied {
  if (mutations.length > 0 && mutations.some((m) => m.from !== undefined || m.to !== undefined)) return applyByPlace(text, sent, mutations);
  return applyByAnchor(text, mutations);
}

function insertOf(m: Mutation): string | null {
  switch (m.type) {
    case "replace":
    case "insert":
    case "insert_before":
    case "append":
      return typeof m.content === "string" ? m.content : null;
    case "delete":
      return "";
    default:
      return null;
  }
}

// A place inside the text that does not split a surrogate pair.
function isPlace(text: string, at: unknown): at is number {
  if (typeof at !== "number" || !Number.isInteger(at) || at < 0 || at > text.length) return false;
  if (at === 0 || at === text.length) return true;
  const before = text.charCodeAt(at - 1);
  const after = text.charCodeAt(at);
  return !(before >= 0xd800 && before <= 0xdbff && after >= 0xdc00 && after <= 0xdfff);
}

// Where `b` differs from `a`: [start, aEnd) of `a` became [start, bEnd) of `b`; null when equal.
function changedRegion(a: string, b: string): { start: number; aEnd: number; bEnd: number } | null {
  if (a === b) return null;
  const most = Math.min(a.length, b.length);
  let start = 0;
  while (start < most && a.charCodeAt(start) === b.charCodeAt(start)) start++;
  if (start > 0 && !isPlace(a, start)) start--;
  let tail = 0;
  while (tail < most - start && a.charCodeAt(a.length - 1 - tail) === b.charCodeAt(b.length - 1 - tail)) tail++;
  if (tail > 0 && !isPlace(a, a.length - tail)) tail--;
  return { start, aEnd: a.length - tail, bEnd: b.length - tail };
}

function applyByPlace(text: string, sent: string, mutations: readonly Mutation[]): Applied {
  // `base`: the sent text with the edits so far, in whose offsets each edit's place is given.
  let base = sent;
  let current = text;
  const user = changedRegion(sent, text);
  const steps: TextStep[] = [];
  for (let i = 0; i < mutations.length; i++) {
    const m = mutations[i]!;
    const number = i + 1;
    const insert = insertOf(m);
    if (insert === null) return { ok: false, error: `Edit ${number} is of a kind this window does not know.` };
    const { from, to } = m;
    if (!isPlace(base, from) || !isPlace(base, to) || from > to) return { ok: false, error: `Edit ${number} names a place outside the document's text.` };
    let step: TextStep;
    if (m.type === "append" && to === base.length) {
      // The end of the text stays its end, after whatever the user added there.
      step = { from: current.length, to: current.length, insert };
    } else if (!user || to <= user.start) {
      step = { from, to, insert };
      if (user) {
        const grown = insert.length - (to - from);
        user.start += grown;
        user.aEnd += grown;
        user.bEnd += grown;
      }
    } else if (from >= user.aEnd) {
      const shift = user.bEnd - user.aEnd;
      step = { from: from + shift, to: to + shift, insert };
    } else {
      return { ok: false, error: `Edit ${number} touches text changed since the question was asked.` };
    }
    base = base.slice(0, from) + insert + base.slice(to);
    current = current.slice(0, step.from) + step.insert + current.slice(step.to);
    steps.push(step);
  }
  return { ok: true, steps, text: current };
}

function applyByAnchor(text: string, mutations: readonly Mutation[]): Applied {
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
