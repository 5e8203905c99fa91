// The editor's open documents as data: the tabs in strip order, the shown one, and the one
// whose close waits for the user's answer. No DOM and no editor in here; every change of
// tab state goes through these methods, and the views only read it.
//
// `S` is a tab's editor state and `D` the text on disk as the editor last knew it; the
// model stores them and compares texts only through the `same` it is given.

export interface Tab<S, D> {
  readonly path: string;
  readonly name: string;
  // The editor state while the tab is hidden; the shown tab's live state is the view's.
  readonly state: S;
  // The text on disk as this editor last knew it.
  readonly saved: D;
  // The modification time that went with `saved` (ms); null when it could not be read,
  // in which case the save does not ask the core to compare.
  readonly modifiedMs: number | null;
  readonly dirty: boolean;
  // The file changed on disk under unsaved text (seen by the watcher, or a refused save).
  readonly conflict: boolean;
  // The disk's text of that change, for the comparison; null when it was not read.
  readonly disk: D | null;
  // The file is gone from disk (deleted, or moved to the trash) while the tab is open.
  readonly deleted: boolean;
  // A save of the deleted file waits for the user's yes before the file is made again.
  readonly recreating: boolean;
  readonly saving: boolean;
  // Unsaved text brought back from an earlier session, not yet kept or discarded.
  readonly restored: boolean;
}

export interface TabContent<S, D> {
  state: S;
  saved: D;
}

// The model's own, writable view of a tab.
type Entry<S, D> = { -readonly [K in keyof Tab<S, D>]: Tab<S, D>[K] };

export function baseName(path: string): string {
  return path.split("/").filter(Boolean).pop() ?? path;
}

// The folder part of an absolute path ("/" for a file at the top).
export function folderOf(path: string): string {
  const at = path.lastIndexOf("/");
  return at <= 0 ? "/" : path.slice(0, at);
}

// The item after `current` when moving by `step` (wrapping round); the first when
// `current` is not in the list.
export function neighbour<T>(list: readonly T[], current: T | null, step: number): T | null {
  if (list.length === 0) return null;
  const at = current === null ? -1 : list.indexOf(current);
  if (at < 0) return list[0]!;
  return list[(((at + step) % list.length) + list.length) % list.length]!;
}

// How many closed tabs "Reopen Closed Tab" can bring back, newest first.
export const CLOSED_KEPT = 20;

// What the editor does after the disk's text of a tab was read again: nothing ("none": the
// disk holds what the tab knew, or what it holds unsaved), take the disk's text into the
// clean tab ("reload"), or show the conflict ("conflict"). "later": a save is under way,
// the disk is read again once it is done.
export type DiskFollow = "none" | "reload" | "conflict" | "later";

// A text by lines, as the editor's document gives them.
export interface Lines {
  readonly lines: number;
  // 1-based.
  line(n: number): { readonly from: number; readonly length: number };
  lineAt(pos: number): { readonly number: number; readonly from: number };
}

// Where the cursor at `head` in `from` goes in `to` when a clean tab takes the disk's text:
// the same line and column, clamped to the lines there are and to that line's length.
export function samePlace(from: Lines, head: number, to: Lines): number {
  const line = from.lineAt(head);
  const target = to.line(Math.min(line.number, to.lines));
  return target.from + Math.min(head - line.from, target.length);
}

export class Tabs<S, D> {
  // `same` tells whether two disk texts are equal.
  constructor(private readonly same: (a: D, b: D) => boolean = (a, b) => a === b) {}

  private readonly list: Entry<S, D>[] = [];
  // Paths of closed tabs, the newest last.
  private readonly closedPaths: string[] = [];
  private shown: Entry<S, D> | null = null;
  private asking: Entry<S, D> | null = null;

  get all(): readonly Tab<S, D>[] {
    return this.list;
  }
  get current(): Tab<S, D> | null {
    return this.shown;
  }
  // The tab with unsaved text whose close is being asked about.
  get closing(): Tab<S, D> | null {
    return this.asking;
  }

