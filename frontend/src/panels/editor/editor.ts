// The editor: open documents as tabs over one CodeMirror view. Saving carries the
// modification time the tab read, so a file changed on disk meanwhile is not overwritten;
// the tab then shows the conflict and lets the user choose. Open tabs follow the watcher's
// reports: a clean tab takes the disk's new text, one with unsaved text shows the conflict
// at once, a deleted file marks its tab. Unsaved text is kept in the core's draft
// snapshots while typing and offered back at the next start.
//
// The tabs' state lives in the model (`tabs.ts`); the views (`tab-strip.ts`, `surface.ts`,
// the bars) draw it. This file runs the commands and keeps the two in step.
import type { EditorState, Text } from "@codemirror/state";
import {
  isChangedOnDisk,
  notifyDocumentSaved,
  pickDocumentToOpen,
  pickSavePath,
  readDocumentFile,
  recreateDocumentFile,
  saveDocumentFile,
} from "../../core/api/documents";
import { deleteDraft, listDrafts, sessionBegin, sessionWasInterrupted } from "../../core/api/drafts";
import { fileExists, getFileInfo, listWorkspaceRoots, writeNewFile, type FileChange } from "../../core/api/workspace";
import { ignoreShown, type CallOptions } from "../../core/command";
import { element } from "../../core/dom";
import { errorText } from "../../core/errors";
import { on } from "../../core/events";
import { showError } from "../../core/messages";
import type { DocumentCommand, Hub } from "../../core/hub";
import { onTheme } from "../../core/theme";
import { rfc3339ToMs } from "../../core/time";
import type { Panel } from "../../core/workbench";
import { editorAccess } from "./chat-access";
import { CloseQuestion, type CloseAnswer } from "./close-question";
import { ConflictBanner } from "./conflict-banner";
import { compareLines, lineEdits, type Comparison } from "./line-compare";
import { DraftKeeper, fileDrafts, type DraftSource, type FileDraft } from "./drafts";
import { followDelay } from "./pacing";
import { QuitQuestion, type QuitAnswer } from "./quit-question";
import { RestoreBar } from "./restore-bar";
import { applyEditorSettings } from "./settings";
import { Surface } from "./surface";
import { TabStrip } from "./tab-strip";
import { Tabs, folderOf, samePlace, type Tab, type TabContent } from "./tabs";
import { SaveTurns } from "./save-turns";
import type { EditorBars } from "../tavvels/placements/bars";
import "./editor.css";

// A new document is named this, with a number before the extension when it is taken.
const NEW_NAME = "Untitled";
const NEW_EXTENSION = ".md";
// How many numbered names a new document tries before it asks where to go.
const NEW_NAME_TRIES = 100;

type DocumentTab = Tab<EditorState, Text>;

async function modifiedMs(path: string, options?: CallOptions): Promise<number | null> {
  const info = await getFileInfo(path, options);
  return rfc3339ToMs(info.modifiedAt);
}

// The file's text and time as on disk now; null when the file is gone.
async function readDisk(path: string): Promise<{ text: string; modifiedMs: number | null } | null> {
  if (!(await fileExists(path))) return null;
  try {
    // The time first: a change in between makes the next save ask rather than overwrite.
    const mtime = await modifiedMs(path, { inline: true });
    return { text: await readDocumentFile(path, { inline: true }), modifiedMs: mtime };
  } catch (e) {
    // Gone between the look and the read.
    if (!(await fileExists(path))) return null;
    showError(`Could not read ${path} again: ${errorText(e)}`);
    throw e;
  }
}

export function editorPanel(): Panel {
  return {
    id: "editor",
    title: "Editor",
    slot: "centre",
    mount(host, hub) {
      new Editor(host, hub);
    },
  };
}

// Whether an earlier page of this program run was here (session storage lives as long as
// the window's web view); marks this page's visit either way.
function sameRun(): boolean {
  const key = "tavvel.editor.run";
  try {
    const seen = sessionStorage.getItem(key) === "1";
    sessionStorage.setItem(key, "1");
    return seen;
  } catch {
    return false;
  }
}

