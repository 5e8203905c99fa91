// The YAML side of the tavvel editor: a CodeMirror view with YAML highlighting, history and
// the faults of the last check as lint diagnostics on their lines. Tab indents; Escape then
// Tab leaves it (the editor's rule), and Escape once more closes the page.
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { yaml } from "@codemirror/lang-yaml";
import { syntaxHighlighting } from "@codemirror/language";
import { lintGutter, setDiagnostics, type Diagnostic } from "@codemirror/lint";
import { Compartment, EditorState, Prec } from "@codemirror/state";
import { EditorView, keymap, lineNumbers } from "@codemirror/view";
import { classHighlighter } from "@lezer/highlight";
import { currentTheme, onTheme, type Theme } from "../../core/theme";
import { tabExit } from "../editor/tab-exit";

export interface LineFault {
  line: number;
  message: string;
}

const themeOf = (theme: Theme) => EditorView.theme({}, { dark: theme === "dark" });

export class YamlView {
  private readonly view: EditorView;
  private readonly theme = new Compartment();
  // Set while the text is put in from outside, so that is not taken for typing.
  private setting = false;

  constructor(parent: HTMLElement, label: string, changed: (text: string) => void) {
    // The first Escape is the editor's (it readies Tab to leave); only a second one, with
    // nothing between, reaches the page and closes it.
    let escaped = false;
    const escape = Prec.highest(
      EditorView.domEventHandlers({
        keydown: (e) => {
          if (e.key === "Escape" && !escaped) {
            escaped = true;
            e.preventDefault();
          } else if (!["Shift", "Control", "Alt", "Meta"].includes(e.key)) {
            escaped = false;
          }
          return false;
        },
        blur: () => void (escaped = false),
      }),
    );
    this.view = new EditorView({
      parent,
      state: EditorState.create({
        doc: "",
        extensions: [
          escape,
          tabExit(),
          lineNumbers(),
          history(),
          yaml(),
          // The page's tok-* classes, whose colours follow the theme.
          syntaxHighlighting(classHighlighter),
          lintGutter(),
          keymap.of([...defaultKeymap, ...historyKeymap, indentWithTab]),
          this.theme.of(themeOf(currentTheme())),
          EditorView.contentAttributes.of({ "aria-label": label }),
          EditorView.updateListener.of((u) => {
            if (u.docChanged && !this.setting) changed(u.state.doc.toString());
          }),
        ],
      }),
    });
    onTheme((t) => this.view.dispatch({ effects: this.theme.reconfigure(themeOf(t)) }));
  }

  get text(): string {
    return this.view.state.doc.toString();
  }

  get focused(): boolean {
    return this.view.hasFocus;
  }

  // Puts a text in from outside (a record opened, a change made in the form); the faults
  // shown belong to the old text and go.
  set(text: string): void {
    if (text === this.text) return;
    this.setting = true;
    try {
      this.view.dispatch({ changes: { from: 0, to: this.view.state.doc.length, insert: text } });
      this.view.dispatch(setDiagnostics(this.view.state, []));
    } finally {
      this.setting = false;
    }
  }

  // Shows the faults on their lines (1-based; a line past the end is the last one).
  showFaults(faults: readonly LineFault[]): void {
    const doc = this.view.state.doc;
    const diagnostics: Diagnostic[] = faults.map((f) => {
      const line = doc.line(Math.min(Math.max(1, f.line), doc.lines));
      return { from: line.from, to: line.to, severity: "error", message: f.message };
    });
    this.view.dispatch(setDiagnostics(this.view.state, diagnostics));
  }

  focus(): void {
    this.view.focus();
  }
}