  find(path: string): Tab<S, D> | undefined {
    return this.list.find((t) => t.path === path);
  }

  has(tab: Tab<S, D>): boolean {
    return this.list.includes(tab as Entry<S, D>);
  }

  // The tab after `from` (the shown one when not given) moving by `step`, wrapping round.
  neighbour(step: number, from: Tab<S, D> | null = this.shown): Tab<S, D> | null {
    return neighbour(this.list, from, step);
  }

  // Adds a clean tab for the file at the end of the strip, or gives the one already open
  // for it. `content` makes its editor state and is handed the new tab, which the editor's
  // listeners keep.
  open(path: string, modifiedMs: number | null, content: (tab: Tab<S, D>) => TabContent<S, D>): Tab<S, D> {
    const open = this.find(path);
    if (open) return open;
    const tab = {
      path,
      name: baseName(path),
      modifiedMs,
      dirty: false,
      conflict: false,
      disk: null,
      deleted: false,
      recreating: false,
      saving: false,
      restored: false,
    } as Entry<S, D>;
    Object.assign(tab, content(tab));
    this.list.push(tab);
    return tab;
  }

  // Shows the tab; `leaving` is the live state of the tab shown until now, kept in it. A
  // question about closing another tab is dropped. False when the tab is not open.
  activate(tab: Tab<S, D>, leaving?: S): boolean {
    const next = this.listed(tab);
    if (!next) return false;
    if (this.shown && leaving !== undefined) this.shown.state = leaving;
    this.shown = next;
    if (this.asking && this.asking !== next) this.asking = null;
    return true;
  }

  // Removes the tab. When it was shown, the tab that took its place shows next (the one
  // before it when it was the last); none when no tab is left.
  close(tab: Tab<S, D>): void {
    const at = this.list.indexOf(tab as Entry<S, D>);
    if (at < 0) return;
    if (this.asking === tab) this.asking = null;
    this.list.splice(at, 1);
    this.closedPaths.push(tab.path);
    if (this.closedPaths.length > CLOSED_KEPT) this.closedPaths.shift();
    if (this.shown === tab) this.shown = this.list[Math.min(at, this.list.length - 1)] ?? null;
  }

  // The path of the newest closed tab whose file is not open again, taken off the list;
  // null when there is none.
  takeClosed(): string | null {
    for (let path = this.closedPaths.pop(); path !== undefined; path = this.closedPaths.pop())
      if (!this.find(path)) return path;
    return null;
  }

  // The tab holds unsaved text: its close waits for the user's answer. Showing another tab
  // drops the question.
  askClose(tab: Tab<S, D>): void {
    const t = this.listed(tab);
    if (t) this.asking = t;
  }

  cancelClose(): void {
    this.asking = null;
  }

  // Keeps the editor state of a tab that is not shown.
  keep(tab: Tab<S, D>, state: S): void {
    this.own(tab).state = state;
  }

  // Whether the text differs from the disk's; true when that changed.
  setDirty(tab: Tab<S, D>, dirty: boolean): boolean {
    const t = this.own(tab);
    if (t.dirty === dirty) return false;
    t.dirty = dirty;
    return true;
  }

  setSaving(tab: Tab<S, D>, saving: boolean): void {
    this.own(tab).saving = saving;
  }

  // The save was refused: the file changed on disk since the tab read it. The text stays.
  conflicted(tab: Tab<S, D>): void {
    this.own(tab).conflict = true;
  }