class Editor {
  private readonly tabs = new Tabs<EditorState, Text>((a, b) => a.eq(b));
  private readonly surface = new Surface();
  private readonly strip = new TabStrip(this.tabs, this.surface.element.id, {
    activate: (tab) => this.activate(tab),
    close: (tab) => this.askClose(tab),
  });
  private readonly question = new CloseQuestion<DocumentTab>((choice, tab) => this.answerClose(choice, tab));
  private readonly quitQuestion = new QuitQuestion((choice) => this.answerQuit(choice));
  // The answer the program's end waits for while the quit question shows.
  private quitAnswer: ((go: boolean) => void) | null = null;
  private readonly conflict = new ConflictBanner<DocumentTab>({
    load: (tab) => void this.reload(tab).catch(ignoreShown),
    overwrite: (tab) => void this.save(tab, true).catch(ignoreShown),
    recreate: (tab) => void this.recreate(tab).catch(ignoreShown),
    keepDeleted: (tab) => {
      this.tabs.cancelRecreate(tab);
      this.render();
      this.surface.focus();
    },
    compare: (tab) => this.compare(tab),
  });
  // The last comparison shown, kept while neither text changes.
  private compared: { mine: Text; disk: Text; result: Comparison } | null = null;
  // Tabs whose file is being read again after a change on disk; true when another change
  // came meanwhile, so it is read once more.
  private readonly following = new Map<DocumentTab, boolean>();
  // Tabs whose change on disk came during their save: read once the save is done.
  private readonly afterSave = new Set<DocumentTab>();
  private readonly saveTurns = new SaveTurns<DocumentTab>();
  private readonly restoreBar = new RestoreBar({
    keep: () => void this.restoreDrafts().catch(ignoreShown),
    discard: () => void this.discardDrafts().catch(ignoreShown),
  });
  private readonly empty = element("p", {
    className: "empty editor-empty",
    textContent: "Open a document from the workspace.",
  });
  private outlineTimer: ReturnType<typeof setTimeout> | undefined;
  private readonly drafts = new DraftKeeper();
  // Drafts of an earlier session waiting for the user's choice.
  private offered: FileDraft[] = [];
  private interrupted = false;
  // The tavvel bars (quick actions, selection toolbar), loaded after the editor.
  private bars: EditorBars | null = null;

  constructor(
    private readonly host: HTMLElement,
    private readonly hub: Hub,
  ) {
    host.append(
      this.restoreBar.element,
      this.strip.element,
      this.surface.toolbar,
      this.question.element,
      this.quitQuestion.element,
      this.conflict.element,
      this.surface.element,
      this.empty,
    );

    hub.on("open", ({ path, line, keepFocus }) => {
      const kept = keepFocus ? document.activeElement : null;
      void this.open(path)
        .then(() => {
          if (line !== undefined && this.tabs.current?.path === path) this.surface.reveal(line);
          if (kept instanceof HTMLElement && kept.isConnected) kept.focus();
        })
        .catch(ignoreShown);
    });
    hub.on("reveal", (line) => this.surface.reveal(line));
    hub.on("editor-settings", (settings) => applyEditorSettings(host, settings));
    hub.on("renamed", ({ from, to }) => this.renamed(from, to));
    on<FileChange[]>("fs:changes", (batch) => this.changedOnDisk(batch));
    onTheme((theme) => this.surface.setTheme(theme));
    document.addEventListener("keydown", (e) => this.onKey(e), true);
    hub.on("document", (command) => void this.run(command).catch(ignoreShown));
    hub.on("quit", (request) => request.hold(this.askQuit(request.restart === true)));
    this.surface.runTavvelButton.addEventListener("click", () => hub.send("show", "runner"));
    this.render();
    hub.send(
      "editor-access",
      editorAccess({
        current: () => this.tabs.current,
        find: (path) => this.tabs.find(path),
        all: () => this.tabs.all,
        view: () => this.surface.view,
        cm: () => this.surface.cm,
        stateOf: (tab) => this.stateOf(tab),
        keep: (tab, state) => this.tabs.keep(tab, state),
        saved: (tab, saved, modifiedMs, dirty) => this.tabs.saved(tab, saved, modifiedMs, dirty),
        changed: () => this.render(),
      }),
    );
    void this.offerDrafts().catch(ignoreShown);
    // Tavvels run on the editor's documents: the menu's tavvels, their shortcuts and the
    // palette come with the editor, after it.
    void import("../tavvels/placements/runtime").then((m) => m.installTavvelPlacements(hub), ignoreShown);
    void import("../tavvels/placements/bars").then((m) => {
      this.bars = m.editorBars(this.surface.toolbar, this.surface.element, hub);
      this.bars.selectionChanged(this.tabs.current ? this.surface.view : null);
    }, ignoreShown);
  }

