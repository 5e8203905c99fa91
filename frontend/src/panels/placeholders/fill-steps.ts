// Filling the open document in the editor: the core counts placeholders in UTF-8 bytes, the
// editor in UTF-16 units; the fill is made as steps at the placeholders alone, so whatever
// the user typed elsewhere meanwhile stays, and is refused whole when a placeholder's own
// text changed under it.
import type { TextStep } from "../../core/hub";
import type { PlaceholderInfo } from "../../core/api/placeholders";

// UTF-16 offsets of the given UTF-8 byte offsets of `text` (each on a character's start);
// the offsets in any order.
export function utf16Offsets(text: string, bytes: readonly number[]): number[] {
  const wanted = [...new Set(bytes)].sort((a, b) => a - b);
  const at = new Map<number, number>();
  let byte = 0;
  let w = 0;
  for (let i = 0; i <= text.length && w < wanted.length; ) {
    while (w < wanted.length && wanted[w]! <= byte) at.set(wanted[w++]!, i);
    if (i === text.length) break;
    const code = text.codePointAt(i)!;
    byte += code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    i += code >= 0x10000 ? 2 : 1;
  }
  return bytes.map((b) => at.get(b) ?? text.length);
}

// One replacement: the placeholder's text in the document it was read from, and its value.
export interface FillStep extends TextStep {
  was: string;
}

// The steps that put each value in place of its placeholder's occurrences, in document order.
export function fillSteps(text: string, placeholders: readonly PlaceholderInfo[], values: Readonly<Record<string, string>>): FillStep[] {
  const chosen = placeholders.filter((p) => Object.hasOwn(values, p.name));
  const occurrences = chosen.flatMap((p) => p.occurrences.map((o) => ({ ...o, insert: values[p.name]! })));
  const offsets = utf16Offsets(
    text,
    occurrences.flatMap((o) => [o.start, o.end]),
  );
  return occurrences
    .map((o, n) => {
      const from = offsets[2 * n]!;
      const to = offsets[2 * n + 1]!;
      return { from, to, insert: o.insert, was: text.slice(from, to) };
    })
    .sort((a, b) => a.from - b.from);
}

// The text with the steps made (each counted in the original text).
export function applySteps(text: string, steps: readonly TextStep[]): string {
  let out = "";
  let at = 0;
  for (const s of steps) {
    out += text.slice(at, s.from) + s.insert;
    at = s.to;
  }
  return out + text.slice(at);
}

// The one range of `before` that differs from `after` (what lies outside it is the same in
// both), and how much longer `after` is; null when the texts are equal.
function changedRange(before: string, after: string): { from: number; to: number; grew: number } | null {
  if (before === after) return null;
  let head = 0;
  const most = Math.min(before.length, after.length);
  while (head < most && before.charCodeAt(head) === after.charCodeAt(head)) head++;
  let tail = 0;
  while (tail < most - head && before.charCodeAt(before.length - 1 - tail) === after.charCodeAt(after.length - 1 - tail)) tail++;
  return { from: head, to: before.length - tail, grew: after.length - before.length };
}

// The steps for the text as it is now, made on `read` (the text the fill was worked out
// on); null when a typed change touches a placeholder that is to be filled. Steps are in the
// coordinates of the steps before them, as a transaction takes them.
export function rebase(read: string, now: string, steps: readonly FillStep[]): TextStep[] | null {
  const change = changedRange(read, now);
  const out: TextStep[] = [];
  let shift = 0;
  for (const s of steps) {
    let from = s.from;
    let to = s.to;
    if (change && s.to > change.from && s.from < change.to) return null;
    // A typed change that touches a placeholder's edge from outside leaves it, but where it
    // stands is then only known by its text.
    if (change && s.from >= change.to) {
      from += change.grew;
      to += change.grew;
    }
    if (now.slice(from, to) !== s.was) return null;
    out.push({ from: from + shift, to: to + shift, insert: s.insert });
    shift += s.insert.length - (to - from);
  }
  return out;
}
