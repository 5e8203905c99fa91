// The CodeMirror set-up of a document: Markdown, history, the save key and the theme. The
// colours come from the page's CSS (tok-* classes), so they follow the light/dark theme.
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { markdownKeymap, markdownLanguage } from "@codemirror/lang-markdown";
import { syntaxHighlighting } from "@codemirror/language";
import { Compartment, EditorState, type Extension } from "@codemirror/state";
import { drawSelection, EditorView, highlightActiveLine, keymap, type ViewUpdate } from "@codemirror/view";
import { classHighlighter } from "@lezer/highlight";
import { currentTheme, type Theme } from "../../core/theme";

export { EditorView };

export const themeCompartment = new Compartment();

export function themeExtension(theme: Theme): Extension {
  return EditorView.theme({}, { dark: theme === "dark" });
}

export interface DocumentHooks {
  save(): void;
  changed(update: ViewUpdate): void;
}

export function documentState(text: string, hooks: DocumentHooks): EditorState {
  return EditorState.create({
    doc: text,
    extensions: [
      history(),
      drawSelection(),
      highlightActiveLine(),
      EditorView.lineWrapping,
      // The language alone, without markdown()'s embedded HTML, CSS and script languages,
      // which would treble the bundle for highlighting inside raw HTML blocks.
      markdownLanguage,
      syntaxHighlighting(classHighlighter),
      themeCompartment.of(themeExtension(currentTheme())),
      keymap.of([
        {
          key: "Mod-s",
          preventDefault: true,
          run: () => {
            hooks.save();
            return true;
          },
        },
        ...markdownKeymap,
        ...defaultKeymap,
        ...historyKeymap,
        indentWithTab,
      ]),
      EditorView.updateListener.of((update) => {
        if (update.docChanged) hooks.changed(update);
      }),
      EditorView.contentAttributes.of({ "aria-label": "Document text" }),
    ],
  });
}