  // A command of the application menu.
  private async run(command: DocumentCommand): Promise<void> {
    const current = this.tabs.current;
    if (command === "new") return this.newDocument();
    if (command === "open") return this.openDocument();
    if (command === "reopenClosed") return this.reopenClosed();
    if (!current) return;
    if (command === "save") return this.save(current);
    if (command === "saveAs") return this.saveAs(current);
    if (command === "close") return this.askClose(current);
  }

  // The folder new and opened documents start in: the shown document's, else the first
  // workspace folder's; null when there is neither.
  private async startFolder(): Promise<string | null> {
    const current = this.tabs.current;
    if (current) return folderOf(current.path);
    const roots = await listWorkspaceRoots();
    return roots[0]?.path ?? null;
  }

  // An empty document under the first free name in the start folder, shown in a new tab.
  // Without a folder, or with every name taken, the user says where.
  private async newDocument(): Promise<void> {
    const folder = await this.startFolder();
    let path: string | null = null;
    if (folder) {
      for (let n = 1; n <= NEW_NAME_TRIES && !path; ++n) {
        const candidate = `${folder === "/" ? "" : folder}/${NEW_NAME}${n === 1 ? "" : ` ${n}`}${NEW_EXTENSION}`;
        if (!this.tabs.find(candidate) && !(await fileExists(candidate))) path = candidate;
      }
    }
    path ??= await pickSavePath("document", NEW_NAME + NEW_EXTENSION, folder);
    if (!path) return;
    await writeNewFile(path, "");
    await this.open(path);
  }

  private async openDocument(): Promise<void> {
    const path = await pickDocumentToOpen(await this.startFolder());
    if (path) await this.open(path);
  }

  private async reopenClosed(): Promise<void> {
    const path = this.tabs.takeClosed();
    if (path) await this.open(path);
  }

  // Writes the tab's text to a file the user picks; the tab then stands for that file, and
  // the file it came from stays as it was on disk.
  private async saveAs(tab: DocumentTab): Promise<void> {
    const target = await pickSavePath("save_as", tab.name, folderOf(tab.path));
    if (!target || target === tab.path) return target ? this.save(tab) : undefined;
    const state = this.stateOf(tab);
    const doc = state.doc;
    // The dialog asked before replacing a file there: its text is replaced without a comparison.
    const written = await saveDocumentFile(target, state.sliceDoc(), null);
    // A tab of the replaced file shows text that is no longer on disk.
    const replaced = this.tabs.find(target);
    if (replaced) this.close(replaced);
    this.tabs.rename(tab.path, target);
    this.tabs.saved(tab, doc, written.modifiedMs, !this.stateOf(tab).doc.eq(doc));
    void this.drafts.settled(tab, this.source(tab), tab.dirty);
    this.render();
    this.announce();
    await notifyDocumentSaved(target);
  }

  // Before the program ends: true at once when no tab holds unsaved text, else the user's
  // answer to the quit question.
  private askQuit(restart: boolean): Promise<boolean> {
    const unsaved = this.tabs.all.filter((t) => this.dirtyNow(t));
    if (unsaved.length === 0) return Promise.resolve(true);
    this.quitAnswer?.(false);
    this.quitQuestion.render(unsaved.map((t) => t.name), restart);
    return new Promise((resolve) => (this.quitAnswer = resolve));
  }

  private answerQuit(choice: QuitAnswer): void {
    const answer = this.quitAnswer;
    this.quitAnswer = null;
    this.quitQuestion.render([]);
    if (!answer) return;
    const unsaved = this.tabs.all.filter((t) => this.dirtyNow(t));
    if (choice === "cancel") {
      answer(false);
      this.surface.focus();
    } else if (choice === "drafts") {
      void Promise.all(unsaved.map((t) => this.drafts.write(t, this.source(t)))).then(
        () => answer(true),
        () => answer(false),
      );
    } else {
      void this.saveAll(unsaved).then(answer, (e) => {
        ignoreShown(e);
        answer(false);
      });
    }
  }

  // Saves each tab in turn; true when every one is clean afterwards.
  private async saveAll(tabs: readonly DocumentTab[]): Promise<boolean> {
    for (const tab of tabs) await this.save(tab);
    return tabs.every((t) => !this.dirtyNow(t));
  }

