// The status bar: the index (queue and progress) and the chat engine, kept current by
// their events.
import type { EngineStatusEvent, LocalEngineStatus } from "../core/api/engine";
import { localEngineStatus } from "../core/api/engine";
import type { IndexingCounters, IndexingProgressEvent, IndexingStatsEvent } from "../core/api/indexing";
import { getIndexingStats } from "../core/api/indexing";
import { ignoreShown } from "../core/command";
import { element } from "../core/dom";
import { on } from "../core/events";
import type { Panel } from "../core/workbench";

function queueText(pending: number, processing: number): string {
  if (pending === 0 && processing === 0) return "Index: up to date";
  return `Index: ${processing} indexing, ${pending} waiting`;
}

function engineText(health: string, model: string | null | undefined, error: string | null | undefined): string {
  const base = `Engine: ${health}${model ? ` (${model})` : ""}`;
  return error ? `${base}: ${error}` : base;
}

export function statusPanel(): Panel {
  return {
    id: "status-bar",
    title: "Status",
    slot: "status",
    mount(host) {
      const index = element("span", { className: "status-item", id: "status-index", textContent: "Index: …" });
      const progress = element("span", { className: "status-item", id: "status-progress" });
      const engine = element("span", { className: "status-item", id: "status-engine", textContent: "Engine: …" });
      for (const item of [index, progress, engine]) item.setAttribute("aria-live", "polite");
      host.append(index, progress, element("span", { className: "status-spacer" }), engine);

      on<IndexingStatsEvent>("indexing:stats", (s) => {
        index.textContent = s.isPaused ? "Index: paused" : queueText(s.queuePending, s.queueProcessing);
      });
      on<IndexingProgressEvent>("indexing:progress", (p) => {
        progress.textContent =
          p.status === "completed" ? "" : `${p.operation} ${Math.round(p.progress * 100)}% ${p.message}`;
        progress.dataset.status = p.status;
      });
      on<EngineStatusEvent>("local-engine:status", (e) => {
        engine.textContent = engineText(e.health, e.model, e.error);
      });

      getIndexingStats().then((c: IndexingCounters) => {
        index.textContent = queueText(c.queuePending, c.queueProcessing);
      }, ignoreShown);
      localEngineStatus().then((s: LocalEngineStatus) => {
        const model = s.current_model && typeof s.current_model.id === "string" ? s.current_model.id : null;
        engine.textContent = engineText(s.health, model, s.last_error);
      }, ignoreShown);
    },
  };
}
