// The Files view of the sidebar: the workspace roots and the tree of their files, the
// actions on them, the files the desktop asks to open, and the banner of a settings file
// that could not be read.
import {
  addWorkspaceRoot,
  createFolder,
  dismissConfigRecovery,
  drainPendingOpenFiles,
  fileExists,
  getConfigRecoveryState,
  listWorkspaceRoots,
  moveFile,
  moveFolder,
  moveToTrash,
  pathsAreDirectories,
  pickWorkspaceRoot,
  removeWorkspaceRoot,
  renameFile,
  reorderWorkspaceRoots,
  restoreConfigBackup,
  revealInFileManager,
  scanDirectoriesForRoot,
  scanFilesForRoot,
  toggleRootIndexing,
  writeNewFile,
  type ConfigRecoveryInfo,
  type FileChange,
  type WorkspaceRoot,
} from "../../core/api/workspace";
import { isImportable, listSourcePairs } from "../../core/api/convert";
import { ignoreShown } from "../../core/command";
import { element } from "../../core/dom";
import { errorText } from "../../core/errors";
import { on } from "../../core/events";
import { show, showError } from "../../core/messages";
import type { Hub } from "../../core/hub";
import type { Panel } from "../../core/workbench";
import { chooseDialog, confirmDialog, promptDialog } from "./dialogs";
import { openMenu, type MenuItem } from "./menu";
import { buildRoot, failedRoot, foldersOf, type TreeNode } from "./model";
import { baseName, documentFileName, isInside, join, nameProblem, parentOf, relativeTo } from "./paths";
import { FileTree } from "./tree";
import { documentsToRegister, indexingQuestion } from "./indexing-question";
import type { FileMenuTavvels } from "../tavvels/placements/file-menu";
import "./workspace.css";

// Changes on disk arrive in bursts; one rescan after the burst is enough.
const RESCAN_DELAY_MS = 300;

class WorkspaceView {
  private readonly tree: FileTree;
  private readonly live: HTMLElement;
  private readonly banner: HTMLElement;
  private roots: WorkspaceRoot[] = [];
  private shownRoots = new Map<string, TreeNode>();
  private generation = 0;
  // The newest load: one it overtook waits for it, so whoever awaited the older one (to focus
  // what it made or moved) finds the tree drawn from a listing at least as new as its own.
  private newest: Promise<void> = Promise.resolve();
  private rescanTimer: ReturnType<typeof setTimeout> | undefined;
  private dirtyRoots = new Set<string>();
  // The tavvels of the file menu, loaded after the tree.
  private tavvels: FileMenuTavvels | null = null;