  private visible(): boolean {
    return this.host.offsetParent !== null;
  }

  private onKey(e: KeyboardEvent): void {
    if (!e.ctrlKey || e.altKey || e.metaKey || e.defaultPrevented || !this.visible()) return;
    const key = e.key.toLowerCase();
    const current = this.tabs.current;
    let done = true;
    if (key === "s" && !e.shiftKey && current) void this.save(current).catch(ignoreShown);
    else if (key === "w" && !e.shiftKey && current) this.askClose(current);
    else if ((e.key === "Tab" && !e.shiftKey) || (e.key === "PageDown" && !e.shiftKey)) this.step(1);
    else if ((e.key === "Tab" && e.shiftKey) || (e.key === "PageUp" && !e.shiftKey)) this.step(-1);
    else done = false;
    if (done) {
      e.preventDefault();
      e.stopPropagation();
    }
  }

  private step(by: number): void {
    const next = this.tabs.neighbour(by);
    if (next && next !== this.tabs.current) this.activate(next);
  }

  private source(tab: DocumentTab): DraftSource {
    return {
      path: tab.path,
      modifiedMs: tab.modifiedMs,
      text: () => this.stateOf(tab).sliceDoc(),
      size: () => this.stateOf(tab).doc.length,
      frontMatter: () => {
        const state = this.stateOf(tab);
        const fm = this.surface.cm?.frontMatter(state);
        return fm ? state.sliceDoc(0, fm.to) : "";
      },
    };
  }

  // The tab's live state: the view's for the shown tab.
  private stateOf(tab: DocumentTab): EditorState {
    const view = this.surface.view;
    return this.tabs.current === tab && view ? view.state : tab.state;
  }

  private dirtyNow(tab: DocumentTab): boolean {
    return !this.stateOf(tab).doc.eq(tab.saved);
  }

  async open(path: string): Promise<void> {
    const existing = this.tabs.find(path);
    if (existing) return this.activate(existing);
    // The time is read before the text: if the file changes in between, the save is
    // refused rather than the newer file overwritten.
    const mtime = await modifiedMs(path);
    const text = await readDocumentFile(path);
    await this.surface.load();
    // Opened meanwhile by another request: that tab is the one shown.
    this.activate(this.tabs.open(path, mtime, (tab) => this.contentOf(tab, text)));
  }

  // The text as read from disk, clean.
  private contentOf(tab: DocumentTab, text: string): TabContent<EditorState, Text> {
    const state = this.stateFor(tab, text);
    return { state, saved: state.doc };
  }

  // A fresh state for the tab, its front matter folded.
  private stateFor(tab: DocumentTab, text: string): EditorState {
    const cm = this.surface.cm!;
    return cm.foldFrontMatterOf(
      cm.documentState(text, {
        changed: (update) => {
          if (this.tabs.current === tab) this.surface.renderFrontMatterButton();
          if (this.tabs.current === tab && (update.selectionSet || update.docChanged || update.geometryChanged))
            this.bars?.selectionChanged(update.view);
          if (!update.docChanged) return;
          const dirty = !update.state.doc.eq(tab.saved);
          if (this.tabs.setDirty(tab, dirty)) this.strip.render();
          if (dirty) this.drafts.changed(tab, this.source(tab));
          else void this.drafts.settled(tab, this.source(tab), false);
          this.announceSoon();
        },
      }),
    );
  }

  private activate(tab: DocumentTab): void {
    if (!this.tabs.activate(tab, this.surface.view?.state)) return;
    this.showCurrent();
  }

  // Puts the current tab's state into the view, as it is in the model.
  private showCurrent(): void {
    const tab = this.tabs.current;
    if (!tab) return;
    this.surface.show(tab.state);
    this.bars?.selectionChanged(this.surface.view);
    this.render();
    this.surface.focus();
    this.announce();
  }

  // Closes the tab, asking first when it holds unsaved text.
  private askClose(tab: DocumentTab): void {
    if (this.dirtyNow(tab)) {
      if (this.tabs.current !== tab) this.activate(tab);
      this.tabs.askClose(tab);
      this.question.render(this.tabs.closing);
      this.question.focusSave();
      return;
    }
    this.close(tab);
  }

  private answerClose(choice: CloseAnswer, tab: DocumentTab): void {
    this.tabs.cancelClose();
    this.question.render(this.tabs.closing);
    if (choice === "save") void this.save(tab).then(() => !tab.dirty && this.close(tab), ignoreShown);
    else if (choice === "discard") this.close(tab);
    else this.surface.focus();
  }

