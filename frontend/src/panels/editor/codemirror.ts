// The CodeMirror set-up of a document: Markdown, history, the folded front matter, the marks
// on code lines (their font and wrapping follow the editor settings) and the theme. The
// colours come from the page's CSS (tok-* classes), so they follow the light/dark theme.
import { tabExit } from "./tab-exit";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { markdownKeymap, markdownLanguage } from "@codemirror/lang-markdown";
import {
  codeFolding,
  ensureSyntaxTree,
  foldEffect,
  foldedRanges,
  foldKeymap,
  foldService,
  Language,
  syntaxTree,
  syntaxTreeAvailable,
  unfoldEffect,
} from "@codemirror/language";
import { Compartment, EditorState, RangeSetBuilder, type Extension } from "@codemirror/state";
import {
  Decoration,
  type DecorationSet,
  drawSelection,
  EditorView,
  highlightActiveLine,
  type KeyBinding,
  keymap,
  ViewPlugin,
  type ViewUpdate,
} from "@codemirror/view";
import type { MarkdownParser } from "@lezer/markdown";
import { currentTheme, type Theme } from "../../core/theme";
import { frontMatterOf, lineSeparatorOf, type FrontMatter } from "./frontmatter";
import { highlighting } from "./highlight";
import { markerField } from "./markers";
import { SectionedParser } from "./sectioned-parser";

export { EditorView };
export { ChangeSet, Transaction } from "@codemirror/state";
export { clearMarkersEffect, markersOf, setMarkersEffect } from "./markers";

export const themeCompartment = new Compartment();

export function themeExtension(theme: Theme): Extension {
  return EditorView.theme({}, { dark: theme === "dark" });
}

export interface DocumentHooks {
  changed(update: ViewUpdate): void;
}

// Lines of fenced and indented code carry "cm-code-line", so the code font and the code
// word-wrap setting reach them by CSS.
const codeLine = Decoration.line({ class: "cm-code-line" });
const codeLines = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = this.build(view);
    }
    update(update: ViewUpdate) {
      if (update.docChanged || update.viewportChanged || syntaxTree(update.startState) !== syntaxTree(update.state))
        this.decorations = this.build(update.view);
    }
    build(view: EditorView): DecorationSet {
      const builder = new RangeSetBuilder<Decoration>();
      const doc = view.state.doc;
      let last = -1;
      for (const { from, to } of view.visibleRanges) {
        syntaxTree(view.state).iterate({
          from,
          to,
          enter: (node) => {
            if (node.name !== "FencedCode" && node.name !== "CodeBlock") return;
            const start = Math.max(node.from, from);
            const end = Math.min(node.to, to);
            for (let pos = start; pos <= end; ) {
              const line = doc.lineAt(pos);
              if (line.from > last) {
                builder.add(line.from, line.from, codeLine);
                last = line.from;
              }
              pos = line.to + 1;
            }
            return false;
          },
        });
      }
      return builder.finish();
    }
  },
  { decorations: (v) => v.decorations },
);

// Markdown (the language alone, without markdown()'s embedded HTML, CSS and script languages,
// which would treble the bundle for highlighting inside raw HTML blocks), parsed section by
// section so an edit re-reads only the sections it touches. The same language data keeps the
// Markdown commands (list continuation and the like) active in it.
const markdown = new Language(
  markdownLanguage.data,
  new SectionedParser(markdownLanguage.parser as MarkdownParser),
  [],
  "markdown",
);

