// Syntax highlighting of what is on screen, by the page's tok-* classes. It reads the tree
// section by section (sectioned-parser.ts): the library's highlighter walks every top-level
// block before the screen's first line, which in a long document costs each key more than
// the rest of the editor.
import { syntaxTree } from "@codemirror/language";
import { RangeSetBuilder } from "@codemirror/state";
import { Decoration, type DecorationSet, type EditorView, ViewPlugin, type ViewUpdate } from "@codemirror/view";
import type { Tree } from "@lezer/common";
import { classHighlighter, highlightTree } from "@lezer/highlight";
import { sectionsIn } from "./sectioned-parser";

// Calls `put` for each highlighted stretch of [from, to), in order.
export function highlightRange(tree: Tree, from: number, to: number, put: (from: number, to: number, classes: string) => void): void {
  const parts = sectionsIn(tree, from, to);
  if (!parts) return highlightTree(tree, classHighlighter, put, from, to);
  for (const { tree: section, start } of parts)
    highlightTree(
      section,
      classHighlighter,
      (a, b, classes) => put(a + start, b + start, classes),
      Math.max(0, from - start),
      Math.min(section.length, to - start),
    );
}

const marks = new Map<string, Decoration>();
const markOf = (classes: string) => {
  let mark = marks.get(classes);
  if (!mark) marks.set(classes, (mark = Decoration.mark({ class: classes })));
  return mark;
};

export const highlighting = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    private tree: Tree;
    constructor(view: EditorView) {
      this.tree = syntaxTree(view.state);
      this.decorations = this.build(view);
    }
    update(update: ViewUpdate) {
      const tree = syntaxTree(update.state);
      if (tree !== this.tree || update.viewportChanged) {
        this.tree = tree;
        this.decorations = this.build(update.view);
      } else if (update.docChanged) {
        this.decorations = this.decorations.map(update.changes);
      }
    }
    build(view: EditorView): DecorationSet {
      const builder = new RangeSetBuilder<Decoration>();
      for (const { from, to } of view.visibleRanges)
        highlightRange(this.tree, from, to, (a, b, classes) => builder.add(a, b, markOf(classes)));
      return builder.finish();
    }
  },
  { decorations: (v) => v.decorations },
);
