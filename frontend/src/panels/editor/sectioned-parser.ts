// The Markdown parser run section by section (see sections.ts), so an edit costs the
// sections it touches: the others keep their trees from the last parse, and the document's
// tree is a list of them. The result holds the same nodes, at the same places, as one parse
// of the whole text; each section sits in an anonymous node, which readers of the tree pass
// through.
import {
  type Input,
  NodeType,
  Parser,
  type PartialParse,
  Tree,
  TreeFragment,
} from "@lezer/common";
import type { MarkdownParser } from "@lezer/markdown";
import { endsOpen, headingLine, nextHeading } from "./sections";

// A section's tree and what is known of its end; where it lies is the document tree's
// business (its positions), so a section moved by an edit is kept as it is.
interface Section {
  // The section's blocks, positioned from its start, under an anonymous node.
  tree: Tree;
  // False when the parse stopped inside the section; its tree then ends early.
  complete: boolean;
  // True when a heading line follows it; false for the section at the end of the text.
  beforeHeading: boolean;
}

// The sections behind each tree this parser made, in the order of its children, so the next
// parse finds them through the editor's fragments.
const sectionsOf = new WeakMap<Tree, readonly Section[]>();

// The sections of a tree this parser made (none for another tree).
export function sectionTrees(tree: Tree): readonly Tree[] {
  return (sectionsOf.get(tree) ?? []).map((s) => s.tree);
}

// A heading line reads the same when this many characters from its start are unchanged: at
// most six marks and the character after them.
const HEADING_PREFIX = 8;

// One section's stretch of the document, read as a text of its own.
class SliceInput implements Input {
  readonly length: number;
  readonly lineChunks: boolean;
  constructor(
    private readonly base: Input,
    private readonly from: number,
    to: number,
  ) {
    this.length = to - from;
    this.lineChunks = base.lineChunks;
  }
  chunk(pos: number): string {
    const chunk = this.base.chunk(this.from + pos);
    const room = this.length - pos;
    return chunk.length > room ? chunk.slice(0, room) : chunk;
  }
  read(from: number, to: number): string {
    return this.base.read(this.from + from, this.from + to);
  }
}

// An unchanged stretch of an earlier tree of this parser, with that tree's sections.
interface Old {
  fragment: TreeFragment;
  sections: readonly Section[];
  // Where each section starts, in the old tree's positions.
  starts: readonly number[];
}

// The last section that starts at or before `pos` (old tree positions); -1 when none.
function sectionAt(old: Old, pos: number): number {
  let lo = 0;
  let hi = old.starts.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (old.starts[mid]! <= pos) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found;
}

function oldOf(fragments: readonly TreeFragment[]): Old[] {
  const out: Old[] = [];
  for (const fragment of fragments) {
    const sections = sectionsOf.get(fragment.tree);
    if (sections) out.push({ fragment, sections, starts: fragment.tree.positions });
  }
  return out;
}

// The fragments for parsing [from, to) again, in its own positions: the parts of old
// sections whose text is unchanged.
function localFragments(olds: readonly Old[], from: number, to: number): TreeFragment[] {
  const out: TreeFragment[] = [];
  for (const o of olds) {
    const f = o.fragment;
    const lo = Math.max(f.from, from);
    const hi = Math.min(f.to, to);
    if (hi <= lo) continue;
    for (let i = Math.max(0, sectionAt(o, lo + f.offset)); i < o.sections.length; i++) {
      const sFrom = o.starts[i]! - f.offset;
      if (sFrom >= hi) break;
      const section = o.sections[i]!;
      const a = Math.max(lo, sFrom);
      const b = Math.min(hi, sFrom + section.tree.length);
      if (b <= a) continue;
      // Open at the end always: the old tree's last block ended where its section or the
      // unchanged text did, which need not hold in the new text.
      const openStart = a > sFrom || (a === f.from && f.openStart);
      out.push(new TreeFragment(a - from, b - from, section.tree, from - sFrom, openStart, true));
    }
  }
  return out.sort((x, y) => x.from - y.from);
}

// The section being parsed: [from, to) in the document, read up to `end`.
interface Current {
  from: number;
  to: number;
  end: number;
  parse: PartialParse;
}

class SectionedParse implements PartialParse {
  private readonly sections: Section[] = [];
  private readonly starts: number[] = [];
  private readonly olds: Old[];
  // The start of the next section.
  private pos = 0;
  private current: Current | null = null;
  stoppedAt: number | null = null;

  constructor(
    private readonly inner: MarkdownParser,
    private readonly top: NodeType,
    private readonly input: Input,
    fragments: readonly TreeFragment[],
  ) {
    this.olds = oldOf(fragments);
  }

  get parsedPos(): number {
    return this.current ? this.current.from + this.current.parse.parsedPos : this.pos;
  }

  stopAt(pos: number): void {
    this.stoppedAt = pos;
    const c = this.current;
    if (c && pos < c.end) {
      const local = Math.max(0, pos - c.from);
      if (c.parse.stoppedAt === null || c.parse.stoppedAt > local) c.parse.stopAt(local);
    }
  }

  advance(): Tree | null {
    if (this.current) return this.step(this.current);
    const end = this.input.length;
    for (;;) {
      if (this.pos >= end || (this.stoppedAt !== null && this.pos >= this.stoppedAt)) return this.finish();
      const scanFrom = this.reuse();
      if (scanFrom === null) continue;
      this.start(this.pos, nextHeading(this.input, scanFrom, end), []);
      return null;
    }
  }

