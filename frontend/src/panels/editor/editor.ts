// The editor: open documents as tabs over one CodeMirror view. Saving carries the
// modification time the tab read, so a file changed on disk meanwhile is not overwritten;
// the tab then shows the conflict and lets the user choose.
import type { EditorView } from "@codemirror/view";
import { notifyDocumentSaved, readDocumentFile, saveDocumentFile } from "../../core/api/documents";
import { getFileInfo } from "../../core/api/workspace";
import { ignoreShown } from "../../core/command";
import { clear, element } from "../../core/dom";
import { show } from "../../core/messages";
import { onTheme } from "../../core/theme";
import { rfc3339ToMs } from "../../core/time";
import type { Hub, Panel } from "../../core/workbench";
// CodeMirror is loaded with the first document, so the window paints without waiting for it.
type CodeMirror = typeof import("./codemirror");
let codeMirror: Promise<CodeMirror> | null = null;
const loadCodeMirror = () => (codeMirror ??= import("./codemirror"));
import { baseName, type DocumentTab } from "./tabs";
import { currentTheme } from "../../core/theme";

const OUTLINE_DELAY_MS = 250;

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

class Editor {
  private readonly tabs: DocumentTab[] = [];
  private current: DocumentTab | null = null;
  private readonly tabBar = element("div", { className: "tabs", id: "editor-tabs" });
  private readonly banner = element("div", { className: "editor-banner", id: "editor-banner", hidden: true });
  private readonly surface = element("div", { className: "editor-surface", id: "editor-surface" });
  private readonly empty = element("p", {
    className: "empty editor-empty",
    textContent: "Open a document from the workspace.",
  });
  private view: EditorView | null = null;
  private cm: CodeMirror | null = null;
  private outlineTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    host: HTMLElement,
    private readonly hub: Hub,
  ) {
    this.tabBar.setAttribute("role", "tablist");
    this.tabBar.setAttribute("aria-label", "Open documents");
    host.append(this.tabBar, this.banner, this.surface, this.empty);
    hub.onOpen(({ path }) => void this.open(path).catch(ignoreShown));
    hub.onReveal((line) => this.reveal(line));
    onTheme((theme) => {
      const cm = this.cm;
      if (cm) this.view?.dispatch({ effects: cm.themeCompartment.reconfigure(cm.themeExtension(theme)) });
    });
    this.render();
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
    const tab = {
      path,
      name: baseName(path),
      modifiedMs: mtime,
      dirty: false,
      conflict: false,
      saving: false,
    } as DocumentTab;
    tab.state = this.stateFor(tab, text);
    tab.saved = tab.state.doc;
    this.tabs.push(tab);
    this.activate(tab);
  }

  private stateFor(tab: DocumentTab, text: string) {
    return this.cm!.documentState(text, {
      save: () => void this.save(tab).catch(ignoreShown),
      changed: (update) => {
        const dirty = !update.state.doc.eq(tab.saved);
        if (dirty !== tab.dirty) {
          tab.dirty = dirty;
          this.renderTabs();
        }
        this.announceSoon();
      },
    });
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
    this.render();
    this.view.focus();
    this.announce();
  }

  private close(tab: DocumentTab): void {
    const at = this.tabs.indexOf(tab);
    if (at < 0) return;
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
    const state = this.current === tab && this.view ? this.view.state : tab.state;
    const doc = state.doc;
    tab.saving = true;
    this.renderTabs();
    try {
      await saveDocumentFile(tab.path, doc.toString(), overwrite ? null : tab.modifiedMs);
    } catch (e) {
      if (!overwrite && e instanceof Error && /changed on disk/i.test(e.message)) tab.conflict = true;
      throw e;
    } finally {
      tab.saving = false;
      this.render();
    }
    tab.saved = doc;
    tab.conflict = false;
    tab.dirty = !(this.current === tab && this.view ? this.view.state.doc : tab.state.doc).eq(doc);
    this.render();
    tab.modifiedMs = await modifiedMs(tab.path).catch(() => null);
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
    if (this.current === tab) {
      this.current = null;
      this.activate(tab);
    } else {
      this.render();
    }
  }

  private reveal(line: number): void {
    if (!this.view) return;
    const doc = this.view.state.doc;
    const at = doc.line(Math.max(1, Math.min(line, doc.lines))).from;
    this.view.dispatch({ selection: { anchor: at }, effects: this.cm!.EditorView.scrollIntoView(at, { y: "start" }) });
    this.view.focus();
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
    this.empty.hidden = this.tabs.length > 0;
    this.surface.hidden = this.tabs.length === 0;
  }

  private renderTabs(): void {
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
      label.addEventListener("click", () => this.activate(tab));
      const mark = element("span", {
        className: "tab-mark",
        textContent: tab.saving ? "…" : tab.dirty ? "●" : "",
        title: tab.dirty ? "Unsaved changes" : "",
      });
      if (tab.dirty) mark.setAttribute("aria-label", "unsaved changes");
      const close = element("button", { type: "button", className: "tab-close", textContent: "×" });
      close.setAttribute("aria-label", `Close ${tab.name}`);
      close.addEventListener("click", () => {
        if (tab.dirty && close.dataset.confirm !== "true") {
          close.dataset.confirm = "true";
          close.textContent = "Discard?";
          show("warning", `${tab.name} has unsaved changes. Press Discard? to close it without saving.`);
          return;
        }
        this.close(tab);
      });
      this.tabBar.append(
        element(
          "div",
          {
            className: "tab",
            dataset: { path: tab.path, dirty: String(tab.dirty), selected: String(selected) },
          },
          [label, mark, close],
        ),
      );
    }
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
    this.banner.append(
      element("span", { textContent: `${tab.name} changed on disk since it was opened. Your text is not saved.` }),
      load,
      keep,
    );
  }
}
