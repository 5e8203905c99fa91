// The editor: open documents as tabs over one CodeMirror view. Saving carries the
// modification time the tab read, so a file changed on disk meanwhile is not overwritten;
// the tab then shows the conflict and lets the user choose. Unsaved text is kept in the
// core's draft snapshots while typing and offered back at the next start.
import type { EditorState } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import { isChangedOnDisk, notifyDocumentSaved, readDocumentFile, saveDocumentFile } from "../../core/api/documents";
import { deleteDraft, listDrafts, sessionBegin, sessionWasInterrupted } from "../../core/api/drafts";
import { getFileInfo } from "../../core/api/workspace";
import { ignoreShown } from "../../core/command";
import { clear, element } from "../../core/dom";
import { on } from "../../core/events";
import { onTheme } from "../../core/theme";
import { rfc3339ToMs } from "../../core/time";
import type { Hub, Panel } from "../../core/workbench";
import { DraftKeeper, fileDrafts, type DraftSource, type FileDraft } from "./drafts";
import { applyEditorSettings } from "./settings";
import { baseName, neighbour, type DocumentTab } from "./tabs";
import { currentTheme } from "../../core/theme";
import "./editor.css";
// CodeMirror is loaded with the first document, so the window paints without waiting for it.
type CodeMirror = typeof import("./codemirror");
let codeMirror: Promise<CodeMirror> | null = null;
const loadCodeMirror = () => (codeMirror ??= import("./codemirror"));

const OUTLINE_DELAY_MS = 250;
const MAX_LISTED_DRAFTS = 12;