  constructor(
    private readonly host: HTMLElement,
    private readonly hub: Hub,
  ) {
    this.tree = new FileTree({
      open: (node, stay) => this.hub.send("open", { path: node.path, keepFocus: stay }),
      menu: (node, x, y) => this.menu(node, x, y),
      rename: (node, name) => this.rename(node, name),
      trash: (node) => void this.trash(node),
      move: (node, folder) => void this.move(node, folder.path),
      reorder: (root, step) => void this.reorder(root, step),
      placeRoot: (root, before) => void this.placeRoot(root, before),
      toggleIndexing: (root) => void this.toggleIndexing(root),
    });
    this.tree.onError = (text) => this.say(text, "error");
    this.banner = element("div", { id: "workspace-banner", className: "ws-banner" });
    this.banner.setAttribute("role", "region");
    this.banner.setAttribute("aria-label", "Settings recovery");
    this.banner.hidden = true;
    this.live = element("p", { id: "workspace-live", className: "ws-sr-only" });
    this.live.setAttribute("aria-live", "polite");
    const add = element("button", { type: "button", textContent: "Add folder…", id: "add-root" });
    add.title = "Add a folder to the workspace (or drop one on the window)";
    const refresh = element("button", { type: "button", textContent: "Refresh", id: "refresh-roots", className: "secondary" });
    const importFile = element("button", { type: "button", textContent: "Import…", id: "import-file", className: "secondary" });
    importFile.title = "Import a Word, OpenDocument, RTF, HTML or PDF file as a Markdown document";
    add.addEventListener("click", () => void this.pick());
    refresh.addEventListener("click", () => this.reload());
    importFile.addEventListener("click", () => this.importFile());
    host.classList.add("ws-panel");
    host.append(
      this.banner,
      this.header([add, refresh, importFile]),
      this.tree.element,
      this.live,
    );
    this.listenForDrops();
    host.addEventListener("keydown", (e) => {
      if (e.key === "Escape") this.tree.cancelDrag();
    });
    on<FileChange[]>("fs:changes", (changes) => this.changed(changes));
    // The tree's highlight follows the tab the editor shows.
    hub.on("active-document", (doc) => {
      if (doc && !this.host.contains(document.activeElement)) this.tree.selectPath(doc.path);
    });
    hub.on("index-folder", (path) => {
      const root = this.shownRoots.get(path);
      if (root && !root.indexing) void this.toggleIndexing(root);
    });
    // The event carries the paths; what came before the page listened waits in the queue.
    on<string[]>("open-files-requested", (paths) => this.openAll(paths));
    on<string[]>("files-dropped", (paths) => void this.dropped(paths));
    // The settings are first read by the roots' listing: only then is a broken file known.
    void this.reload().then(() => this.checkRecovery());
    void this.openPending();
    void import("../tavvels/placements/file-menu").then((m) => (this.tavvels = m.fileMenuTavvels(hub)), ignoreShown);
  }

  focus(): void {
    this.tree.focus();
  }

  // The panel's title and buttons. Arrow keys stay in the panel: Left and Right go along
  // the buttons, Down into the tree; none is left for the window to move the focus with.
  private header(buttons: HTMLButtonElement[]): HTMLElement {
    const header = element("header", { className: "panel-header" }, [element("h2", { textContent: "Files" }), ...buttons]);
    header.addEventListener("keydown", (e) => {
      if (!["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown"].includes(e.key) || e.altKey || e.ctrlKey || e.metaKey) return;
      e.preventDefault();
      const at = buttons.indexOf(e.target as HTMLButtonElement);
      if (at < 0) return;
      if (e.key === "ArrowDown") this.tree.focus();
      else if (e.key === "ArrowLeft") buttons[Math.max(0, at - 1)]!.focus();
      else if (e.key === "ArrowRight") buttons[Math.min(buttons.length - 1, at + 1)]!.focus();
    });
    return header;
  }

  // Loads the roots and scans those named (all when none is), keeping the others' trees.
  private async load(only?: Set<string>): Promise<void> {
    const mine = ++this.generation;
    const roots = await listWorkspaceRoots();
    const scanned = await Promise.all(
      roots.map(async (root) => {
        const known = this.shownRoots.get(root.path);
        if (only && known && !only.has(root.path) && !known.error) return { ...known, indexing: root.indexing };
        try {
          const [listing, folders] = await Promise.all([
            scanFilesForRoot(root.path, { inline: true }),
            scanDirectoriesForRoot(root.path, { inline: true }),
          ]);
          if (listing.note) this.say(`${root.path}: ${listing.note}`);
          return buildRoot(root, listing.files, folders);
        } catch (e) {
          return failedRoot(root, errorText(e));
        }
      }),
    );
    if (mine !== this.generation) return this.newest;
    this.roots = roots;
    this.hub.send("workspace-roots", roots);
    this.shownRoots = new Map(scanned.map((r) => [r.path, r]));
    this.tree.render(scanned);
    if (roots.length === 0) this.tree.element.dataset.empty = "true";
    else delete this.tree.element.dataset.empty;
    this.tree.element.dataset.loaded = String(mine);
    void this.pairSources(scanned, mine);
  }

