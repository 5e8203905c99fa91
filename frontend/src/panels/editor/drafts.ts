// Keeps the unsaved text of each tab in the core's draft snapshots while the user types, so
// a crash or a forced quit loses nothing: written after a pause in typing and at least every
// few seconds of steady typing (both longer for a long buffer, whose copy costs more), one write at a time per tab (a slow earlier write can never
// land after a later one), and removed once the text is on disk.
//
// A draft of a file is keyed "virtual://<ms>-<n>": <ms> is the modification time of the file
// version the unsaved text started from ("none" when unknown), so at restore a file changed
// on disk since shows as a conflict instead of being overwritten. The file is the draft's
// target folder joined with its title.
import { deleteDraft, markDraftClosed, upsertDraft, type DraftSnapshot } from "../../core/api/drafts";
import { errorText } from "../../core/errors";
import { showError } from "../../core/messages";
import { draftWait } from "./pacing";
import { baseName, folderOf } from "./tabs";

// Beyond this a buffer is not copied on every pause (the bridge carries it whole each time).
export const MAX_DRAFT_CHARS = 8 * 1024 * 1024;

export interface DraftSource {
  path: string;
  // The modification time of the disk version the buffer started from.
  modifiedMs: number | null;
  text(): string;
  // The buffer's length in characters, known without copying it.
  size(): number;
  frontMatter(): string;
}

interface Entry {
  key: string | null;
  timer: ReturnType<typeof setTimeout> | undefined;
  // When the first change since the last write came (for the steady-typing bound).
  since: number | null;
  chain: Promise<void>;
  queued: boolean;
  failed: boolean;
  tooLong: boolean;
}

let counter = 0;
const sessionStamp = Date.now().toString(36);

function newKey(modifiedMs: number | null): string {
  counter += 1;
  return `virtual://${modifiedMs ?? "none"}-${sessionStamp}.${counter}`;
}

// A kept draft of a file, as read back at start.
export interface FileDraft {
  snapshot: DraftSnapshot;
  path: string;
  // The modification time the unsaved text started from, when known.
  baseMs: number | null;
}

const KEY = /^virtual:\/\/(\d+|none)-[A-Za-z0-9.]+$/;

// The drafts this editor wrote, newest per file last; others (drafts of documents that have
// no file) are not ours and are left alone.
export function fileDrafts(list: DraftSnapshot[]): FileDraft[] {
  const out = new Map<string, FileDraft>();
  for (const snapshot of list) {
    const m = KEY.exec(snapshot.virtualPath);
    if (!m || !snapshot.targetFolder.startsWith("/") || !snapshot.title || snapshot.title.includes("/")) continue;
    if (snapshot.title === "." || snapshot.title === "..") continue;
    const folder = snapshot.targetFolder.replace(/\/+$/, "");
    const path = `${folder}/${snapshot.title}`;
    const baseMs = m[1] === "none" ? null : Number(m[1]);
    out.delete(path);
    out.set(path, { snapshot, path, baseMs: baseMs !== null && Number.isSafeInteger(baseMs) ? baseMs : null });
  }
  return [...out.values()];
}

function extensionOf(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1) : "";
}

export class DraftKeeper {
  private readonly entries = new Map<object, Entry>();

  private entry(tab: object): Entry {
    let e = this.entries.get(tab);
    if (!e) {
      e = { key: null, timer: undefined, since: null, chain: Promise.resolve(), queued: false, failed: false, tooLong: false };
      this.entries.set(tab, e);
    }
    return e;
  }

  // A restored tab goes on writing the draft it came from.
  adopt(tab: object, key: string): void {
    this.entry(tab).key = key;
  }

  // The buffer changed: keep it after a pause, or now when typing has gone on for a while.
  changed(tab: object, source: DraftSource): void {
    const e = this.entry(tab);
    const now = Date.now();
    e.since ??= now;
    clearTimeout(e.timer);
    e.timer = setTimeout(() => this.write(tab, source), draftWait(source.size(), e.since, now));
  }

  // Writes the buffer now (the latest text when the write's turn comes).
  write(tab: object, source: DraftSource): Promise<void> {
    const e = this.entry(tab);
    clearTimeout(e.timer);
    e.since = null;
    if (e.queued) return e.chain;
    e.queued = true;
    e.chain = e.chain.then(async () => {
      e.queued = false;
      const content = source.text();
      if (content.length > MAX_DRAFT_CHARS) {
        if (!e.tooLong) showError(`${baseName(source.path)} is too long to keep its unsaved text between sessions; save it to keep your changes.`);
        e.tooLong = true;
        return;
      }
      e.tooLong = false;
      e.key ??= newKey(source.modifiedMs);
      try {
        await upsertDraft(
          {
            virtualPath: e.key,
            title: baseName(source.path),
            frontmatter: source.frontMatter(),
            extension: extensionOf(source.path),
            targetFolder: folderOf(source.path),
            documentId: null,
            importId: null,
            content,
          },
          { inline: true },
        );
        e.failed = false;
      } catch (err) {
        // Once per run of failures: typing on must not bury the window in messages.
        if (!e.failed) showError(`Could not keep the unsaved text of ${baseName(source.path)}: ${errorText(err)}`);
        e.failed = true;
      }
    });
    return e.chain;
  }

  // The buffer went to disk (or was replaced by the disk's text): the draft goes. When the
  // buffer differs again (typed during the save), a new draft starts from the new version.
  settled(tab: object, source: DraftSource, stillDirty: boolean): Promise<void> {
    const e = this.entry(tab);
    clearTimeout(e.timer);
    e.since = null;
    const key = e.key;
    e.key = null;
    if (key) e.chain = e.chain.then(() => deleteDraft(key).then(() => undefined, () => undefined));
    return stillDirty ? this.write(tab, source) : e.chain;
  }

  // The user closed the tab without saving: the draft is marked closed (the collector
  // removes it later) and is not offered again.
  closed(tab: object): Promise<void> {
    const e = this.entries.get(tab);
    if (!e) return Promise.resolve();
    clearTimeout(e.timer);
    this.entries.delete(tab);
    const key = e.key;
    if (!key) return e.chain;
    return (e.chain = e.chain.then(() => markDraftClosed(key).then(() => undefined, () => undefined)));
  }

  // The tab's file now has another path: the next write carries it.
  moved(tab: object, source: DraftSource): void {
    if (this.entries.get(tab)?.key) void this.write(tab, source);
  }
}
