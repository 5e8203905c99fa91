// The text work of the search panel: where a document's body begins (the core counts hit
// lines and chunk offsets in the body after the front matter, the editor in the whole file),
// the heading path above a line, and a snippet cut into plain and matching parts.
import { headingsOf } from "./outline";

// The start of the body as the core cuts it for the chunker, outline and line search: after
// a byte-order mark, a first line opening with "---" and a later line that is exactly "---"
// close the front matter, and one empty line after it belongs to it too. `lines` is the
// number of file lines before the body.
export function bodyStart(text: string): { offset: number; lines: number } {
  const mark = text.startsWith("\uFEFF") ? 1 : 0;
  if (!text.startsWith("---", mark)) return { offset: 0, lines: 0 };
  let pos = text.indexOf("\n", mark);
  if (pos < 0) return { offset: 0, lines: 0 };
  pos += 1;
  while (pos < text.length) {
    const nl = text.indexOf("\n", pos);
    const next = nl < 0 ? text.length : nl + 1;
    if (text.slice(pos, nl < 0 ? text.length : nl) === "---") {
      let start = next;
      if (text[start] === "\n") start += 1;
      return { offset: start, lines: countLines(text, 0, start) };
    }
    pos = next;
  }
  return { offset: 0, lines: 0 };
}

function countLines(text: string, from: number, to: number): number {
  let n = 0;
  for (let i = text.indexOf("\n", from); i >= 0 && i < to; i = text.indexOf("\n", i + 1)) n++;
  return n;
}

// The file line (1-based) of a body line.
export function fileLineOfBodyLine(text: string, bodyLine: number): number {
  return bodyStart(text).lines + Math.max(1, bodyLine);
}

// The file line (1-based) of a body offset in UTF-16 code units, as the chunker counts them.
export function fileLineOfBodyOffset(text: string, offset: number): number {
  const start = bodyStart(text);
  const at = Math.min(text.length, start.offset + Math.max(0, offset));
  return start.lines + countLines(text, start.offset, at) + 1;
}

// The titles of the headings that hold a body line, outermost first, joined with " > ".
export function sectionOfBodyLine(text: string, bodyLine: number): string {
  const body = text.slice(bodyStart(text).offset);
  const path: { level: number; text: string }[] = [];
  for (const h of headingsOf(body)) {
    if (h.line > bodyLine) break;
    while (path.length > 0 && path[path.length - 1]!.level >= h.level) path.pop();
    path.push({ level: h.level, text: h.text });
  }
  return path.map((h) => h.text).join(" > ");
}

export interface Segment {
  text: string;
  match: boolean;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// `text` cut into parts, the ones that match a term (ignoring case) marked. Terms shorter
// than two characters mark nothing, so a one-letter query does not light up every word.
export function segments(text: string, terms: string[]): Segment[] {
  const usable = [...new Set(terms.map((t) => t.trim()).filter((t) => t.length >= 2))];
  if (usable.length === 0 || text === "") return text === "" ? [] : [{ text, match: false }];
  usable.sort((a, b) => b.length - a.length);
  const pattern = new RegExp(usable.map(escapeRegExp).join("|"), "giu");
  const out: Segment[] = [];
  let last = 0;
  for (const m of text.matchAll(pattern)) {
    if (m[0].length === 0) continue;
    if (m.index > last) out.push({ text: text.slice(last, m.index), match: false });
    out.push({ text: m[0], match: true });
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push({ text: text.slice(last), match: false });
  return out;
}

// The words of a query for marking semantic hits; the whole query marks the line hits.
export function queryWords(query: string): string[] {
  return query.split(/\s+/u).filter((w) => w.length >= 3);
}

// At most `max` characters of a snippet around its first match, on one line.
export function snippet(text: string, terms: string[], max = 160): string {
  const flat = text.replace(/\s+/gu, " ").trim();
  if (flat.length <= max) return flat;
  const lower = flat.toLowerCase();
  let first = -1;
  for (const t of terms) {
    const at = t.length >= 2 ? lower.indexOf(t.toLowerCase()) : -1;
    if (at >= 0 && (first < 0 || at < first)) first = at;
  }
  const from = Math.max(0, Math.min(first < 0 ? 0 : first - Math.floor(max / 3), flat.length - max));
  return `${from > 0 ? "…" : ""}${flat.slice(from, from + max)}${from + max < flat.length ? "…" : ""}`;
}
