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

interface Section {
  from: number;
  to: number;
  // The section's blocks, positioned from its start, under an anonymous node.
  tree: Tree;
  // False when the parse stopped inside the section; its tree then ends early.
  complete: boolean;
  // True when a heading line follows it (it ends at that line's start); false for the
  // section at the end of the text.
  beforeHeading: boolean;
}

// The sections behind each tree this parser made, so the next parse finds them through the
// editor's fragments.
const sectionsOf = new WeakMap<Tree, readonly Section[]>();

// The sections of a tree this parser made (none for another tree).
export function sectionTrees(tree: Tree): readonly Tree[] {
  return (sectionsOf.get(tree) ?? []).map((s) => s.tree);
}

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

// What an earlier tree offers in this document's positions: a section whose text is
// unchanged, and the fragments it gives for parsing a stretch again.
interface OldSection {
  from: number;
  to: number;
  section: Section;
  fragment: TreeFragment;
}

function oldSections(fragments: readonly TreeFragment[]): OldSection[] {
  const out: OldSection[] = [];
  for (const fragment of fragments) {
    const sections = sectionsOf.get(fragment.tree);
    if (!sections) continue;
    for (const section of sections) {
      const from = section.from - fragment.offset;
      const to = section.to - fragment.offset;
      if (to > fragment.from && from < fragment.to) out.push({ from, to, section, fragment });
    }
  }
  return out;
}

// The fragments for parsing [from, to) again, in its own positions: the parts of old
// sections whose text is unchanged.
function localFragments(old: readonly OldSection[], from: number, to: number): TreeFragment[] {
  const out: TreeFragment[] = [];
  for (const o of old) {
    const f = o.fragment;
    const lo = Math.max(f.from, from, o.from);
    const hi = Math.min(f.to, to, o.to);
    if (hi <= lo) continue;
    const openStart = lo > o.from || (lo === f.from && f.openStart);
    // Always open at the end: the old tree's last block ended where its section or the
    // unchanged text did, which need not hold in the new text.
    out.push(new TreeFragment(lo - from, hi - from, o.section.tree, from - o.from, openStart, true));
  }
  return out;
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
  // Old sections by their start, for those whose text is unchanged from start to end.
  private readonly reusable = new Map<number, OldSection>();
  private readonly old: OldSection[];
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
    this.old = oldSections(fragments);
    for (const o of this.old)
      if (o.section.complete && o.from >= o.fragment.from && o.to <= o.fragment.to) this.reusable.set(o.from, o);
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
    // Unchanged sections are taken as they are, as many as follow each other.
    for (;;) {
      if (this.pos >= end || (this.stoppedAt !== null && this.pos >= this.stoppedAt)) return this.finish();
      const o = this.reusable.get(this.pos);
      // The old section still ends where a heading starts, or still at the end of the text.
      const before = o?.section.beforeHeading ?? false;
      if (o && (before ? o.to < end && headingLine(this.input, o.to) : o.to === end)) {
        this.sections.push({ ...o.section, from: this.pos, to: o.to });
        this.pos = o.to;
        continue;
      }
      // An old section that ended before a heading holds no other heading line that could
      // end it (its text is the same), so the scan for the next one starts at its end.
      this.start(this.pos, nextHeading(this.input, o && before ? o.to : this.pos, end), []);
      return null;
    }
  }

  // Parses [from, to) as a text of its own. The line break before the next heading is left
  // out: at the end of a text a blank line would follow it, which continues a list item or
  // its code, where the heading ends them.
  private start(from: number, to: number, extra: TreeFragment[]): void {
    const end = to < this.input.length ? to - 1 : to;
    const fragments = [...extra, ...localFragments(this.old, from, end)].sort((a, b) => a.from - b.from);
    const parse = this.inner.startParse(new SliceInput(this.input, from, end), dropOverlaps(fragments));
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
    const section = new Tree(NodeType.none, tree.children, tree.positions, to - c.from);
    this.sections.push({
      from: c.from,
      to,
      tree: section,
      complete: !stopped,
      beforeHeading: !stopped && c.to < this.input.length,
    });
    this.pos = c.to;
    return stopped ? this.finish() : null;
  }

  private finish(): Tree {
    const sections = this.sections;
    const last = sections[sections.length - 1];
    const done = this.pos >= this.input.length && (!last || last.complete);
    const length = done ? this.input.length : last ? last.to : 0;
    const tree = new Tree(
      this.top,
      sections.map((s) => s.tree),
      sections.map((s) => s.from),
      length,
    );
    sectionsOf.set(tree, sections);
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
