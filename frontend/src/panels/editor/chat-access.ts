// The editor's side of the chat and the runner: what they read (the text, the selection, how
// far the view is scrolled), the changes they make (accepted edits as one transaction, the
// adoption of a front matter the core rewrote on disk) and the markers they draw.
import type { EditorState, Text } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import type { EditorAccess, Marker, MarkerLayer, TextStep } from "../../core/hub";
import { frontMatterOf } from "./frontmatter";
import type { CodeMirror } from "./surface";
import type { Tab } from "./tabs";

type DocumentTab = Tab<EditorState, Text>;

// What the access needs of the editor.
export interface EditorParts {
  current(): DocumentTab | null;
  find(path: string): DocumentTab | undefined;
  all(): readonly DocumentTab[];
  view(): EditorView | null;
  cm(): CodeMirror | null;
  stateOf(tab: DocumentTab): EditorState;
  keep(tab: DocumentTab, state: EditorState): void;
  saved(tab: DocumentTab, saved: Text, modifiedMs: number | null, dirty: boolean): void;
  changed(): void;
}

// The text after the front matter's closing line, without the line breaks that open it (the
// core's front-matter writer puts one empty line there).
function bodyOf(doc: Text): string {
  const fm = frontMatterOf(doc);
  return (fm ? doc.sliceString(fm.to) : doc.toString()).replace(/^(\r?\n)+/, "");
}

function markerLayer(parts: EditorParts): MarkerLayer {
  // Puts the effect on the tab's state: through the view when it is shown.
  const apply = (tab: DocumentTab, effect: unknown) => {
    const view = parts.view();
    if (parts.current() === tab && view) view.dispatch({ effects: effect as never });
    else parts.keep(tab, parts.stateOf(tab).update({ effects: effect as never }).state);
  };
  return {
    set(owner: string, path: string, markers: readonly Marker[]) {
      const cm = parts.cm();
      const tab = parts.current();
      if (!cm || !tab || tab.path !== path || !parts.view()) return false;
      apply(tab, cm.setMarkersEffect(owner, markers));
      return true;
    },
    clear(owner: string) {
      const cm = parts.cm();
      if (!cm) return;
      for (const tab of parts.all()) {
        if (cm.markersOf(parts.stateOf(tab), owner).length > 0) apply(tab, cm.clearMarkersEffect(owner));
      }
    },
    list(owner: string, path: string) {
      const cm = parts.cm();
      const tab = parts.find(path);
      return cm && tab ? cm.markersOf(parts.stateOf(tab), owner) : [];
    },
  };
}

export function editorAccess(parts: EditorParts): EditorAccess {
  const shownView = () => (parts.current() ? parts.view() : null);
  return {
    markers: markerLayer(parts),
    shown() {
      const tab = parts.current();
      const view = parts.view();
      return tab && view ? { path: tab.path, text: view.state.doc.toString() } : null;
    },
    selection() {
      const main = shownView()?.state.selection.main;
      return main ? { from: main.from, to: main.to } : null;
    },
    viewport() {
      const view = shownView();
      if (!view) return null;
      const room = view.scrollDOM.scrollHeight - view.scrollDOM.clientHeight;
      return room > 0 ? Math.min(100, Math.max(0, (view.scrollDOM.scrollTop / room) * 100)) : 0;
    },
    transact(path: string, steps: readonly TextStep[]) {
      const tab = parts.current();
      const view = parts.view();
      const cm = parts.cm();
      if (!tab || tab.path !== path || !view || !cm) return false;
      // Each step counts in the text the steps before it left; composed they are one change.
      let length = view.state.doc.length;
      let changes = cm.ChangeSet.empty(length);
      for (const step of steps) {
        const next = cm.ChangeSet.of({ from: step.from, to: step.to, insert: step.insert }, length);
        changes = changes.compose(next);
        length = next.newLength;
      }
      view.dispatch({ changes, userEvent: "input.chat", scrollIntoView: true });
      view.focus();
      return true;
    },
    select(from: number, to: number) {
      const view = shownView();
      const cm = parts.cm();
      if (!view || !cm) return;
      const length = view.state.doc.length;
      const a = Math.max(0, Math.min(from, length));
      const b = Math.max(a, Math.min(to, length));
      view.dispatch({ selection: { anchor: a, head: b }, effects: cm.EditorView.scrollIntoView(a, { y: "center" }) });
      view.focus();
    },
    adopt(path: string, disk: string, modifiedMs: number | null) {
      const tab = parts.find(path);
      const cm = parts.cm();
      if (!tab || !cm) return false;
      const state = parts.stateOf(tab);
      const diskText = state.toText(disk);
      if (bodyOf(diskText) !== bodyOf(tab.saved)) return false;
      const mine = frontMatterOf(state.doc);
      const theirs = frontMatterOf(diskText);
      // A tab without front matter takes the disk's whole head, the line breaks that part the
      // new block from the body included, so it reads as the file does.
      const head = mine ? (theirs ? diskText.sliceString(0, theirs.to) : "") : diskText.sliceString(0, diskText.length - bodyOf(diskText).length);
      const replaced = { from: 0, to: mine ? mine.to : 0, insert: head };
      // Not a step of the user's own: undo does not take the core's memory back.
      const tr = state.update({ changes: replaced, annotations: cm.Transaction.addToHistory.of(false) });
      const view = parts.view();
      if (parts.current() === tab && view) view.dispatch(tr);
      else parts.keep(tab, tr.state);
      parts.saved(tab, diskText, modifiedMs, !tr.state.doc.eq(diskText));
      parts.changed();
      return true;
    },
  };
}