  // Which Markdown file was made from which source, for every folder that holds a source.
  private async pairSources(roots: TreeNode[], mine: number): Promise<void> {
    const folders = foldersOf(roots).filter((f) => f.children.some((c) => c.kind === "file" && isImportable(c.name)));
    const pairs = new Map<string, string>();
    for (const folder of folders) {
      try {
        for (const [source, markdown] of await listSourcePairs(folder.path, { inline: true })) pairs.set(join(folder.path, source), markdown);
      } catch (e) {
        // The tree stays usable without the pairs; the reason is said to a screen reader.
        this.say(`The imports of ${folder.name} could not be listed: ${errorText(e)}`);
      }
      if (mine !== this.generation) return;
    }
    this.tree.showPairs(pairs);
  }

  // The import screen, a chunk of its own loaded when first asked for.
  // It saves into a folder of the workspace: the selected one (a file's own folder), else the
  // first root.
  private importFile(source?: string): void {
    const folder = this.roots[0]?.path ?? null;
    const shown = this.roots.map((r) => this.shownRoots.get(r.path)).filter((r): r is TreeNode => r !== undefined && !r.error);
    const targets = foldersOf(shown).map((f) => ({ path: f.path, label: f.kind === "root" ? f.name : `${baseName(f.root)}/${relativeTo(f.root, f.path)}` }));
    const selected = this.tree.selectedPath();
    const node = selected === null ? undefined : this.tree.node(selected);
    const target = node ? (node.kind === "file" ? parentOf(node.path) : node.path) : folder;
    import("../import/import").then((m) => m.openImportScreen(this.hub, { source, folder, targets, target }), (e) => showError(errorText(e)));
  }

  private reload(only?: Set<string>): Promise<void> {
    const done = this.load(only);
    done.catch(ignoreShown);
    this.newest = done.catch(() => undefined);
    return this.newest;
  }

  // Words for a screen reader, and for errors a toast as well.
  private say(text: string, tone: "info" | "error" = "info"): void {
    this.live.textContent = text;
    if (tone === "error") showError(text);
  }

  private rootOf(path: string): string | undefined {
    let best: string | undefined;
    for (const r of this.roots) {
      if ((path === r.path || isInside(path, r.path)) && (!best || r.path.length > best.length)) best = r.path;
    }
    return best;
  }

  private changed(changes: FileChange[]): void {
    if (!Array.isArray(changes)) return;
    for (const change of changes) {
      if (typeof change?.path !== "string") continue;
      const roots = [this.rootOf(change.path), change.from ? this.rootOf(change.from) : undefined];
      for (const r of roots) if (r) this.dirtyRoots.add(r);
      // Moved outside the program (a file manager): the editor follows too.
      if (change.change_type === "moved" && typeof change.from === "string" && change.from !== change.path) {
        this.hub.send("renamed", { from: change.from, to: change.path });
      }
    }
    if (this.dirtyRoots.size === 0) return;
    clearTimeout(this.rescanTimer);
    this.rescanTimer = setTimeout(() => {
      const only = this.dirtyRoots;
      this.dirtyRoots = new Set();
      void this.reload(only);
    }, RESCAN_DELAY_MS);
  }

  private openAll(paths: unknown): void {
    if (!Array.isArray(paths)) return;
    for (const path of paths) if (typeof path === "string" && path.length > 0) this.hub.send("open", { path });
  }

  private async openPending(): Promise<void> {
    try {
      this.openAll(await drainPendingOpenFiles());
    } catch (e) {
      ignoreShown(e);
    }
  }

  // ---- Roots

  private warn(warning: string | null | undefined): void {
    if (warning) show("warning", warning);
  }

  private async pick(): Promise<void> {
    try {
      const picked = await pickWorkspaceRoot();
      if (!picked) return;
      this.warn(picked.warning);
      await this.reload();
      this.say(`Added ${picked.path} to the workspace.`);
      this.tree.focusPath(picked.path);
    } catch (e) {
      ignoreShown(e);
    }
  }