async function modifiedMs(path: string): Promise<number | null> {
  const info = await getFileInfo(path);
  return rfc3339ToMs(info.modifiedAt);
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

function button(text: string, id?: string): HTMLButtonElement {
  const b = element("button", { type: "button", textContent: text });
  if (id) b.id = id;
  return b;
}

class Editor {
  private readonly tabs: DocumentTab[] = [];
  private current: DocumentTab | null = null;
  private readonly toolbar = element("div", { className: "editor-toolbar", id: "editor-toolbar", hidden: true });
  private readonly pathLabel = element("span", { className: "editor-path", id: "editor-path" });
  private readonly frontMatterButton = button("Show front matter", "editor-frontmatter");
  private readonly restoreBar = element("div", { className: "editor-restore", id: "editor-restore", hidden: true });
  private readonly tabBar = element("div", { className: "tabs", id: "editor-tabs" });
  private readonly closing = element("div", { className: "editor-closing", id: "editor-closing", hidden: true });
  private readonly banner = element("div", { className: "editor-banner", id: "editor-banner", hidden: true });
  private readonly surface = element("div", { className: "editor-surface", id: "editor-surface" });
  private readonly empty = element("p", {
    className: "empty editor-empty",
    textContent: "Open a document from the workspace.",
  });
  private view: EditorView | null = null;
  private cm: CodeMirror | null = null;
  private outlineTimer: ReturnType<typeof setTimeout> | undefined;
  private readonly drafts = new DraftKeeper();
  // Drafts of an earlier session waiting for the user's choice.
  private offered: FileDraft[] = [];
  private interrupted = false;
  private closingTab: DocumentTab | null = null;

  constructor(
    private readonly host: HTMLElement,
    private readonly hub: Hub,
  ) {
    this.tabBar.setAttribute("role", "tablist");
    this.tabBar.setAttribute("aria-label", "Open documents");
    this.surface.setAttribute("role", "tabpanel");
    this.surface.setAttribute("aria-label", "Document");
    this.restoreBar.setAttribute("role", "region");
    this.restoreBar.setAttribute("aria-label", "Unsaved changes of the last session");
    this.closing.setAttribute("role", "alertdialog");
    this.closing.setAttribute("aria-label", "Close a document with unsaved changes");
    this.closing.addEventListener("keydown", (e) => {
      if (e.key !== "Escape" || !this.closingTab) return;
      this.closingTab = null;
      this.renderClosing();
      this.view?.focus();
      e.preventDefault();
    });
    this.frontMatterButton.setAttribute("aria-pressed", "false");
    this.frontMatterButton.title = "Show or fold the front matter (Ctrl+Shift+[ and Ctrl+Shift+] fold)";
    this.frontMatterButton.addEventListener("click", () => this.toggleFrontMatter());
    this.toolbar.append(this.pathLabel, this.frontMatterButton);
    host.append(this.restoreBar, this.tabBar, this.toolbar, this.closing, this.banner, this.surface, this.empty);

    hub.onOpen(({ path, line }) =>
      void this.open(path)
        .then(() => {
          if (line !== undefined && this.current?.path === path) this.reveal(line);
        })
        .catch(ignoreShown),
    );
    hub.onReveal((line) => this.reveal(line));
    hub.onEditorSettings((settings) => applyEditorSettings(host, settings));
    hub.onRenamed((from, to) => this.renamed(from, to));
    onTheme((theme) => {
      const cm = this.cm;
      if (cm) this.view?.dispatch({ effects: cm.themeCompartment.reconfigure(cm.themeExtension(theme)) });
    });
    document.addEventListener("keydown", (e) => this.onKey(e), true);
    // The application menu's shortcuts come as menu commands when the window takes the key.
    on<{ id?: unknown }>("menu:command", (payload) => {
      if (payload?.id === "file.save" && this.current) void this.save(this.current).catch(ignoreShown);
      if (payload?.id === "tab.close" && this.current) this.askClose(this.current);
    });
    this.render();
    void this.offerDrafts().catch(ignoreShown);
  }

  private visible(): boolean {
    return this.host.offsetParent !== null;
  }

  private onKey(e: KeyboardEvent): void {
    if (!e.ctrlKey || e.altKey || e.metaKey || e.defaultPrevented || !this.visible()) return;
    const key = e.key.toLowerCase();
    let done = true;
    if (key === "s" && !e.shiftKey && this.current) void this.save(this.current).catch(ignoreShown);
    else if (key === "w" && !e.shiftKey && this.current) this.askClose(this.current);
    else if ((e.key === "Tab" && !e.shiftKey) || (e.key === "PageDown" && !e.shiftKey)) this.step(1);
    else if ((e.key === "Tab" && e.shiftKey) || (e.key === "PageUp" && !e.shiftKey)) this.step(-1);
    else done = false;
    if (done) {
      e.preventDefault();
      e.stopPropagation();
    }
  }

  private step(by: number): void {
    const next = neighbour(this.tabs, this.current, by);
    if (next && next !== this.current) this.activate(next);
  }

  private source(tab: DocumentTab): DraftSource {
    return {
      path: tab.path,
      modifiedMs: tab.modifiedMs,
      text: () => this.stateOf(tab).sliceDoc(),
      frontMatter: () => {
        const state = this.stateOf(tab);
        const fm = this.cm?.frontMatter(state);
        return fm ? state.sliceDoc(0, fm.to) : "";
      },
    };
  }

  private stateOf(tab: DocumentTab): EditorState {
    return this.current === tab && this.view ? this.view.state : tab.state;
  }

  async open(path: string): Promise<void> {
    const existing = this.tabs.find((t) => t.path === path);
    if (existing) return this.activate(existing);
    // The time is read before the text: if the file changes in between, the save is
    // refused rather than the newer file overwritten.
    const mtime = await modifiedMs(path);
    const text = await readDocumentFile(path);
    this.cm ??= await loadCodeMirror();
    const again = this.tabs.find((t) => t.path === path);
    if (again) return this.activate(again);
    const tab = this.addTab(path, text, mtime);
    this.activate(tab);
  }

  private addTab(path: string, text: string, mtime: number | null): DocumentTab {
    const tab = {
      path,
      name: baseName(path),
      modifiedMs: mtime,
      dirty: false,
      conflict: false,
      saving: false,
      restored: false,
    } as DocumentTab;
    tab.state = this.stateFor(tab, text);
    tab.saved = tab.state.doc;
    this.tabs.push(tab);
    return tab;
  }

  // A fresh state for the tab, its front matter folded.
  private stateFor(tab: DocumentTab, text: string): EditorState {
    const cm = this.cm!;
    return cm.foldFrontMatterOf(
      cm.documentState(text, {
        changed: (update) => {
          if (this.current === tab) this.renderFrontMatterButton();
          if (!update.docChanged) return;
          const dirty = !update.state.doc.eq(tab.saved);
          if (dirty !== tab.dirty) {
            tab.dirty = dirty;
            this.renderTabs();
          }
          if (dirty) this.drafts.changed(tab, this.source(tab));
          else void this.drafts.settled(tab, this.source(tab), false);
          this.announceSoon();
        },
      }),
    );
  }

  private activate(tab: DocumentTab): void {
    if (this.current && this.view) this.current.state = this.view.state;
    this.current = tab;
    const cm = this.cm!;
    if (!this.view) {
      this.view = new cm.EditorView({ state: tab.state, parent: this.surface });
    } else {
      this.view.setState(tab.state);
    }
    this.view.dispatch({ effects: cm.themeCompartment.reconfigure(cm.themeExtension(currentTheme())) });
    if (this.closingTab && this.closingTab !== tab) this.closingTab = null;
    this.render();
    this.view.focus();
    this.announce();
  }

  // Closes the tab, asking first when it holds unsaved text.
  private askClose(tab: DocumentTab): void {
    if (!this.stateOf(tab).doc.eq(tab.saved)) {
      if (this.current !== tab) this.activate(tab);
      this.closingTab = tab;
      this.renderClosing();
      this.closing.querySelector<HTMLButtonElement>("#editor-close-save")?.focus();
      return;
    }
    this.close(tab);
  }

  private close(tab: DocumentTab): void {
    const at = this.tabs.indexOf(tab);
    if (at < 0) return;
    const dirty = !this.stateOf(tab).doc.eq(tab.saved);
    if (dirty) void this.drafts.closed(tab);
    else void this.drafts.settled(tab, this.source(tab), false).then(() => this.drafts.closed(tab));
    if (this.closingTab === tab) this.closingTab = null;
    this.tabs.splice(at, 1);
    if (this.current === tab) {
      this.current = null;
      const next = this.tabs[Math.min(at, this.tabs.length - 1)];
      if (next) return this.activate(next);
      this.view?.destroy();
      this.view = null;
      this.announce();
    }
    this.render();
  }

  // Saves the tab's text; `overwrite` drops the comparison with the disk (the user chose to).
  async save(tab: DocumentTab, overwrite = false): Promise<void> {
    if (tab.saving) return;
    const state = this.stateOf(tab);
    const doc = state.doc;
    tab.saving = true;
    this.renderTabs();
    let written;
    try {
      written = await saveDocumentFile(tab.path, state.sliceDoc(), overwrite ? null : tab.modifiedMs);
    } catch (e) {
      if (!overwrite && isChangedOnDisk(e)) tab.conflict = true;
      throw e;
    } finally {
      tab.saving = false;
      this.render();
    }
    // The core's time of its own write: reading it again could take another program's
    // newer file for ours.
    tab.modifiedMs = written.modifiedMs;
    tab.saved = doc;
    tab.conflict = false;
    tab.restored = false;
    tab.dirty = !this.stateOf(tab).doc.eq(doc);
    void this.drafts.settled(tab, this.source(tab), tab.dirty);
    this.render();
    await notifyDocumentSaved(tab.path);
  }

  // Throws the tab's text away and shows the file as it is on disk now.
  private async reload(tab: DocumentTab): Promise<void> {
    const mtime = await modifiedMs(tab.path);
    const text = await readDocumentFile(tab.path);
    tab.state = this.stateFor(tab, text);
    tab.saved = tab.state.doc;
    tab.modifiedMs = mtime;
    tab.dirty = false;
    tab.conflict = false;
    tab.restored = false;
    void this.drafts.settled(tab, this.source(tab), false);
    if (this.current === tab) {
      this.current = null;
      this.activate(tab);
    } else {
      this.render();
    }
  }

  private reveal(line: number): void {
    const view = this.view;
    const cm = this.cm;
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

  private toggleFrontMatter(): void {
    const view = this.view;
    const cm = this.cm;
    if (!view || !cm) return;
    cm.setFrontMatterFolded(view, !cm.frontMatterFolded(view.state));
    this.renderFrontMatterButton();
  }

  // A renamed or moved file (or a file below a moved folder) keeps its tab and its draft.
  private renamed(from: string, to: string): void {
    if (!from || !to || from === to) return;
    let changed = false;
    for (const tab of this.tabs) {
      if (tab.path !== from && !tab.path.startsWith(`${from}/`)) continue;
      tab.path = to + tab.path.slice(from.length);
      tab.name = baseName(tab.path);
      this.drafts.moved(tab, this.source(tab));
      changed = true;
    }
    if (!changed) return;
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
    this.cm ??= await loadCodeMirror();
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
    const open = this.tabs.find((t) => t.path === draft.path);
    if (open) {
      // Replaced as an edit, so undo gives the text back.
      const state = this.stateOf(open);
      const change = { changes: { from: 0, to: state.doc.length, insert: content } };
      if (this.current === open && this.view) this.view.dispatch(change);
      else open.state = open.state.update(change).state;
      open.restored = true;
      open.dirty = !open.state.doc.eq(open.saved) || !this.stateOf(open).doc.eq(open.saved);
      // From here the tab keeps its own draft.
      if (open.dirty) void this.drafts.write(open, this.source(open));
      await deleteDraft(draft.snapshot.virtualPath);
      return open;
    }
    const mtime = await modifiedMs(draft.path);
    const text = await readDocumentFile(draft.path);
    if (text === content) {
      // Saved after all: nothing to restore.
      await deleteDraft(draft.snapshot.virtualPath);
      return null;
    }
    const tab = this.addTab(draft.path, text, draft.baseMs ?? mtime);
    tab.state = this.stateFor(tab, content);
    tab.dirty = true;
    tab.restored = true;
    // The file changed on disk after the text was typed: the save asks the user.
    tab.conflict = draft.baseMs !== null && mtime !== draft.baseMs;
    this.drafts.adopt(tab, draft.snapshot.virtualPath);
    return tab;
  }

  private async discardDrafts(): Promise<void> {
    const drafts = this.offered;
    this.offered = [];
    this.renderRestore();
    for (const d of drafts) await deleteDraft(d.snapshot.virtualPath).catch(ignoreShown);
  }

  private announceSoon(): void {
    clearTimeout(this.outlineTimer);
    this.outlineTimer = setTimeout(() => this.announce(), OUTLINE_DELAY_MS);
  }

  private announce(): void {
    clearTimeout(this.outlineTimer);
    const tab = this.current;
    this.hub.activeDocument(tab && this.view ? { path: tab.path, text: this.view.state.doc.toString() } : null);
  }

  private render(): void {
    this.renderTabs();
    this.renderBanner();
    this.renderClosing();
    this.renderFrontMatterButton();
    this.empty.hidden = this.tabs.length > 0;
    this.surface.hidden = this.tabs.length === 0;
    this.toolbar.hidden = !this.current;
    this.pathLabel.textContent = this.current?.path ?? "";
  }

  private renderFrontMatterButton(): void {
    const cm = this.cm;
    const state = this.view?.state;
    const has = !!(cm && state && cm.frontMatter(state));
    this.frontMatterButton.hidden = !has;
    if (!has) return;
    const shown = !cm!.frontMatterFolded(state!);
    this.frontMatterButton.textContent = shown ? "Fold front matter" : "Show front matter";
    this.frontMatterButton.setAttribute("aria-pressed", String(shown));
    this.frontMatterButton.dataset.shown = String(shown);
  }

  private renderTabs(): void {
    const hadFocus = this.tabBar.contains(document.activeElement);
    clear(this.tabBar);
    for (const tab of this.tabs) {
      const selected = tab === this.current;
      const label = element("button", {
        type: "button",
        className: "tab-label",
        textContent: tab.name,
        title: tab.path,
      });
      label.setAttribute("role", "tab");
      label.setAttribute("aria-selected", String(selected));
      label.setAttribute("aria-controls", this.surface.id);
      label.tabIndex = selected ? 0 : -1;
      const states = [tab.dirty && "unsaved changes", tab.conflict && "changed on disk", tab.saving && "saving"];
      label.setAttribute("aria-label", [tab.name, ...states.filter(Boolean)].join(", "));
      label.addEventListener("click", () => this.activate(tab));
      label.addEventListener("keydown", (e) => this.onTabKey(e, tab));
      const mark = element("span", {
        className: "tab-mark",
        textContent: tab.saving ? "…" : tab.dirty ? "●" : "",
        title: tab.dirty ? "Unsaved changes" : "",
      });
      mark.setAttribute("aria-hidden", "true");
      const close = element("button", { type: "button", className: "tab-close", textContent: "×" });
      close.setAttribute("aria-label", `Close ${tab.name}`);
      close.title = `Close ${tab.name} (Ctrl+W)`;
      close.tabIndex = -1;
      close.addEventListener("click", () => this.askClose(tab));
      this.tabBar.append(
        element(
          "div",
          {
            className: "tab",
            dataset: {
              path: tab.path,
              dirty: String(tab.dirty),
              selected: String(selected),
              restored: String(tab.restored),
            },
          },
          [label, mark, close],
        ),
      );
      if (selected && hadFocus) label.focus();
    }
  }

  // Arrow keys move along the tabs, Delete closes one.
  private onTabKey(e: KeyboardEvent, tab: DocumentTab): void {
    let target: DocumentTab | null = null;
    if (e.key === "ArrowRight") target = neighbour(this.tabs, tab, 1);
    else if (e.key === "ArrowLeft") target = neighbour(this.tabs, tab, -1);
    else if (e.key === "Home") target = this.tabs[0] ?? null;
    else if (e.key === "End") target = this.tabs[this.tabs.length - 1] ?? null;
    else if (e.key === "Delete") {
      this.askClose(tab);
      e.preventDefault();
      return;
    } else return;
    e.preventDefault();
    if (!target) return;
    this.activate(target);
    this.tabBar.querySelector<HTMLElement>(".tab[data-selected='true'] .tab-label")?.focus();
  }

  private renderClosing(): void {
    const tab = this.closingTab;
    clear(this.closing);
    this.closing.hidden = !tab;
    if (!tab) return;
    const save = button("Save and close", "editor-close-save");
    const discard = button("Close without saving", "editor-close-discard");
    const cancel = button("Cancel", "editor-close-cancel");
    const done = () => {
      this.closingTab = null;
      this.renderClosing();
    };
    save.addEventListener("click", () => {
      done();
      void this.save(tab).then(() => !tab.dirty && this.close(tab), ignoreShown);
    });
    discard.addEventListener("click", () => {
      done();
      this.close(tab);
    });
    cancel.addEventListener("click", () => {
      done();
      this.view?.focus();
    });
    this.closing.append(
      element("span", { textContent: `${tab.name} has unsaved changes. Close it anyway?` }),
      save,
      discard,
      cancel,
    );
  }

  private renderRestore(): void {
    clear(this.restoreBar);
    this.restoreBar.hidden = this.offered.length === 0;
    if (this.offered.length === 0) return;
    const n = this.offered.length;
    const what = n === 1 ? "one document" : `${n} documents`;
    const text = this.interrupted
      ? `The last session ended before changes to ${what} were saved.`
      : `Changes to ${what} were kept but not saved.`;
    const keep = button("Restore the changes", "editor-restore-keep");
    const drop = button("Discard them", "editor-restore-discard");
    keep.addEventListener("click", () => void this.restoreDrafts().catch(ignoreShown));
    drop.addEventListener("click", () => void this.discardDrafts().catch(ignoreShown));
    // A long list is cut: the buttons act on all of them.
    const shown = this.offered.slice(0, MAX_LISTED_DRAFTS);
    const list = element("ul", {}, [
      ...shown.map((d) => element("li", { textContent: d.path, dataset: { path: d.path } })),
      n > shown.length && element("li", { textContent: `and ${n - shown.length} more` }),
    ]);
    this.restoreBar.append(element("span", { textContent: text }), keep, drop, list);
  }

  private renderBanner(): void {
    const tab = this.current;
    clear(this.banner);
    this.banner.hidden = !tab?.conflict;
    if (!tab?.conflict) return;
    const load = element("button", { type: "button", textContent: "Load the version on disk" });
    const keep = element("button", { type: "button", textContent: "Overwrite it with mine" });
    load.addEventListener("click", () => void this.reload(tab).catch(ignoreShown));
    keep.addEventListener("click", () => void this.save(tab, true).catch(ignoreShown));
    this.banner.setAttribute("role", "alert");
    const why = tab.restored
      ? `${tab.name} changed on disk after these unsaved changes were typed. Your text is not saved.`
      : `${tab.name} changed on disk since it was opened. Your text is not saved.`;
    this.banner.append(element("span", { textContent: why }), load, keep);
  }
}
