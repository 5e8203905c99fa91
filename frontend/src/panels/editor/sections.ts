// Where a Markdown document falls apart into sections the parser can read one by one: a line
// that starts with an ATX heading at column 0 begins a block of its own at the top level,
// whatever came before, unless a fenced code block or a raw HTML block is still open there.
// The line scan proposes such places (it skips fenced code itself); the parsed section then
// tells whether its last block stayed open, in which case the place is not one.
import type { Input, Tree } from "@lezer/common";

// The text of the line that starts at `pos`, without its line break.
export function lineAt(input: Input, pos: number): string {
  const chunk = input.chunk(pos);
  if (input.lineChunks) return chunk === "\n" ? "" : chunk;
  const eol = chunk.indexOf("\n");
  return eol < 0 ? chunk : chunk.slice(0, eol);
}

// "#" to "######" at column 0, then a space, a tab or the end of the line.
const HEADING = /^#{1,6}(?:[ \t\r]|$)/;
// An opening code fence: up to three spaces, then three or more backticks or tildes (a
// backtick fence's info string has no backtick).
const FENCE_OPEN = /^ {0,3}(`{3,}(?!.*`)|~{3,})/;

export function headingLine(input: Input, pos: number): boolean {
  return pos < input.length && HEADING.test(lineAt(input, pos));
}

function closesFence(line: string, fence: string): boolean {
  let i = 0;
  while (i < 3 && line.charCodeAt(i) === 32) i++;
  let n = 0;
  while (line.charCodeAt(i + n) === fence.charCodeAt(0)) n++;
  return n >= fence.length && /^[ \t\r]*$/.test(line.slice(i + n));
}

// The start of the first heading line after `from` that lies outside fenced code, looking
// from `from` on (a line start outside any fence) up to `to`; `to` when there is none.
export function nextHeading(input: Input, from: number, to: number): number {
  let fence: string | null = null;
  for (let pos = from; pos < to; ) {
    const line = lineAt(input, pos);
    if (fence !== null) {
      if (closesFence(line, fence)) fence = null;
    } else if (pos > from && HEADING.test(line)) {
      return pos;
    } else {
      const open = FENCE_OPEN.exec(line);
      if (open) fence = open[1]!;
    }
    pos += line.length + 1;
  }
  return to;
}

// Blocks that run on over the next line when the text ends inside them.
const RAW_BLOCKS = new Set(["HTMLBlock", "CommentBlock", "ProcessingInstructionBlock"]);

// Whether the last top-level block of a section's tree could take in the line after the
// section: a fenced code block without its closing fence, or a raw HTML block (which ends at
// a blank line or a marker; such a block is taken as open, which only joins two sections).
export function endsOpen(tree: Tree): boolean {
  const last = tree.topNode.lastChild;
  if (!last) return false;
  if (RAW_BLOCKS.has(last.name)) return true;
  return last.name === "FencedCode" && last.getChildren("CodeMark").length < 2;
}