  // The page cannot read where a dropped item lies; the shell says so after the drop.
  private listenForDrops(): void {
    const outside = (e: DragEvent) => e.dataTransfer?.types.includes("Files") === true;
    this.host.addEventListener("dragover", (e) => {
      if (!outside(e)) return;
      e.preventDefault();
      this.host.dataset.dropping = "true";
    });
    this.host.addEventListener("dragleave", (e) => {
      if (!this.host.contains(e.relatedTarget as Node | null)) delete this.host.dataset.dropping;
    });
    this.host.addEventListener("drop", (e) => {
      if (!outside(e)) return;
      e.preventDefault();
      delete this.host.dataset.dropping;
    });
  }

  // Folders dropped on the window become roots; what is not a folder is left to the editor.
  private async dropped(paths: string[]): Promise<void> {
    if (!Array.isArray(paths) || paths.length === 0) return;
    const texts = paths.filter((p): p is string => typeof p === "string");
    try {
      const folders = await pathsAreDirectories(texts);
      let added = 0;
      for (const [i, path] of texts.entries()) {
        if (!folders[i] || this.roots.some((r) => r.path === path)) continue;
        try {
          this.warn((await addWorkspaceRoot(path)).warning);
          added += 1;
        } catch (e) {
          ignoreShown(e);
        }
      }
      if (added === 0) return;
      await this.reload();
      this.say(`Added ${added} folder(s) to the workspace.`);
    } catch (e) {
      ignoreShown(e);
    }
  }

  private async toggleIndexing(root: TreeNode): Promise<void> {
    try {
      if (!root.indexing) {
        const listing = await scanFilesForRoot(root.path);
        const question = indexingQuestion(root.name, documentsToRegister(listing.files), listing.note !== null);
        if (!(await confirmDialog("Index this folder?", question, "Index"))) return;
      }
      const on = await toggleRootIndexing(root.path);
      this.say(on ? `The documents of ${root.name} are being indexed.` : `${root.name} is no longer indexed.`);
      await this.reload(new Set());
    } catch (e) {
      ignoreShown(e);
    }
  }

  private async reorder(root: TreeNode, step: number): Promise<void> {
    const paths = this.roots.map((r) => r.path);
    const at = paths.indexOf(root.path);
    const to = at + step;
    if (at < 0 || to < 0 || to >= paths.length) return;
    paths.splice(at, 1);
    paths.splice(to, 0, root.path);
    await this.storeOrder(paths, root);
  }

  private async placeRoot(root: TreeNode, before: TreeNode): Promise<void> {
    const paths = this.roots.map((r) => r.path).filter((p) => p !== root.path);
    const at = paths.indexOf(before.path);
    if (at < 0) return;
    // Dropped on a root further down, it goes after it; further up, before it.
    const from = this.roots.findIndex((r) => r.path === root.path);
    paths.splice(from <= at ? at + 1 : at, 0, root.path);
    await this.storeOrder(paths, root);
  }

  private async storeOrder(paths: string[], moved: TreeNode): Promise<void> {
    try {
      await reorderWorkspaceRoots(paths);
      await this.reload(new Set());
      this.say(`${moved.name} is now folder ${paths.indexOf(moved.path) + 1} of ${paths.length}.`);
      this.tree.focusPath(moved.path);
    } catch (e) {
      ignoreShown(e);
    }
  }

  private async removeRoot(root: TreeNode): Promise<void> {
    const sure = await confirmDialog(
      "Remove folder from the workspace",
      `Remove “${root.name}” (${root.path}) from the workspace? Its files stay on disk; its documents leave the index.`,
      "Remove",
    );
    if (!sure) return;
    try {
      await removeWorkspaceRoot(root.path);
      await this.reload();
      this.say(`Removed ${root.name} from the workspace.`);
    } catch (e) {
      ignoreShown(e);
    }
  }

  // ---- Files and folders

  private async rename(node: TreeNode, name: string): Promise<void> {
    const to = join(parentOf(node.path), name);
    try {
      if (node.kind === "folder") await moveFolder(node.path, to);
      else await renameFile(node.path, to);
      this.hub.send("renamed", { from: node.path, to });
      await this.reload(new Set([node.root]));
      this.say(`Renamed ${node.name} to ${name}.`);
      this.tree.focusPath(to);
    } catch (e) {
      ignoreShown(e);
    }
  }