  // The file's text on disk is now `disk` with this modification time; `mine` is the tab's
  // live text. A clean tab takes the disk's text (the editor then puts it in the view), a
  // tab with unsaved text shows the conflict; the same text arriving again changes nothing.
  changedOnDisk(tab: Tab<S, D>, disk: D, modifiedMs: number | null, mine: D): DiskFollow {
    const t = this.own(tab);
    if (t.saving) return "later";
    const back = t.deleted;
    t.deleted = false;
    t.recreating = false;
    if (this.same(disk, mine)) {
      // The disk holds just what the tab shows: nothing is unsaved.
      this.tookDisk(t, disk, modifiedMs);
      return "none";
    }
    if (this.same(disk, t.saved)) {
      // Only the time moved. Under a conflict the time stays, so the save still asks.
      if (!t.conflict) t.modifiedMs = modifiedMs;
      else t.disk ??= disk;
      return "none";
    }
    if (!t.dirty) {
      this.tookDisk(t, disk, modifiedMs);
      return "reload";
    }
    if (t.conflict && t.disk !== null && this.same(disk, t.disk) && !back) return "none";
    // The time stays the one of the text the tab knew: a plain save is still refused.
    t.conflict = true;
    t.disk = disk;
    return "conflict";
  }

  // The user chose the disk's text: it becomes the tab's known text, clean (the editor puts
  // it in the view).
  tookDisk(tab: Tab<S, D>, disk: D, modifiedMs: number | null): void {
    this.saved(tab, disk, modifiedMs, false);
  }

  // The file is gone from disk; true when the tab did not know yet.
  deletedOnDisk(tab: Tab<S, D>): boolean {
    const t = this.own(tab);
    if (t.deleted) return false;
    t.deleted = true;
    t.conflict = false;
    t.disk = null;
    return true;
  }

  // A save of a deleted file: asks before making it again. False when the file is there.
  askRecreate(tab: Tab<S, D>): boolean {
    const t = this.own(tab);
    if (!t.deleted) return false;
    t.recreating = true;
    return true;
  }

  cancelRecreate(tab: Tab<S, D>): void {
    this.own(tab).recreating = false;
  }

  // The text `saved` went to disk with this modification time; `dirty` when the user typed
  // on during the save.
  saved(tab: Tab<S, D>, saved: D, modifiedMs: number | null, dirty: boolean): void {
    const t = this.own(tab);
    t.saved = saved;
    t.modifiedMs = modifiedMs;
    t.conflict = false;
    t.disk = null;
    t.deleted = false;
    t.recreating = false;
    t.restored = false;
    t.dirty = dirty;
  }

  // The user chose the disk's version: the tab's text is replaced by it, clean again.
  reloaded(tab: Tab<S, D>, content: TabContent<S, D>, modifiedMs: number | null): void {
    const t = this.own(tab);
    t.state = content.state;
    t.saved = content.saved;
    t.modifiedMs = modifiedMs;
    t.dirty = false;
    t.conflict = false;
    t.disk = null;
    t.deleted = false;
    t.recreating = false;
    t.restored = false;
  }

  // Unsaved text of an earlier session went into the tab; `conflict` when the file changed
  // on disk after that text was typed (left as it is when not given).
  restored(tab: Tab<S, D>, dirty: boolean, conflict?: boolean): void {
    const t = this.own(tab);
    t.restored = true;
    t.dirty = dirty;
    if (conflict !== undefined) t.conflict = conflict;
  }

  // A file or folder was renamed or moved: the tabs of it and of files below it follow.
  // Gives the tabs that moved.
  rename(from: string, to: string): Tab<S, D>[] {
    if (!from || !to || from === to) return [];
    const moved: Tab<S, D>[] = [];
    const follows = (path: string) => path === from || path.startsWith(`${from}/`);
    for (let i = 0; i < this.closedPaths.length; ++i)
      if (follows(this.closedPaths[i]!)) this.closedPaths[i] = to + this.closedPaths[i]!.slice(from.length);
    for (const tab of this.list) {
      if (!follows(tab.path)) continue;
      tab.path = to + tab.path.slice(from.length);
      tab.name = baseName(tab.path);
      moved.push(tab);
    }
    return moved;
  }

  private listed(tab: Tab<S, D>): Entry<S, D> | undefined {
    return this.list.find((t) => t === tab);
  }

  // A tab's fields change even after it closed: a save that was under way still finishes.
  private own(tab: Tab<S, D>): Entry<S, D> {
    return tab as Entry<S, D>;
  }
}
