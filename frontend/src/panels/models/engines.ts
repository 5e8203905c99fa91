// The chat model (chosen, loaded, unloaded; its state live from the engine's events) and the
// embedding model of the index with the semantic-search switch.
import type { EngineStatusEvent, LocalEngineStatus } from "../../core/api/engine";
import { loadLocalModel, localEngineStatus, setLocalChatModel, unloadLocalModel } from "../../core/api/engine";
import {
  disableSemanticSearch,
  enableSemanticSearch,
  getIndexingEnabled,
  getIndexingStats,
  isEmbeddingModelMissing,
} from "../../core/api/indexing";
import { embeddingMissing } from "../status";
import type { EmbeddingModel } from "../../core/api/models";
import { getEmbeddingModels, setDefaultEmbeddingModel, switchEmbeddingModel } from "../../core/api/models";
import { errorText } from "../../core/errors";
import { clear, element } from "../../core/dom";
import { on } from "../../core/events";
import { confirmInline } from "./confirm";

const HEALTH_WORDS: Record<string, string> = {
  stopped: "No model loaded",
  starting: "Loading",
  ready: "Ready",
  unhealthy: "Failed",
};

function busy(button: HTMLButtonElement, work: () => Promise<unknown>): Promise<void> {
  button.disabled = true;
  return work()
    .then(() => undefined)
    .finally(() => (button.disabled = false));
}

export class ChatModel {
  readonly node: HTMLElement;
  private readonly select: HTMLSelectElement;
  private readonly state: HTMLElement;
  private readonly message: HTMLElement;
  private loaded: string | null = null;

  constructor() {
    this.select = element("select", { id: "models-chat-select" });
    const label = element("label", { htmlFor: "models-chat-select", textContent: "Chat model" });
    const choose = element("button", { type: "button", id: "models-chat-choose", textContent: "Use this model" });
    const load = element("button", { type: "button", id: "models-chat-load", className: "secondary", textContent: "Load now" });
    const unload = element("button", { type: "button", id: "models-chat-unload", className: "secondary", textContent: "Unload" });
    this.state = element("p", { className: "engine-state", id: "models-chat-state", textContent: "Engine: …" });
    this.state.setAttribute("aria-live", "polite");
    this.message = element("p", { className: "engine-message" });
    this.message.setAttribute("aria-live", "polite");
    choose.addEventListener("click", () =>
      this.act(choose, async () => {
        const id = this.select.value || null;
        await setLocalChatModel(id, { inline: true });
        this.message.textContent = id ? `${this.name(id)} is the chat model; it loads now.` : "No chat model is chosen.";
      }),
    );
    load.addEventListener("click", () =>
      this.act(load, async () => {
        if (!this.select.value) throw new Error("Choose a model to load first.");
        this.message.textContent = `Loading ${this.name(this.select.value)}…`;
        await loadLocalModel(this.select.value, { inline: true });
        this.message.textContent = `${this.name(this.select.value)} is loaded.`;
      }),
    );
    unload.addEventListener("click", () =>
      this.act(unload, async () => {
        await unloadLocalModel({ inline: true });
        this.message.textContent = "The chat model is unloaded.";
      }),
    );
    this.node = element("section", { className: "models-section" }, [
      element("h2", { textContent: "Chat model", id: "models-chat-title" }),
      element("div", { className: "engine-controls" }, [label, this.select, choose, load, unload]),
      this.state,
      this.message,
    ]);
    this.node.setAttribute("aria-labelledby", "models-chat-title");
    on<EngineStatusEvent>("local-engine:status", (e) => {
      if (e.role !== "chat") return;
      this.loaded = e.health === "stopped" ? null : (e.model ?? this.loaded);
      this.show(e.health, e.model ?? null, e.error ?? null);
    });
  }

  // The id of the model loaded or loading now, if any.
  get current(): string | null {
    return this.loaded;
  }

  async refresh(): Promise<void> {
    let s: LocalEngineStatus;
    try {
      s = await localEngineStatus({ inline: true });
    } catch (e) {
      this.state.textContent = `Could not read the engine status: ${errorText(e)}`;
      return;
    }
    const models = s.models as unknown as { id: string; display_name: string; quant: string }[];
    const preferred = (s.preferred_model as { id?: string } | null)?.id ?? "";
    clear(this.select);
    this.select.append(element("option", { value: "", textContent: "None" }));
    for (const m of models) {
      this.select.append(element("option", { value: m.id, textContent: `${m.display_name} (${m.quant})` }));
    }
    this.select.value = models.some((m) => m.id === preferred) ? preferred : "";
    const current = s.current_model && typeof s.current_model.id === "string" ? s.current_model.id : null;
    this.loaded = current;
    this.show(s.health, current, s.last_error);
  }

  private name(id: string): string {
    const option = [...this.select.options].find((o) => o.value === id);
    return option ? option.textContent ?? id : id;
  }

  private show(health: string, model: string | null, error: string | null): void {
    const words = HEALTH_WORDS[health] ?? health;
    this.state.dataset.health = health;
    this.state.textContent = `Engine: ${words}${model ? ` (${this.name(model)})` : ""}${error ? `: ${error}` : ""}`;
  }

  private act(button: HTMLButtonElement, work: () => Promise<void>): void {
    this.message.removeAttribute("role");
    void busy(button, work).catch((e) => {
      this.message.setAttribute("role", "alert");
      this.message.textContent = errorText(e);
    });
  }
}

export class EmbeddingChoice {
  readonly node: HTMLElement;
  private readonly select: HTMLSelectElement;
  private readonly toggle: HTMLInputElement;
  private readonly message: HTMLElement;
  private readonly confirmHost: HTMLElement;
  private models: EmbeddingModel[] = [];

