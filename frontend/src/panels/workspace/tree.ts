// The file tree: one tree (role="tree") of roots, folders and files. The focus moves by the
// arrow keys over the items shown (one item is in the tab order), Enter opens, F2 renames
// in place, Delete trashes, the menu key or Shift+F10 opens the context menu. Items are
// dragged with the mouse onto a folder to move them, and roots onto roots to reorder.
// A rescan updates the rows in place, keyed by path: a row whose path is still there stays
// the same element, so the focus, the selection, open folders, a drag under way and a name
// being typed all live through the file watcher's refreshes.
import { element } from "../../core/dom";
import type { TreeNode } from "./model";
import { baseName, isDocumentName, isInside, nameProblem, parentOf } from "./paths";

export interface TreeActions {
  // `stay`: the focus stays on the tree (a single click chose the file).
  open(node: TreeNode, stay: boolean): void;
  menu(node: TreeNode, x: number, y: number): void;
  rename(node: TreeNode, name: string): Promise<void>;
  trash(node: TreeNode): void;
  // Moves a file or folder into `folder` (a folder or a root).
  move(node: TreeNode, folder: TreeNode): void;
  // Moves a root before `before` (null: to the end), or by `step` places.
  reorder(root: TreeNode, step: number): void;
  placeRoot(root: TreeNode, before: TreeNode): void;
  toggleIndexing(root: TreeNode): void;
}

const DRAG_START_PX = 5;
// Up to this many items, every folder shows open at first.
const OPEN_LIMIT = 2000;

interface Rename {
  input: HTMLInputElement;
  item: HTMLLIElement;
  // Ends the edit; with `commit`, the typed name is taken.
  finish(commit: boolean): void;
}

interface Drag {
  node: TreeNode;
  item: HTMLElement;
  x: number;
  y: number;
  started: boolean;
  target: HTMLElement | null;
}

// Whether `node` may be dropped on `target` (a tree item's node).
export function canDrop(node: TreeNode, target: TreeNode): boolean {
  if (node.kind === "root") return target.kind === "root" && target.path !== node.path;
  if (target.kind === "file") return false;
  if (target.path === node.path || isInside(target.path, node.path)) return false;
  return parentOf(node.path) !== target.path;
}

export class FileTree {
  readonly element: HTMLUListElement;
  private readonly nodes = new WeakMap<HTMLElement, TreeNode>();
  private readonly items = new Map<string, HTMLLIElement>();
  private readonly collapsed = new Set<string>();
  private readonly expanded = new Set<string>();
  private readonly unbuilt = new WeakMap<HTMLElement, { node: TreeNode; level: number }>();
  // An item's name; kept here because a rename puts a field in its place.
  private readonly labels = new WeakMap<HTMLElement, HTMLElement>();
  // Folders start open unless the workspace is large.
  private small = true;
  private current: string | null = null;
  private drag: Drag | null = null;
  private swallowClick = false;
  private renaming: Rename | null = null;
  // True while a rescan puts rows in place: a field that loses the focus meanwhile gets it back.
  private syncing = false;
  // Imported sources and the Markdown made from each, by path; and the other way round.
  private pairs = new Map<string, string>();
  private sources = new Map<string, string>();

  constructor(private readonly actions: TreeActions) {
    this.element = element("ul", { id: "workspace-tree", className: "ws-tree" });
    this.element.setAttribute("role", "tree");
    this.element.setAttribute("aria-label", "Workspace files");
    this.element.addEventListener("keydown", (e) => this.onKey(e));
    this.element.addEventListener("click", (e) => this.onClick(e));
    this.element.addEventListener("dblclick", (e) => this.onDoubleClick(e));
    this.element.addEventListener("contextmenu", (e) => this.onContextMenu(e));
    this.element.addEventListener("mousedown", (e) => this.onMouseDown(e));
    document.addEventListener("mousemove", (e) => this.onMouseMove(e));
    document.addEventListener("mouseup", (e) => this.onMouseUp(e));
  }