  // Takes the unchanged old sections from `pos` on, as many as follow each other, and says
  // null; when there is none, the place to scan for the next heading from.
  private reuse(): number | null {
    const pos = this.pos;
    const o = this.olds.find((x) => x.fragment.from <= pos && pos < x.fragment.to);
    if (!o) return pos;
    const f = o.fragment;
    let i = sectionAt(o, pos + f.offset);
    if (i < 0 || o.starts[i]! !== pos + f.offset) return pos;
    const length = this.input.length;
    let at = pos;
    for (; i < o.sections.length; i++) {
      const section = o.sections[i]!;
      const to = at + section.tree.length;
      // Its text must be unchanged, and so must what ends it: a heading line, or the end.
      if (!section.complete || to > f.to) break;
      const kept = section.beforeHeading
        ? to < length && (to + HEADING_PREFIX <= f.to || headingLine(this.input, to))
        : to === length;
      if (!kept) {
        // An old section that ended before a heading holds no other heading line that could
        // end it (its text is the same), so the scan for the next one starts at its end.
        if (at === pos) return section.beforeHeading ? to : pos;
        break;
      }
      this.sections.push(section);
      this.starts.push(at);
      at = to;
    }
    if (at === pos) return pos;
    this.pos = at;
    return null;
  }

  // Parses [from, to) as a text of its own. The line break before the next heading is left
  // out: at the end of a text a blank line would follow it, which continues a list item or
  // its code, where the heading ends them.
  private start(from: number, to: number, extra: TreeFragment[]): void {
    const end = to < this.input.length ? to - 1 : to;
    const fragments = dropOverlaps([...extra, ...localFragments(this.olds, from, end)]);
    const parse = this.inner.startParse(new SliceInput(this.input, from, end), fragments);
    if (this.stoppedAt !== null && this.stoppedAt < end) parse.stopAt(Math.max(0, this.stoppedAt - from));
    this.current = { from, to, end, parse };
  }

  private step(c: Current): Tree | null {
    const tree = c.parse.advance();
    if (!tree) return null;
    this.current = null;
    const stopped = c.parse.stoppedAt !== null && c.from + c.parse.stoppedAt < c.end;
    if (!stopped && c.to < this.input.length && endsOpen(tree)) {
      // The heading at c.to belongs to an open block: the section runs on to the next one.
      this.start(c.from, nextHeading(this.input, c.to, this.input.length), [
        new TreeFragment(0, tree.length, tree, 0, false, true),
      ]);
      return null;
    }
    const to = stopped ? c.from + tree.length : c.to;
    this.sections.push({
      tree: new Tree(NodeType.none, tree.children, tree.positions, to - c.from),
      complete: !stopped,
      beforeHeading: !stopped && c.to < this.input.length,
    });
    this.starts.push(c.from);
    this.pos = c.to;
    return stopped ? this.finish() : null;
  }

  private finish(): Tree {
    const n = this.sections.length;
    const last = n ? this.sections[n - 1]! : null;
    const done = this.pos >= this.input.length && (!last || last.complete);
    const length = done ? this.input.length : last ? this.starts[n - 1]! + last.tree.length : 0;
    const tree = new Tree(
      this.top,
      this.sections.map((s) => s.tree),
      this.starts,
      length,
    );
    sectionsOf.set(tree, this.sections);
    return tree;
  }
}

// Fragments must not overlap; an earlier one keeps its stretch.
function dropOverlaps(fragments: TreeFragment[]): TreeFragment[] {
  const out: TreeFragment[] = [];
  for (const f of fragments) {
    const prev = out[out.length - 1];
    if (prev && f.from < prev.to) continue;
    out.push(f);
  }
  return out;
}

export class SectionedParser extends Parser {
  private readonly top: NodeType;
  constructor(private readonly inner: MarkdownParser) {
    super();
    this.top = inner.nodeSet.types.find((t) => t.isTop) ?? NodeType.none;
  }

  createParse(
    input: Input,
    fragments: readonly TreeFragment[],
    ranges: readonly { from: number; to: number }[],
  ): PartialParse {
    // Parts of a document (Markdown inside another language) are read the usual way.
    const whole = ranges.length === 1 && ranges[0]!.from === 0 && ranges[0]!.to === input.length;
    if (!whole) return this.inner.createParse(input, fragments, ranges);
    return new SectionedParse(this.inner, this.top, input, fragments);
  }
}

// The sections of a tree this parser made that meet [from, to), each with where it starts;
// null for another tree. Readers that walk the tree from its top (highlighting) walk these
// instead, so the sections before the range cost nothing.
export function sectionsIn(tree: Tree, from: number, to: number): { tree: Tree; start: number }[] | null {
  const sections = sectionsOf.get(tree);
  if (!sections) return null;
  const old: Old = { fragment: new TreeFragment(0, tree.length, tree, 0), sections, starts: tree.positions };
  const out: { tree: Tree; start: number }[] = [];
  for (let i = Math.max(0, sectionAt(old, from)); i < sections.length; i++) {
    const start = tree.positions[i]!;
    if (start >= to) break;
    const section = sections[i]!.tree;
    if (start + section.length > from) out.push({ tree: section, start });
  }
  return out;
}