  // `download` starts the download of the named embedding model (null: the one to choose).
  constructor(private readonly download: (model: string | null) => void) {
    this.select = element("select", { id: "models-embedding-select" });
    const label = element("label", { htmlFor: "models-embedding-select", textContent: "Embedding model" });
    const choose = element("button", { type: "button", id: "models-embedding-choose", textContent: "Use this model" });
    this.toggle = element("input", { type: "checkbox", id: "models-semantic-toggle" });
    this.toggle.setAttribute("role", "switch");
    const toggleLabel = element("label", { htmlFor: "models-semantic-toggle", textContent: "Semantic search" });
    this.message = element("p", { className: "engine-message", id: "models-embedding-message" });
    this.message.setAttribute("aria-live", "polite");
    this.confirmHost = element("div");
    choose.addEventListener("click", () => void this.choose(choose));
    this.toggle.addEventListener("change", () => void this.switchSearch());
    this.node = element("section", { className: "models-section" }, [
      element("h2", { textContent: "Embedding model and semantic search", id: "models-embedding-title" }),
      element("div", { className: "engine-controls" }, [label, this.select, choose]),
      element("div", { className: "engine-controls" }, [this.toggle, toggleLabel]),
      this.confirmHost,
      this.message,
    ]);
    this.node.setAttribute("aria-labelledby", "models-embedding-title");
    on<boolean>("indexing:settings-changed", (enabled) => {
      if (typeof enabled === "boolean") this.toggle.checked = enabled;
    });
  }

  async refresh(): Promise<void> {
    try {
      const [models, enabled] = await Promise.all([
        getEmbeddingModels({ inline: true }),
        getIndexingEnabled({ inline: true }),
      ]);
      this.models = models;
      this.toggle.checked = enabled;
      clear(this.select);
      for (const m of models) {
        this.select.append(element("option", { value: m.name, textContent: `${m.name} (${m.dimensions} dimensions)` }));
      }
      const current = models.find((m) => m.isDefault);
      if (current) this.select.value = current.name;
      if (models.length === 0) this.message.textContent = "No embedding model is available; download one first.";
      else if (current && !current.isAvailable) this.offerDownload(current.name, false);
    } catch (e) {
      this.fail(e);
    }
  }

  private async choose(button: HTMLButtonElement): Promise<void> {
    const name = this.select.value;
    const current = this.models.find((m) => m.isDefault);
    if (!name || current?.name === name) {
      this.message.textContent = name ? `${name} is already the embedding model.` : "Choose a model first.";
      return;
    }
    this.message.removeAttribute("role");
    try {
      const stats = await getIndexingStats({ inline: true });
      if (stats.embeddedChunks > 0) {
        const sure = await confirmInline(
          this.confirmHost,
          `Switching to ${name} removes the ${stats.embeddedChunks} vectors of the index and embeds every document again. Go on?`,
          "Switch",
        );
        if (!sure) return;
        button.disabled = true;
        this.message.textContent = `Switching to ${name}…`;
        const result = await switchEmbeddingModel(name, { inline: true });
        this.message.textContent = `Switched from ${result.oldModel} to ${result.newModel}; ${result.documentsScheduled} documents are being embedded again.`;
      } else {
        await setDefaultEmbeddingModel(name, { inline: true });
        this.message.textContent = `${name} is the embedding model.`;
      }
      await this.refresh();
    } catch (e) {
      this.fail(e);
    } finally {
      button.disabled = false;
    }
  }

  private async switchSearch(): Promise<void> {
    const on = this.toggle.checked;
    this.toggle.disabled = true;
    this.message.removeAttribute("role");
    this.message.textContent = on ? "Turning semantic search on…" : "Turning semantic search off…";
    try {
      if (on) {
        const r = await enableSemanticSearch({ inline: true });
        this.message.textContent = `Semantic search is on with ${r.model}; ${r.documentsScheduled} documents queued.`;
      } else {
        await disableSemanticSearch({ inline: true });
        this.message.textContent = "Semantic search is off; the vectors are kept.";
      }
    } catch (e) {
      const missing = isEmbeddingModelMissing(e) ? await this.defaultModelName() : null;
      if (missing) this.offerDownload(missing, true);
      else this.fail(e);
      // The switch shows what is stored, whatever the failure left.
      await getIndexingEnabled({ inline: true }).then(
        (enabled) => (this.toggle.checked = enabled),
        (again) => this.fail(again),
      );
    } finally {
      this.toggle.disabled = false;
    }
  }

  // The model the switch turns on: the default one, as the core holds it now.
  private async defaultModelName(): Promise<string | null> {
    try {
      this.models = await getEmbeddingModels({ inline: true });
    } catch {
      // The list read at the last refresh still names it.
    }
    return this.models.find((m) => m.isDefault)?.name ?? null;
  }

  // The model must be downloaded first: said as the status bar says it, with its action
  // right here (this is the page that downloads).
  private offerDownload(model: string, alert: boolean): void {
    const missing = embeddingMissing(model);
    const action = element("button", { type: "button", id: "models-embedding-download", textContent: missing.action });
    action.setAttribute("aria-label", `Download ${model}`);
    action.addEventListener("click", () => this.download(model));
    if (alert) this.message.setAttribute("role", "alert");
    else this.message.removeAttribute("role");
    this.message.replaceChildren(`${missing.why} `, action);
  }

  private fail(e: unknown): void {
    this.message.setAttribute("role", "alert");
    this.message.textContent = errorText(e);
  }
}