  private close(tab: DocumentTab): void {
    if (!this.tabs.has(tab)) return;
    if (this.dirtyNow(tab)) void this.drafts.closed(tab);
    else void this.drafts.settled(tab, this.source(tab), false).then(() => this.drafts.closed(tab));
    const wasShown = this.tabs.current === tab;
    this.afterSave.delete(tab);
    this.tabs.close(tab);
    this.hub.send("document-closed", tab.path);
    if (wasShown) {
      if (this.tabs.current) return this.showCurrent();
      this.surface.destroy();
      this.bars?.selectionChanged(null);
      this.announce();
    }
    this.render();
  }

  // Saves the tab's text; `overwrite` drops the comparison with the disk (the user chose to).
  // A deleted file is not made again unasked. A save asked for during one follows it.
  save(tab: DocumentTab, overwrite = false): Promise<void> {
    return this.saveTurns.run(tab, overwrite, (o) => this.saveNow(tab, o));
  }

  private async saveNow(tab: DocumentTab, overwrite: boolean): Promise<void> {
    if (tab.saving || !this.tabs.has(tab)) return;
    if (tab.deleted || (overwrite && !(await fileExists(tab.path)))) return this.askRecreate(tab);
    const state = this.stateOf(tab);
    const doc = state.doc;
    this.tabs.setSaving(tab, true);
    this.strip.render();
    let written;
    try {
      written = await saveDocumentFile(tab.path, state.sliceDoc(), overwrite ? null : tab.modifiedMs, { inline: true });
    } catch (e) {
      this.tabs.setSaving(tab, false);
      await this.refused(tab, e, overwrite);
      this.render();
      throw e;
    }
    this.tabs.setSaving(tab, false);
    // The core's time of its own write: reading it again could take another program's
    // newer file for ours.
    this.tabs.saved(tab, doc, written.modifiedMs, !this.stateOf(tab).doc.eq(doc));
    void this.drafts.settled(tab, this.source(tab), tab.dirty);
    this.render();
    this.followAfterSave(tab);
    await notifyDocumentSaved(tab.path);
  }

  // The save failed: the message names the case, a change on disk shows the conflict, a
  // file gone meanwhile marks the tab deleted.
  private async refused(tab: DocumentTab, e: unknown, overwrite: boolean): Promise<void> {
    const changed = isChangedOnDisk(e);
    if (changed && !(await fileExists(tab.path).catch(() => true))) {
      showError(`Could not save ${tab.path}: the file was deleted on disk.`);
      this.tabs.deletedOnDisk(tab);
      this.tabs.askRecreate(tab);
      return;
    }
    showError(`Could not save ${tab.path}: ${errorText(e)}`);
    if (changed && !overwrite) {
      this.tabs.conflicted(tab);
      // The disk's text, for the comparison.
      void this.follow(tab);
    } else this.followAfterSave(tab);
  }

  // A deleted tab's save: the bar asks before the file is made again.
  private askRecreate(tab: DocumentTab): void {
    this.tabs.deletedOnDisk(tab);
    this.tabs.askRecreate(tab);
    if (this.tabs.current !== tab) this.activate(tab);
    this.render();
    this.conflict.focusRecreate();
  }

  // The user's yes: the deleted file is made again with the tab's text, unless another
  // file took its name meanwhile.
  private async recreate(tab: DocumentTab): Promise<void> {
    if (tab.saving) return;
    const state = this.stateOf(tab);
    const doc = state.doc;
    this.tabs.setSaving(tab, true);
    this.strip.render();
    let written;
    try {
      written = await recreateDocumentFile(tab.path, state.sliceDoc());
    } catch (e) {
      this.tabs.setSaving(tab, false);
      this.render();
      // Something is at the name again: the tab follows it.
      void this.follow(tab);
      throw e;
    }
    this.tabs.setSaving(tab, false);
    this.tabs.saved(tab, doc, written.modifiedMs, !this.stateOf(tab).doc.eq(doc));
    void this.drafts.settled(tab, this.source(tab), tab.dirty);
    this.render();
    this.surface.focus();
    this.followAfterSave(tab);
    await notifyDocumentSaved(tab.path);
  }

