// The front matter of a Markdown document: the YAML between a first line "---" and the next
// line "---" or "...". The editor folds it away by default; folding is a view of the text
// only, so what is saved stays exactly what the buffer holds.
import type { Text } from "@codemirror/state";

// How far down the closing line is looked for; a document longer than this in front
// matter is taken as having none (and shows whole).
const MAX_FRONT_MATTER_LINES = 2000;

export interface FrontMatter {
  // From the end of the opening line to the end of the closing line: what a fold hides.
  from: number;
  to: number;
  // The lines between the two fences.
  lines: number;
}

const OPEN = /^---[ \t]*$/;
const CLOSE = /^(---|\.\.\.)[ \t]*$/;

export function frontMatterOf(doc: Text): FrontMatter | null {
  if (doc.lines < 2 || !OPEN.test(doc.line(1).text)) return null;
  const last = Math.min(doc.lines, MAX_FRONT_MATTER_LINES + 2);
  for (let n = 2; n <= last; n++) {
    const line = doc.line(n);
    if (CLOSE.test(line.text)) return { from: doc.line(1).to, to: line.to, lines: n - 2 };
  }
  return null;
}

// The same for plain text (the outline reads the text the editor announces): the number of
// leading lines that belong to the front matter, fences included; 0 when there is none.
export function frontMatterLineCount(text: string): number {
  const lines = text.split("\n", MAX_FRONT_MATTER_LINES + 3);
  const bare = (s: string) => s.replace(/\r$/, "");
  if (lines.length < 2 || !OPEN.test(bare(lines[0]!))) return 0;
  for (let i = 1; i < lines.length && i <= MAX_FRONT_MATTER_LINES + 1; i++) {
    if (CLOSE.test(bare(lines[i]!))) return i + 1;
  }
  return 0;
}

// Where the body of a plain text starts: after the front matter's lines.
export function bodyStart(text: string): number {
  const lines = frontMatterLineCount(text);
  let at = 0;
  for (let i = 0; i < lines && at >= 0; i++) at = text.indexOf("\n", at) + 1;
  return lines > 0 && at <= 0 ? text.length : at;
}

// The front matter's `id`, read without a YAML parser; null without one.
export function frontMatterId(text: string): string | null {
  const count = frontMatterLineCount(text);
  if (count === 0) return null;
  const m = /^id:\s*["']?([^"'\s#]+)["']?\s*$/m.exec(text.split("\n").slice(0, count).join("\n"));
  return m ? m[1]! : null;
}

// The separator a document's lines use, so the text goes back to disk with the same
// bytes: "\r\n" when every line break is one, otherwise "\n" (a lone "\r" then stays a
// character of its line rather than being turned into "\n").
export function lineSeparatorOf(text: string): "\n" | "\r\n" {
  const crlf = text.split("\r\n").length - 1;
  if (crlf === 0) return "\n";
  const lf = text.split("\n").length - 1;
  return lf === crlf ? "\r\n" : "\n";
}
