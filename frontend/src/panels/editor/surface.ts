// The editor surface: the one CodeMirror view that shows the current tab's state, and the
// toolbar above it (the file's path, the front matter's fold button). CodeMirror is loaded
// with the first document, so the window paints without waiting for it.
import type { EditorState, TransactionSpec } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import { element } from "../../core/dom";
import { currentTheme, type Theme } from "../../core/theme";
import { button } from "./button";

export type CodeMirror = typeof import("./codemirror");
let codeMirror: Promise<CodeMirror> | null = null;
const loadCodeMirror = () => (codeMirror ??= import("./codemirror"));

export class Surface {
  readonly element = element("div", { className: "editor-surface", id: "editor-surface" });
  readonly toolbar = element("div", { className: "editor-toolbar", id: "editor-toolbar", hidden: true });
  private readonly pathLabel = element("span", { className: "editor-path", id: "editor-path" });
  private readonly frontMatterButton = button("Show front matter", "editor-frontmatter");
  // Opens the runner's choice of a tavvel for the selection or the document.
  readonly runTavvelButton = button("Run tavvel…", "editor-run-tavvel");
  private editorView: EditorView | null = null;
  private loaded: CodeMirror | null = null;

  constructor() {
    this.element.setAttribute("role", "tabpanel");
    this.element.setAttribute("aria-label", "Document");
    this.frontMatterButton.setAttribute("aria-pressed", "false");
    this.frontMatterButton.title = "Show or fold the front matter (Ctrl+Shift+[ and Ctrl+Shift+] fold)";
    this.frontMatterButton.addEventListener("click", () => this.toggleFrontMatter());
    this.runTavvelButton.title = "Run a tavvel on the selection or the whole document";
    this.toolbar.append(this.pathLabel, this.frontMatterButton, this.runTavvelButton);
  }

  // CodeMirror once loaded; null before the first document.
  get cm(): CodeMirror | null {
    return this.loaded;
  }
  get view(): EditorView | null {
    return this.editorView;
  }

  async load(): Promise<CodeMirror> {
    return (this.loaded ??= await loadCodeMirror());
  }

  // Shows the state in the view, made at the first document (CodeMirror must be loaded).
  show(state: EditorState): void {
    const cm = this.loaded!;
    if (!this.editorView) {
      this.editorView = new cm.EditorView({ state, parent: this.element });
    } else {
      this.editorView.setState(state);
    }
    this.editorView.dispatch({ effects: cm.themeCompartment.reconfigure(cm.themeExtension(currentTheme())) });
  }

  // No document left: the view goes.
  destroy(): void {
    this.editorView?.destroy();
    this.editorView = null;
  }

  dispatch(spec: TransactionSpec): void {
    this.editorView?.dispatch(spec);
  }

  focus(): void {
    this.editorView?.focus();
  }

  setTheme(theme: Theme): void {
    const cm = this.loaded;
    if (cm) this.editorView?.dispatch({ effects: cm.themeCompartment.reconfigure(cm.themeExtension(theme)) });
  }

  // Puts the cursor on a line (1-based) of the shown document, unfolding the front matter
  // when the line is in it.
  reveal(line: number): void {
    const view = this.editorView;
    const cm = this.loaded;
    if (!view || !cm || !Number.isFinite(line)) return;
    const doc = view.state.doc;
    const target = doc.line(Math.max(1, Math.min(Math.trunc(line), doc.lines)));
    const fm = cm.frontMatter(view.state);
    if (fm && target.from <= fm.to && target.to > fm.from) cm.setFrontMatterFolded(view, false);
    view.dispatch({
      selection: { anchor: target.from },
      effects: cm.EditorView.scrollIntoView(target.from, { y: "center" }),
    });
    view.focus();
  }

  // The toolbar shows while a document is open (`path`), with its path.
  renderToolbar(path: string | null): void {
    this.toolbar.hidden = path === null;
    this.pathLabel.textContent = path ?? "";
  }

  renderFrontMatterButton(): void {
    const cm = this.loaded;
    const state = this.editorView?.state;
    const has = !!(cm && state && cm.frontMatter(state));
    this.frontMatterButton.hidden = !has;
    if (!has) return;
    const shown = !cm!.frontMatterFolded(state!);
    this.frontMatterButton.textContent = shown ? "Fold front matter" : "Show front matter";
    this.frontMatterButton.setAttribute("aria-pressed", String(shown));
    this.frontMatterButton.dataset.shown = String(shown);
  }

  private toggleFrontMatter(): void {
    const view = this.editorView;
    const cm = this.loaded;
    if (!view || !cm) return;
    cm.setFrontMatterFolded(view, !cm.frontMatterFolded(view.state));
    this.renderFrontMatterButton();
  }
}