  // Throws the tab's text away and shows the file as it is on disk now.
  private async reload(tab: DocumentTab): Promise<void> {
    const disk = await readDisk(tab.path);
    if (!disk) {
      this.tabs.deletedOnDisk(tab);
      this.render();
      return;
    }
    this.tabs.tookDisk(tab, this.stateOf(tab).toText(disk.text), disk.modifiedMs);
    this.putDiskText(tab);
    void this.drafts.settled(tab, this.source(tab), false);
    this.render();
  }

  // The watcher saw files change: each open tab among them reads its file again.
  private changedOnDisk(batch: FileChange[]): void {
    if (!Array.isArray(batch)) return;
    for (const change of batch) {
      // A move is followed by the tab's rename; the new path is read like any change.
      const tab = typeof change?.path === "string" ? this.tabs.find(change.path) : undefined;
      if (tab) void this.follow(tab).catch(ignoreShown);
    }
  }

  // Reads the tab's file again and lets the model say what follows; one read at a time
  // per tab, and once more when another change came meanwhile.
  private async follow(tab: DocumentTab): Promise<void> {
    if (this.following.has(tab)) {
      this.following.set(tab, true);
      return;
    }
    try {
      do {
        this.following.set(tab, false);
        await this.followOnce(tab);
      } while (this.following.get(tab) && this.tabs.has(tab));
    } finally {
      this.following.delete(tab);
    }
  }

  private followAfterSave(tab: DocumentTab): void {
    if (this.afterSave.delete(tab)) void this.follow(tab).catch(ignoreShown);
  }

  private async followOnce(tab: DocumentTab): Promise<void> {
    const path = tab.path;
    const known = tab.saved;
    const disk = await readDisk(path);
    // Moved, closed, saved or reloaded meanwhile: what was read may be stale.
    if (tab.path !== path || !this.tabs.has(tab)) return;
    if (tab.saved !== known || tab.saving) {
      this.afterSave.add(tab);
      if (!tab.saving) this.followAfterSave(tab);
      return;
    }
    if (!disk) {
      if (this.tabs.deletedOnDisk(tab)) this.render();
      return;
    }
    const state = this.stateOf(tab);
    const outcome = this.tabs.changedOnDisk(tab, state.toText(disk.text), disk.modifiedMs, state.doc);
    if (outcome === "later") this.afterSave.add(tab);
    if (outcome === "reload") this.putDiskText(tab);
    if (outcome === "reload" || (outcome === "none" && !tab.dirty)) void this.drafts.settled(tab, this.source(tab), false);
    this.render();
  }

  // The tab's text beside the disk's, for the conflict bar; null before the disk's is read.
  private compare(tab: DocumentTab): Comparison | null {
    const mine = this.stateOf(tab).doc;
    const disk = tab.disk;
    if (!disk) return null;
    const last = this.compared;
    if (last && last.mine === mine && last.disk === disk) return last.result;
    const result = compareLines(mine.toString(), disk.toString());
    this.compared = { mine, disk, result };
    return result;
  }

  // The model took the disk's text for the tab: it goes into the tab's editor state as
  // changes of the differing lines only, the cursor on the same line and column (clamped)
  // and the view where it was.
  private putDiskText(tab: DocumentTab): void {
    const state = this.stateOf(tab);
    const next = tab.saved;
    const spec = {
      // Positions as the document counts them (one character per line break); the inserted
      // lines joined by the document's own break, which is how it splits them.
      changes: lineEdits(state.doc.toString(), next.toString()).map((e) => ({
        ...e,
        insert: e.insert.split("\n").join(state.lineBreak),
      })),
      selection: { anchor: samePlace(state.doc, state.selection.main.head, next) },
    };
    const view = this.surface.view;
    if (this.tabs.current === tab && view) {
      const top = view.scrollDOM.scrollTop;
      const left = view.scrollDOM.scrollLeft;
      const scroll = () => {
        view.scrollDOM.scrollTop = top;
        view.scrollDOM.scrollLeft = left;
      };
      this.surface.dispatch(spec);
      // Again once the view measured the new text, which may have moved it.
      scroll();
      view.requestMeasure({ read: () => null, write: scroll });
      this.announce();
    } else this.tabs.keep(tab, state.update(spec).state);
  }

  // A renamed or moved file (or a file below a moved folder) keeps its tab and its draft.
  private renamed(from: string, to: string): void {
    const moved = this.tabs.rename(from, to);
    for (const tab of moved) this.drafts.moved(tab, this.source(tab));
    if (moved.length === 0) return;
    this.render();
    this.announce();
  }