  render(roots: TreeNode[]): void {
    const hadFocus = this.element.contains(document.activeElement);
    const field = this.renaming?.input;
    const selection = field ? [field.selectionStart, field.selectionEnd, field.selectionDirection] as const : null;
    let count = 0;
    const walk = (n: TreeNode) => {
      count += 1;
      n.children.forEach(walk);
    };
    roots.forEach(walk);
    this.small = count <= OPEN_LIMIT;
    this.items.clear();
    this.syncing = true;
    try {
      this.fill(this.element, roots, 1);
    } finally {
      this.syncing = false;
    }
    // A selected item that went away hands the selection to the nearest folder still there.
    if (this.current !== null && !this.items.has(this.current)) {
      let p = this.current;
      this.current = null;
      while (this.current === null && parentOf(p) !== p) {
        p = parentOf(p);
        if (this.items.has(p)) this.current = p;
      }
    }
    this.current ??= roots[0]?.path ?? null;
    this.mark();
    this.markPairs();
    this.keepGestures();
    if (!hadFocus || this.element.contains(document.activeElement)) return;
    if (this.renaming && this.renaming.input === field && field.isConnected) {
      field.focus();
      if (selection) field.setSelectionRange(selection[0], selection[1], selection[2] ?? undefined);
    } else {
      this.focused()?.focus();
    }
  }

  // What a rescan left of the drag and the rename under way: a row that went away ends them.
  private keepGestures(): void {
    const drag = this.drag;
    if (drag) {
      const node = drag.item.isConnected ? this.nodes.get(drag.item) : undefined;
      if (node) drag.node = node;
      else this.cancelDrag();
      if (this.drag && drag.target && !drag.target.isConnected) drag.target = null;
    }
    if (this.renaming && !this.renaming.item.isConnected) this.renaming.finish(false);
  }

  // Puts the items of `nodes` into `group` in order: the item of a path still there is kept and
  // brought up to date, a new path gets a new item, and what is gone leaves. `notes` (an empty
  // folder's or a failed root's words) come first.
  private fill(group: HTMLElement, nodes: TreeNode[], level: number, notes: HTMLLIElement[] = []): void {
    const old = new Map<string, HTMLLIElement>();
    for (const child of group.children) {
      if (child instanceof HTMLLIElement && child.classList.contains("ws-item") && child.dataset.path) old.set(child.dataset.path, child);
    }
    const wanted: HTMLLIElement[] = [...notes];
    for (const node of nodes) {
      const known = old.get(node.path);
      const same = known && known.dataset.kind === node.kind && known.getAttribute("aria-level") === String(level);
      wanted.push(same ? this.update(known, node, level) : this.item(node, level));
    }
    // Whatever leaves goes first, so the items that stay keep their places and only new ones
    // (or reordered roots) are put in.
    const keep = new Set<Element>(wanted);
    for (const child of [...group.children]) if (!keep.has(child)) child.remove();
    let at = group.firstElementChild;
    for (const item of wanted) {
      if (item === at) at = at.nextElementSibling;
      else group.insertBefore(item, at);
    }
  }

  // The words a folder shows above its items, if any.
  private notes(node: TreeNode): HTMLLIElement[] {
    const text = node.error
      ? `This folder could not be listed: ${node.error}`
      : node.kind === "root" && node.children.length === 0
        ? "No files yet."
        : null;
    if (text === null) return [];
    const note = element("li", { className: "empty", textContent: text });
    note.setAttribute("role", "none");
    return [note];
  }