  private async move(node: TreeNode, folder: string): Promise<void> {
    const to = join(folder, node.name);
    try {
      if (node.kind === "folder") await moveFolder(node.path, to);
      else await moveFile(node.path, to);
      this.hub.send("renamed", { from: node.path, to });
      const target = this.rootOf(folder);
      await this.reload(new Set([node.root, ...(target ? [target] : [])]));
      this.say(`Moved ${node.name} to ${folder}.`);
      this.tree.focusPath(to);
    } catch (e) {
      ignoreShown(e);
    }
  }

  private async moveTo(node: TreeNode): Promise<void> {
    const choices = foldersOf([...this.shownRoots.values()])
      .filter((f) => f.path !== parentOf(node.path) && f.path !== node.path && !isInside(f.path, node.path))
      .map((f) => {
        const relative = relativeTo(f.root, f.path);
        return { value: f.path, label: relative ? `${baseName(f.root)}/${relative}` : baseName(f.root) };
      });
    if (choices.length === 0) {
      this.say("There is no other folder to move this to.", "error");
      return;
    }
    const folder = await chooseDialog(`Move “${node.name}”`, "Move to the folder", choices, "Move");
    if (folder) await this.move(node, folder);
  }

  private async trash(node: TreeNode): Promise<void> {
    if (node.kind === "root") return this.removeRoot(node);
    const sure = await confirmDialog(
      "Move to the trash",
      node.kind === "folder"
        ? `Move the folder “${node.name}” and everything in it to the trash?`
        : `Move “${node.name}” to the trash?`,
      "Move to trash",
    );
    if (!sure) return;
    try {
      await moveToTrash(node.path);
      await this.reload(new Set([node.root]));
      this.say(`Moved ${node.name} to the trash.`);
    } catch (e) {
      ignoreShown(e);
    }
  }

  private async newDocument(folder: TreeNode): Promise<void> {
    const typed = await promptDialog("New document", "File name", "Untitled.md", "Create", nameProblem);
    if (typed === null) return;
    const name = documentFileName(typed);
    const why = nameProblem(name);
    if (why) return this.say(why, "error");
    const path = join(folder.path, name);
    try {
      // Asked first for a plain sentence; the create itself never replaces a file that
      // appears at the name meanwhile.
      if (await fileExists(path)) return this.say(`A file named ${name} already exists in ${folder.name}.`, "error");
      const title = name.replace(/\.[^.]+$/, "");
      await writeNewFile(path, `# ${title}\n`);
      await this.reload(new Set([folder.root]));
      this.tree.focusPath(path);
      this.hub.send("open", { path, line: 1 });
      this.say(`Created ${name}.`);
    } catch (e) {
      ignoreShown(e);
    }
  }

  private async newFolder(folder: TreeNode): Promise<void> {
    const name = await promptDialog("New folder", "Folder name", "New folder", "Create", nameProblem);
    if (name === null) return;
    const relative = [relativeTo(folder.root, folder.path), name].filter((p) => p.length > 0).join("/");
    try {
      await createFolder(folder.root, relative);
      await this.reload(new Set([folder.root]));
      this.tree.focusPath(join(folder.root, relative));
      this.say(`Created the folder ${name}.`);
    } catch (e) {
      ignoreShown(e);
    }
  }

  private reveal(node: TreeNode): void {
    void revealInFileManager(node.path).catch(ignoreShown);
  }