  // At start: the unsaved texts an earlier session kept, offered back.
  private async offerDrafts(): Promise<void> {
    // A page reloaded in the same run finds its own mark: only the first page of a run asks.
    if (!sameRun()) {
      this.interrupted = await sessionWasInterrupted().catch((e) => {
        ignoreShown(e);
        return false;
      });
      // Marks this run; only the program's exit removes the mark.
      await sessionBegin().catch(ignoreShown);
    }
    this.offered = fileDrafts(await listDrafts());
    this.renderRestore();
  }

  private async restoreDrafts(): Promise<void> {
    await this.surface.load();
    const left: FileDraft[] = [];
    let last: DocumentTab | null = null;
    for (const draft of this.offered) {
      try {
        last = (await this.restoreDraft(draft)) ?? last;
      } catch (e) {
        ignoreShown(e);
        left.push(draft);
      }
    }
    this.offered = left;
    if (last) this.activate(last);
    this.renderRestore();
  }

  private async restoreDraft(draft: FileDraft): Promise<DocumentTab | null> {
    const content = draft.snapshot.content;
    const open = this.tabs.find(draft.path);
    if (open) return this.restoreInto(open, draft);
    const mtime = await modifiedMs(draft.path);
    const text = await readDocumentFile(draft.path);
    // Opened meanwhile: the draft goes into that tab.
    const raced = this.tabs.find(draft.path);
    if (raced) return this.restoreInto(raced, draft);
    if (text === content) {
      // Saved after all: nothing to restore.
      await deleteDraft(draft.snapshot.virtualPath);
      return null;
    }
    const tab = this.tabs.open(draft.path, draft.baseMs ?? mtime, (t) => ({
      state: this.stateFor(t, content),
      saved: this.stateFor(t, text).doc,
    }));
    // The file changed on disk after the text was typed: the save asks the user.
    this.tabs.restored(tab, true, draft.baseMs !== null && mtime !== draft.baseMs);
    this.drafts.adopt(tab, draft.snapshot.virtualPath);
    // The disk's text for the comparison.
    if (tab.conflict) void this.follow(tab).catch(ignoreShown);
    return tab;
  }

  // The draft's text replaces an open tab's, as an edit, so undo gives the text back.
  private async restoreInto(open: DocumentTab, draft: FileDraft): Promise<DocumentTab> {
    const state = this.stateOf(open);
    const change = { changes: { from: 0, to: state.doc.length, insert: draft.snapshot.content } };
    if (this.tabs.current === open && this.surface.view) this.surface.dispatch(change);
    else this.tabs.keep(open, open.state.update(change).state);
    this.tabs.restored(open, !open.state.doc.eq(open.saved) || this.dirtyNow(open));
    // From here the tab keeps its own draft.
    if (open.dirty) void this.drafts.write(open, this.source(open));
    await deleteDraft(draft.snapshot.virtualPath);
    return open;
  }

  private async discardDrafts(): Promise<void> {
    const drafts = this.offered;
    this.offered = [];
    this.renderRestore();
    for (const d of drafts) await deleteDraft(d.snapshot.virtualPath).catch(ignoreShown);
  }

  private announceSoon(): void {
    clearTimeout(this.outlineTimer);
    const size = this.surface.view?.state.doc.length ?? 0;
    this.outlineTimer = setTimeout(() => this.announce(), followDelay(size));
  }

  private announce(): void {
    clearTimeout(this.outlineTimer);
    const tab = this.tabs.current;
    const view = this.surface.view;
    if (!tab || !view) return this.hub.send("active-document", null);
    // The whole text is copied when a panel first reads it, not on the way here.
    const doc = view.state.doc;
    let text: string | undefined;
    this.hub.send("active-document", {
      path: tab.path,
      get text() {
        return (text ??= doc.toString());
      },
    });
  }

  private render(): void {
    const current = this.tabs.current;
    const any = this.tabs.all.length > 0;
    this.strip.render();
    this.conflict.render(current);
    this.question.render(this.tabs.closing);
    this.surface.renderFrontMatterButton();
    this.empty.hidden = any;
    this.surface.element.hidden = !any;
    this.surface.renderToolbar(current?.path ?? null);
  }

  private renderRestore(): void {
    this.restoreBar.render(this.offered, this.interrupted);
  }
}