  // Brings a kept item up to date with its node from the latest scan.
  private update(item: HTMLLIElement, node: TreeNode, level: number): HTMLLIElement {
    this.nodes.set(item, node);
    this.items.set(node.path, item);
    const label = this.labels.get(item);
    if (label && label.textContent !== node.name) label.textContent = node.name;
    if (node.kind === "root") this.showIndexing(item, node);
    if (node.kind === "file") return item;
    const group = item.querySelector<HTMLElement>(":scope > .ws-group");
    if (this.unbuilt.has(item)) this.unbuilt.set(item, { node, level });
    else if (group) this.fill(group, node.children, level + 1, this.notes(node));
    return item;
  }

  private showIndexing(item: HTMLLIElement, node: TreeNode): void {
    const button = item.querySelector<HTMLButtonElement>(":scope > .ws-row > .ws-indexing");
    if (!button) return;
    const on = node.indexing === true;
    button.textContent = on ? "Indexed" : "Not indexed";
    button.title = on ? "Stop indexing this folder's documents" : "Index this folder's documents for search";
    button.setAttribute("aria-pressed", String(on));
    button.setAttribute("aria-label", `Index the documents of ${node.name}`);
    item.dataset.indexing = String(on);
  }

  // Shows beside each imported source the Markdown file made from it, and beside that file
  // its source.
  showPairs(pairs: Map<string, string>): void {
    this.pairs = pairs;
    this.sources = new Map([...pairs].map(([source, markdown]) => [markdown, source]));
    this.markPairs();
  }

  pairOf(source: string): string | undefined {
    return this.pairs.get(source);
  }

  private markPairs(): void {
    for (const [path, item] of this.items) {
      if (item.dataset.kind !== "file") continue;
      const markdown = this.pairs.get(path);
      const source = this.sources.get(path);
      const text = markdown ? `→ ${baseName(markdown)}` : source ? `from ${baseName(source)}` : null;
      const row = item.querySelector<HTMLElement>(":scope > .ws-row");
      let note = row?.querySelector<HTMLElement>(":scope > .ws-pair") ?? null;
      if (text === null) {
        note?.remove();
        delete item.dataset.pair;
        item.removeAttribute("aria-description");
        continue;
      }
      if (!note) {
        note = element("span", { className: "ws-pair" });
        row?.append(note);
      }
      if (note.textContent !== text) note.textContent = text;
      item.dataset.pair = markdown ?? source ?? "";
      item.setAttribute("aria-description", markdown ? `Imported as ${markdown}` : `Imported from ${source}`);
    }
  }

  node(path: string): TreeNode | undefined {
    const item = this.items.get(path);
    return item ? this.nodes.get(item) : undefined;
  }

  focusPath(path: string): void {
    this.showPath(path, true);
  }

  // Marks the item of `path` as the selected one (its folders opened, scrolled into view)
  // without taking the focus: the tree follows the document the editor shows.
  selectPath(path: string): void {
    if (path === this.current) return;
    this.showPath(path, false);
  }

  private showPath(path: string, focus: boolean): void {
    // An item in a folder never opened is made when the folder opens, top folder first.
    if (!this.items.has(path)) {
      const above: string[] = [];
      for (let p = parentOf(path); p !== parentOf(p); p = parentOf(p)) above.unshift(p);
      for (const folder of above) {
        const at = this.items.get(folder);
        if (at) this.setExpanded(at, true);
      }
    }
    const item = this.items.get(path);
    if (!item) return;
    this.reveal(item);
    this.current = path;
    this.mark();
    if (focus) item.focus();
    else item.querySelector(".ws-row")?.scrollIntoView({ block: "nearest", inline: "nearest" });
  }

  // The path of the selected row, if any.
  selectedPath(): string | null {
    return this.current;
  }

  // The current row, or the first one when none is yet.
  focus(): void {
    const item = this.focused() ?? this.shown()[0];
    if (item) this.select(item);
  }