  private menu(node: TreeNode, x: number, y: number): void {
    const items: MenuItem[] = [];
    const returnFocus = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (node.kind === "file") items.push({ id: "open", label: "Open", shortcut: "Enter", run: () => this.hub.send("open", { path: node.path }) });
    if (node.kind === "file" && isImportable(node.name)) {
      const imported = this.tree.pairOf(node.path);
      if (imported) items.push({ id: "open-imported", label: `Open ${baseName(imported)}`, run: () => this.hub.send("open", { path: imported }) });
      items.push({ id: "import", label: "Import as Markdown…", run: () => this.importFile(node.path) });
    }
    if (node.kind !== "file") {
      items.push({ id: "new-document", label: "New document…", run: () => void this.newDocument(node) });
      items.push({ id: "new-folder", label: "New folder…", run: () => void this.newFolder(node) });
    }
    if (node.kind === "root") {
      items.push({
        id: "indexing",
        label: node.indexing ? "Stop indexing" : "Index for search",
        run: () => void this.toggleIndexing(node),
      });
      const at = this.roots.findIndex((r) => r.path === node.path);
      if (at > 0) items.push({ id: "move-up", label: "Move up", shortcut: "Alt+ArrowUp", run: () => void this.reorder(node, -1) });
      if (at >= 0 && at < this.roots.length - 1) {
        items.push({ id: "move-down", label: "Move down", shortcut: "Alt+ArrowDown", run: () => void this.reorder(node, 1) });
      }
    } else {
      items.push({ id: "rename", label: "Rename", shortcut: "F2", run: () => this.tree.startRename(node) });
      items.push({ id: "move-to", label: "Move to…", run: () => void this.moveTo(node) });
    }
    if (!node.error) items.push(...(this.tavvels?.items(node) ?? []));
    items.push({ id: "reveal", label: "Show in file manager", run: () => this.reveal(node) });
    if (node.kind === "root") items.push({ id: "remove", label: "Remove from workspace…", shortcut: "Delete", run: () => void this.removeRoot(node) });
    else items.push({ id: "trash", label: "Move to trash…", shortcut: "Delete", run: () => void this.trash(node) });
    openMenu(items, x, y, returnFocus, `Actions for ${node.name}`);
  }

  // ---- Settings recovery

  private async checkRecovery(): Promise<void> {
    try {
      const info = await getConfigRecoveryState();
      if (info) this.showRecovery(info);
    } catch (e) {
      ignoreShown(e);
    }
  }

  private showRecovery(info: ConfigRecoveryInfo): void {
    const restore = element("button", { type: "button", id: "recovery-restore", textContent: "Restore" });
    const dismiss = element("button", { type: "button", id: "recovery-dismiss", textContent: "Dismiss", className: "secondary" });
    const rescued = info.salvageable_roots === 1 ? "1 folder" : `${info.salvageable_roots} folders`;
    this.banner.replaceChildren(
      element("p", { className: "ws-banner-title", textContent: "Your settings could not be read, so defaults are in use." }),
      element("p", { className: "ws-banner-text", textContent: info.error }),
      element("p", { className: "ws-banner-text", textContent: `The old file was kept as ${info.backup_path}; ${rescued} of the workspace can be restored from it.` }),
      element("div", { className: "ws-banner-buttons" }, [restore, dismiss]),
    );
    this.banner.hidden = false;
    const busy = (on: boolean) => {
      restore.disabled = on;
      dismiss.disabled = on;
    };
    restore.addEventListener("click", async () => {
      busy(true);
      try {
        const result = await restoreConfigBackup();
        this.banner.hidden = true;
        this.warn(result.warning);
        const lost = [...result.dropped_keys, ...result.dropped_roots];
        if (lost.length > 0) show("warning", `These settings could not be restored: ${lost.join(", ")}.`);
        this.say(`Settings restored with ${result.roots.length} folder(s).`);
        await this.reload();
        this.tree.focus();
      } catch (e) {
        busy(false);
        ignoreShown(e);
      }
    });
    dismiss.addEventListener("click", async () => {
      busy(true);
      try {
        await dismissConfigRecovery();
        this.banner.hidden = true;
        this.say("The settings recovery was dismissed; the defaults stay.");
        this.tree.focus();
      } catch (e) {
        busy(false);
        ignoreShown(e);
      }
    });
  }
}

export function workspacePanel(): Panel {
  let view: WorkspaceView | null = null;
  return {
    id: "workspace",
    title: "Files",
    slot: "sidebar",
    shortcut: "E",
    mount(host, hub) {
      view = new WorkspaceView(host, hub);
    },
    shown() {
      view?.focus();
    },
  };
}
