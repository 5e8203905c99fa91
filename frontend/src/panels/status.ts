// The status bar: the index (queue and progress), the chat engine and the embedding engine
// that semantic search runs on, kept current by their events.
import type { EngineStatusEvent, LocalEngineStatus } from "../core/api/engine";
import { localEngineStatus } from "../core/api/engine";
import type { IndexingCounters, IndexingProgressEvent, IndexingStatsEvent } from "../core/api/indexing";
import { getIndexingStats } from "../core/api/indexing";
import { getDefaultEmbeddingModel, getIndexingEnabled, isEmbeddingModelReady } from "../core/api/search";
import { ignoreShown } from "../core/command";
import { element } from "../core/dom";
import { errorText } from "../core/errors";
import { on } from "../core/events";
import { queueSummary } from "../core/index-state";
import type { WorkspaceRoot } from "../core/api/workspace";
import type { Panel } from "../core/workbench";


// An embedding model (named, or none chosen yet) that must be downloaded first, and the
// action for it: the status bar and the Models page say it alike.
export function embeddingMissing(model: string | null): { why: string; action: string } {
  return { why: model ? `${model} is not downloaded: download it to index.` : "Download an embedding model to index.", action: "Download" };
}

// Why waiting documents cannot be indexed, with the action that frees them; null when they
// can.
export function blockedText(pending: number, embedding: EmbeddingState, model: string | null = null): { why: string; action: string } | null {
  if (pending === 0) return null;
  if (embedding === "no-model") return embeddingMissing(null);
  if (embedding === "not-downloaded") return embeddingMissing(model);
  if (embedding === "off") return { why: "Semantic search is off: switch it on to index.", action: "Models" };
  return null;
}

function engineText(label: string, health: string, model: string | null | undefined, error: string | null | undefined): string {
  const base = `${label}: ${health}${model ? ` (${model})` : ""}`;
  return error ? `${base}: ${error}` : base;
}

const OPERATIONS: Record<string, string> = {
  chunk: "Reading",
  embed: "Embedding",
  delete: "Removing",
  reindex: "Re-reading",
};

export type EmbeddingState = "off" | "no-model" | "not-downloaded" | "ready" | "unknown";

// What the embedding side is before its engine reports: semantic search off, no model, a
// model not downloaded, or the model that will load with the first search.
async function embeddingState(): Promise<{ state: EmbeddingState; text: string; model?: string }> {
  try {
    if (!(await getIndexingEnabled({ inline: true }))) return { state: "off", text: "Semantic search: off" };
    const model = await getDefaultEmbeddingModel({ inline: true }).catch(() => null);
    if (!model) return { state: "no-model", text: "Semantic search: no embedding model chosen" };
    if (!(await isEmbeddingModelReady(model.name, { inline: true })))
      return { state: "not-downloaded", text: `Semantic search: ${model.name} is not downloaded`, model: model.name };
    return { state: "ready", text: `Embedding: ${model.name}` };
  } catch (e) {
    return { state: "unknown", text: `Embedding: unknown (${errorText(e)})` };
  }
}

export function statusPanel(): Panel {
  return {
    id: "status-bar",
    title: "Status",
    slot: "status",
    mount(host, hub) {
      const index = element("span", { className: "status-item", id: "status-index", textContent: "Index: …" });
      // Shown while waiting documents cannot be indexed: why, and the button that fixes it.
      const blocked = element("span", { className: "status-item", id: "status-index-blocked", hidden: true });
      const blockedWords = element("span");
      const download = element("button", { type: "button", id: "status-index-download", textContent: "Download" });
      download.addEventListener("click", () => hub.send("show", "models"));
      blocked.append(blockedWords, download);
      let pending = 0;
      let state: EmbeddingState = "unknown";
      let model: string | null = null;
      const showBlocked = () => {
        const blocker = blockedText(pending, state, model);
        blocked.hidden = blocker === null;
        blockedWords.textContent = blocker ? `${blocker.why} ` : "";
        download.textContent = blocker?.action ?? "";
      };
      const progress = element("span", { className: "status-item", id: "status-progress" });
      const changes = element("span", { className: "status-item", id: "status-changes" });
      const engine = element("span", { className: "status-item", id: "status-engine", textContent: "Chat engine: …" });
      const embedding = element("span", {
        className: "status-item",
        id: "status-embedding",
        textContent: "Embedding: …",
      });
      for (const item of [index, progress, changes, engine, embedding]) item.setAttribute("aria-live", "polite");
      host.append(index, blocked, progress, changes, element("span", { className: "status-spacer" }), engine, embedding);

      // Said again whenever the queue or the folders' switches change.
      let roots: WorkspaceRoot[] | null = null;
      let queue = { pending: 0, processing: 0, paused: false, known: false };
      const showQueue = () => {
        if (queue.known || roots !== null) index.textContent = queueSummary(roots, queue.pending, queue.processing, queue.paused);
      };
      hub.on("workspace-roots", (r) => {
        roots = r;
        showQueue();
      });
      on<IndexingStatsEvent>("indexing:stats", (s) => {
        queue = { pending: s.queuePending, processing: s.queueProcessing, paused: s.isPaused, known: true };
        showQueue();
        pending = s.queuePending;
        showBlocked();
      });
      on<IndexingProgressEvent>("indexing:progress", (p) => {
        const what = OPERATIONS[p.operation] ?? p.operation;
        const percent = Math.round(Math.min(1, Math.max(0, p.progress)) * 100);
        progress.textContent =
          p.status === "completed" ? "" : `${what} ${percent}%${p.status === "processing" ? "" : ` (${p.status})`} ${p.message}`;
        progress.dataset.status = p.status;
      });
      // Files changed on disk since the window opened, as the watcher reported them.
      let changed = 0;
      on<unknown[]>("fs:changes", (batch) => {
        changed += Array.isArray(batch) ? batch.length : 0;
        changes.textContent = `${changed} file change${changed === 1 ? "" : "s"} seen`;
      });
      on<EngineStatusEvent>("local-engine:status", (e) => {
        if (e.role === "embedding") embedding.textContent = engineText("Embedding", e.health, e.model, e.error);
        else engine.textContent = engineText("Chat engine", e.health, e.model, e.error);
      });
      const refreshEmbedding = () =>
        void embeddingState().then((e) => {
          embedding.textContent = e.text;
          state = e.state;
          model = e.model ?? null;
          showBlocked();
        });
      on<boolean>("indexing:settings-changed", refreshEmbedding);
      refreshEmbedding();

      getIndexingStats().then((c: IndexingCounters) => {
        if (!queue.known) queue = { pending: c.queuePending, processing: c.queueProcessing, paused: false, known: true };
        showQueue();
        pending = c.queuePending;
        showBlocked();
      }, ignoreShown);
      localEngineStatus().then((s: LocalEngineStatus) => {
        const model = s.current_model && typeof s.current_model.id === "string" ? s.current_model.id : null;
        engine.textContent = engineText("Chat engine", s.health, model, s.last_error);
      }, ignoreShown);
    },
  };
}