  // Puts an edit field over the item's name; Enter renames, Escape or leaving keeps it.
  startRename(node: TreeNode): void {
    const item = this.items.get(node.path);
    const label = item && this.labels.get(item);
    if (!item || !label || !label.isConnected || node.kind === "root") return;
    const input = element("input", { type: "text", className: "ws-rename", id: "tree-rename", value: node.name, spellcheck: false });
    input.setAttribute("aria-label", `New name for ${node.name}`);
    label.replaceWith(input);
    const dot = node.name.lastIndexOf(".");
    input.focus();
    input.setSelectionRange(0, node.kind === "file" && dot > 0 ? dot : node.name.length);
    let finished = false;
    const finish = (commit: boolean) => {
      if (finished) return;
      finished = true;
      const name = input.value.trim();
      const hadFocus = document.activeElement === input;
      if (this.renaming?.input === input) this.renaming = null;
      if (input.isConnected) input.replaceWith(label);
      if (hadFocus && item.isConnected) item.focus();
      if (!commit || name === node.name) return;
      const why = nameProblem(name);
      if (why) {
        this.announceError(why);
        return;
      }
      // The latest scan's node of the same path.
      void this.actions.rename(this.nodes.get(item) ?? node, name);
    };
    this.renaming = { input, item, finish };
    input.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Enter") finish(true);
      else if (e.key === "Escape") finish(false);
      else return;
      e.preventDefault();
    });
    // A row moved by a rescan may drop the focus for a moment; that is no leaving.
    input.addEventListener("blur", () => {
      if (!this.syncing) finish(true);
    });
    input.addEventListener("click", (e) => e.stopPropagation());
  }

  // An error about the tree that no command gave; said where the user looks.
  onError: (text: string) => void = () => {};
  private announceError(text: string): void {
    this.onError(text);
  }

  private item(node: TreeNode, level: number): HTMLLIElement {
    const kind = node.kind;
    const item = element("li", {
      className: `ws-item ws-${kind}${kind === "file" ? " tree-file" : ""}`,
      tabIndex: -1,
      dataset: { path: node.path, kind },
      title: node.path,
    });
    item.setAttribute("role", "treeitem");
    item.setAttribute("aria-level", String(level));
    const label = element("span", { className: "ws-label", textContent: node.name });
    this.labels.set(item, label);
    const row = element("div", { className: "ws-row" }, [
      element("span", { className: "ws-twisty" }),
      label,
    ]);
    row.style.paddingLeft = `${(level - 1) * 0.9 + 0.3}rem`;
    item.append(row);
    if (kind === "file" && !isDocumentName(node.name)) item.dataset.openable = "false";
    if (kind === "root") {
      // The handlers take the item's node when they run: a rescan may have replaced it.
      const indexing = element("button", { type: "button", className: "ws-indexing", tabIndex: -1 });
      indexing.addEventListener("click", (e) => {
        e.stopPropagation();
        this.actions.toggleIndexing(this.nodes.get(item) ?? node);
      });
      const more = element("button", { type: "button", className: "ws-more", tabIndex: -1, textContent: "⋯" });
      more.setAttribute("aria-label", `Actions for ${node.name}`);
      more.setAttribute("aria-haspopup", "menu");
      more.addEventListener("click", (e) => {
        e.stopPropagation();
        const box = more.getBoundingClientRect();
        this.select(item);
        this.actions.menu(this.nodes.get(item) ?? node, box.left, box.bottom);
      });
      row.append(indexing, more);
      this.showIndexing(item, node);
    }
    this.nodes.set(item, node);
    this.items.set(node.path, item);
    if (kind !== "file") {
      const open = this.collapsed.has(node.path) ? false : this.expanded.has(node.path) || kind === "root" || this.small;
      item.setAttribute("aria-expanded", String(open));
      const group = element("ul", { className: "ws-group" });
      group.setAttribute("role", "group");
      group.hidden = !open;
      item.append(group);
      if (!open) {
        // Made on the first opening: a large root costs nothing for what stays closed.
        this.unbuilt.set(item, { node, level });
        return item;
      }
      this.fill(group, node.children, level + 1, this.notes(node));
    }
    return item;
  }

  private build(item: HTMLElement): void {
    const later = this.unbuilt.get(item);
    const group = item.querySelector<HTMLElement>(":scope > .ws-group");
    if (!later || !group) return;
    this.unbuilt.delete(item);
    this.fill(group, later.node.children, later.level + 1, this.notes(later.node));
    this.mark();
  }

  private focused(): HTMLLIElement | undefined {
    return this.current ? this.items.get(this.current) : undefined;
  }

  // One item in the tab order, marked as selected.
  private mark(): void {
    for (const [path, item] of this.items) {
      const on = path === this.current;
      item.tabIndex = on ? 0 : -1;
      item.setAttribute("aria-selected", String(on));
    }
  }

  private select(item: HTMLElement): void {
    this.current = item.dataset.path ?? null;
    this.mark();
    item.focus();
  }

  private shown(): HTMLLIElement[] {
    return [...this.items.values()].filter((item) => {
      for (let g = item.parentElement; g && g !== this.element; g = g.parentElement) if (g.hidden) return false;
      return true;
    });
  }

  private reveal(item: HTMLElement): void {
    for (let p = item.parentElement?.closest<HTMLLIElement>(".ws-item"); p; p = p.parentElement?.closest<HTMLLIElement>(".ws-item")) {
      this.setExpanded(p, true);
    }
  }

  private setExpanded(item: HTMLElement, open: boolean): void {
    const group = item.querySelector<HTMLElement>(":scope > .ws-group");
    const path = item.dataset.path;
    if (!group || !path) return;
    if (open) this.build(item);
    group.hidden = !open;
    item.setAttribute("aria-expanded", String(open));
    if (open) {
      this.collapsed.delete(path);
      this.expanded.add(path);
    } else {
      this.collapsed.add(path);
      this.expanded.delete(path);
    }
  }

  private itemOf(target: EventTarget | null): HTMLLIElement | null {
    return target instanceof Element ? target.closest<HTMLLIElement>(".ws-item") : null;
  }

  private activate(item: HTMLLIElement, stay = false): void {
    const node = this.nodes.get(item);
    if (!node) return;
    if (node.kind === "file") {
      if (item.dataset.openable !== "false") this.actions.open(node, stay);
    } else {
      this.setExpanded(item, item.getAttribute("aria-expanded") !== "true");
    }
  }

  private onClick(e: MouseEvent): void {
    if (this.swallowClick) {
      this.swallowClick = false;
      return;
    }
    const item = this.itemOf(e.target);
    if (!item || (e.target instanceof HTMLInputElement && e.target === this.renaming?.input)) return;
    this.select(item);
    // One click shows the file and leaves the keys (F2, Delete) with its row.
    this.activate(item, true);
  }

  // A double click on a file goes on to the editor.
  private onDoubleClick(e: MouseEvent): void {
    const item = this.itemOf(e.target);
    const node = item && this.nodes.get(item);
    if (!item || node?.kind !== "file" || item.dataset.openable === "false") return;
    if (e.target instanceof HTMLInputElement) return;
    this.actions.open(node, false);
  }

  private onContextMenu(e: MouseEvent): void {
    const item = this.itemOf(e.target);
    const node = item && this.nodes.get(item);
    if (!item || !node) return;
    e.preventDefault();
    this.select(item);
    this.actions.menu(node, e.clientX, e.clientY);
  }

  private onKey(e: KeyboardEvent): void {
    const item = this.itemOf(e.target);
    const node = item && this.nodes.get(item);
    if (!item || !node || e.target !== item) return;
    const shown = this.shown();
    const at = shown.indexOf(item);
    const go = (next: HTMLLIElement | undefined) => next && this.select(next);
    const expanded = item.getAttribute("aria-expanded");
    if (e.altKey && node.kind === "root" && (e.key === "ArrowUp" || e.key === "ArrowDown")) {
      this.actions.reorder(node, e.key === "ArrowUp" ? -1 : 1);
    } else if (e.altKey || e.ctrlKey || e.metaKey) {
      return;
    } else if (e.key === "ArrowDown") go(shown[at + 1]);
    else if (e.key === "ArrowUp") go(shown[at - 1]);
    else if (e.key === "Home") go(shown[0]);
    else if (e.key === "End") go(shown[shown.length - 1]);
    else if (e.key === "ArrowRight") {
      if (expanded === "false") this.setExpanded(item, true);
      else if (expanded === "true") go(item.querySelector<HTMLLIElement>(":scope > .ws-group > .ws-item") ?? undefined);
    } else if (e.key === "ArrowLeft") {
      if (expanded === "true") this.setExpanded(item, false);
      else go(item.parentElement?.closest<HTMLLIElement>(".ws-item") ?? undefined);
    } else if (e.key === "Enter" || e.key === " ") this.activate(item);
    else if (e.key === "F2") this.startRename(node);
    else if (e.key === "Delete") this.actions.trash(node);
    else if (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) {
      const box = item.querySelector(".ws-row")!.getBoundingClientRect();
      this.actions.menu(node, box.left + 16, box.bottom);
    } else return;
    e.preventDefault();
  }

  private onMouseDown(e: MouseEvent): void {
    if (e.button !== 0 || e.target instanceof HTMLInputElement || e.target instanceof HTMLButtonElement) return;
    const item = this.itemOf(e.target);
    const node = item && this.nodes.get(item);
    if (!item || !node) return;
    this.drag = { node, item, x: e.clientX, y: e.clientY, started: false, target: null };
  }

  private dropTarget(drag: Drag, x: number, y: number): HTMLElement | null {
    let item = this.itemOf(document.elementFromPoint(x, y));
    if (!item || !this.element.contains(item)) return null;
    // Over a file, the drop goes to the folder that holds it.
    if (item.dataset.kind === "file" && drag.node.kind !== "root") item = item.parentElement?.closest<HTMLLIElement>(".ws-item") ?? null;
    const target = item && this.nodes.get(item);
    return item && target && canDrop(drag.node, target) ? item : null;
  }

  private onMouseMove(e: MouseEvent): void {
    const drag = this.drag;
    if (!drag) return;
    if (!drag.started) {
      if (Math.hypot(e.clientX - drag.x, e.clientY - drag.y) < DRAG_START_PX) return;
      drag.started = true;
      drag.item.dataset.dragging = "true";
      this.element.dataset.dragging = "true";
    }
    const target = this.dropTarget(drag, e.clientX, e.clientY);
    if (target !== drag.target) {
      if (drag.target) delete drag.target.dataset.dropTarget;
      if (target) target.dataset.dropTarget = "true";
      drag.target = target;
    }
    e.preventDefault();
  }

  private onMouseUp(e: MouseEvent): void {
    const drag = this.drag;
    this.drag = null;
    if (!drag?.started) return;
    delete drag.item.dataset.dragging;
    delete this.element.dataset.dragging;
    if (drag.target) delete drag.target.dataset.dropTarget;
    // The mouse up after a drag also clicks what is under it: that click is not meant.
    this.swallowClick = true;
    setTimeout(() => (this.swallowClick = false), 0);
    const item = this.dropTarget(drag, e.clientX, e.clientY);
    const target = item && this.nodes.get(item);
    if (!target) return;
    if (drag.node.kind === "root") this.actions.placeRoot(drag.node, target);
    else this.actions.move(drag.node, target);
  }

  // Escape during a drag drops nothing.
  cancelDrag(): void {
    if (!this.drag) return;
    if (this.drag.target) delete this.drag.target.dataset.dropTarget;
    delete this.drag.item.dataset.dragging;
    delete this.element.dataset.dragging;
    this.drag = null;
  }
}