// Left to itself, the parser works through a long document in slices of up to 100 ms twice a
// second where the page has no idle callbacks (as here), and until it reaches the end each
// edit near the end parses on for up to 20 ms before it shows. Parsed ahead in short slices
// between the page's tasks, the whole tree is there soon and no key waits for a long slice.
const PARSE_SLICE_MS = 8;
const PARSE_START_MS = 50;
const parseAhead = ViewPlugin.fromClass(
  class {
    private timer: ReturnType<typeof setTimeout> | undefined;
    constructor(private readonly view: EditorView) {
      // After the first frame: the document shows before any of this work.
      this.timer = setTimeout(() => {
        this.timer = undefined;
        this.schedule();
      }, PARSE_START_MS);
    }
    update(update: ViewUpdate) {
      if (update.docChanged) this.schedule();
    }
    schedule() {
      if (this.timer === undefined && !syntaxTreeAvailable(this.view.state)) this.timer = setTimeout(() => this.step(), 0);
    }
    step() {
      this.timer = undefined;
      const state = this.view.state;
      const tree = ensureSyntaxTree(state, state.doc.length, PARSE_SLICE_MS);
      // The finished tree reaches the view (and its highlighting) with an empty update.
      if (tree) {
        if (tree !== syntaxTree(state)) this.view.dispatch({});
      } else this.schedule();
    }
    destroy() {
      clearTimeout(this.timer);
    }
  },
);

// The fold of the front matter shows as a button that opens it.
function placeholder(_view: EditorView, onclick: (event: Event) => void, prepared: unknown): HTMLElement {
  const lines = typeof prepared === "number" ? prepared : 0;
  const button = document.createElement("button");
  button.type = "button";
  button.className = "cm-frontmatter-fold";
  button.textContent = `front matter, ${lines} ${lines === 1 ? "line" : "lines"}`;
  button.setAttribute("aria-label", "Show the front matter");
  button.addEventListener("click", onclick);
  return button;
}

// Every key binding of a document, in the order they are tried (also what the tavvel
// shortcuts must leave alone).
export const editorKeymap: readonly KeyBinding[] = [
  ...markdownKeymap,
  ...foldKeymap,
  ...defaultKeymap,
  ...historyKeymap,
  indentWithTab,
];

export function documentState(text: string, hooks: DocumentHooks): EditorState {
  return EditorState.create({
    doc: text,
    extensions: [
      // The file's own line breaks, so the saved bytes are the ones read.
      EditorState.lineSeparator.of(lineSeparatorOf(text)),
      history(),
      drawSelection(),
      highlightActiveLine(),
      EditorView.lineWrapping,
      markdown,
      highlighting,
      parseAhead,
      codeLines,
      markerField(),
      foldService.of((state, lineStart) => {
        if (lineStart !== 0) return null;
        const fm = frontMatterOf(state.doc);
        return fm && { from: fm.from, to: fm.to };
      }),
      codeFolding({
        placeholderDOM: placeholder,
        preparePlaceholder: (state) => frontMatterOf(state.doc)?.lines ?? 0,
      }),
      themeCompartment.of(themeExtension(currentTheme())),
      tabExit(),
      keymap.of(editorKeymap),
      EditorView.updateListener.of((update) => hooks.changed(update)),
      EditorView.contentAttributes.of({ "aria-label": "Document text", "aria-multiline": "true" }),
    ],
  });
}

export function frontMatter(state: EditorState): FrontMatter | null {
  return frontMatterOf(state.doc);
}

// Whether the front matter is folded away now.
export function frontMatterFolded(state: EditorState): boolean {
  const fm = frontMatterOf(state.doc);
  if (!fm) return false;
  let folded = false;
  foldedRanges(state).between(fm.from, fm.to, (from, to) => {
    if (from === fm.from && to === fm.to) folded = true;
  });
  return folded;
}

// Folds or opens the front matter; false when the document has none.
export function setFrontMatterFolded(view: EditorView, fold: boolean): boolean {
  const fm = frontMatterOf(view.state.doc);
  if (!fm) return false;
  if (fold === frontMatterFolded(view.state)) return true;
  const range = { from: fm.from, to: fm.to };
  view.dispatch({ effects: fold ? foldEffect.of(range) : unfoldEffect.of(range) });
  return true;
}

// The effects that fold the front matter of a fresh state (used when a tab opens).
export function foldFrontMatterOf(state: EditorState): EditorState {
  const fm = frontMatterOf(state.doc);
  if (!fm) return state;
  return state.update({ effects: foldEffect.of({ from: fm.from, to: fm.to }) }).state;
}
