// The curated catalogue: each model with its description, and each of its files with its
// size, its memory badge on this machine and a download button.
import type { CatalogueModel, CatalogueQuant, CuratedCatalogue } from "../../core/api/models";
import { downloadModel, listCuratedModels } from "../../core/api/models";
import { errorText } from "../../core/errors";
import { clear, element } from "../../core/dom";
import type { Downloads } from "./downloads";
import { badgeText, badgeWords, bytesText } from "./format";

export class Catalogue {
  readonly node: HTMLElement;
  private readonly list: HTMLElement;
  private readonly note: HTMLElement;
  private shown: CuratedCatalogue | null = null;

  constructor(private readonly downloads: Downloads) {
    this.list = element("ul", { className: "catalogue-list", id: "models-catalogue" });
    this.list.setAttribute("aria-label", "Recommended models");
    this.note = element("p", { className: "empty", textContent: "Reading the catalogue…" });
    this.note.setAttribute("aria-live", "polite");
    this.node = element("section", { className: "models-section" }, [
      element("h2", { textContent: "Recommended models", id: "models-catalogue-title" }),
      this.note,
      this.list,
    ]);
    this.node.setAttribute("aria-labelledby", "models-catalogue-title");
  }

  async refresh(): Promise<void> {
    try {
      this.render(await listCuratedModels({ inline: true }));
    } catch (e) {
      this.note.hidden = false;
      this.note.textContent = `Could not read the model catalogue: ${errorText(e)}`;
      this.note.setAttribute("role", "alert");
    }
  }

  // Downloads the embedding model of that name (or id), else the catalogue's default one, in
  // its suggested file; false when the catalogue has none.
  async downloadEmbedding(name: string | null): Promise<boolean> {
    const catalogue = this.shown ?? (await listCuratedModels({ inline: true }));
    const embedding = catalogue.models.filter((m) => m.role === "embedding");
    const model =
      embedding.find((m) => name !== null && (m.id === name || m.display_name === name)) ??
      embedding.find((m) => m.is_default) ??
      embedding[0];
    const quant = model && (model.quants.find((q) => q.recommended) ?? model.quants[0]);
    if (!model || !quant) return false;
    this.downloads.start(model.id, quant.quant, `${model.display_name} ${quant.quant}`, () =>
      downloadModel(model.id, quant.quant, { inline: true }),
    );
    return true;
  }

  private render(catalogue: CuratedCatalogue): void {
    this.shown = catalogue;
    clear(this.list);
    this.note.hidden = catalogue.models.length > 0;
    this.note.textContent = "The catalogue is empty.";
    for (const model of catalogue.models) {
      this.list.append(this.card(model, model.id === catalogue.recommended_model_id));
    }
  }

  private card(model: CatalogueModel, recommended: boolean): HTMLElement {
    const facts = [
      model.role === "chat" ? "Chat" : "Embedding",
      model.param_billions ? `${Number(model.param_billions.toPrecision(3))} B parameters` : null,
      `${model.context_length.toLocaleString()} tokens of context`,
      model.license ? `licence ${model.license}` : null,
    ].filter((f): f is string => f !== null);
    const quants = element("ul", { className: "quant-list" });
    for (const q of model.quants) quants.append(this.quant(model, q));
    return element("li", { className: "model-card", dataset: { modelId: model.id } }, [
      element("div", { className: "model-card-head" }, [
        element("span", { className: "model-name", textContent: model.display_name }),
        recommended && element("span", { className: "tag tag-recommended", textContent: "Recommended for this machine" }),
      ]),
      element("p", { className: "model-purpose", textContent: model.purpose }),
      element("p", { className: "model-facts", textContent: facts.join(" · ") }),
      quants,
    ]);
  }

  private quant(model: CatalogueModel, q: CatalogueQuant): HTMLElement {
    const label = `${model.display_name} ${q.quant}`;
    const badge = element("span", {
      className: `badge badge-${q.compat.badge}`,
      textContent: badgeWords(q.compat.badge),
      title: badgeText(q.compat),
    });
    badge.setAttribute("aria-label", badgeText(q.compat));
    const action = q.downloaded
      ? element("span", { className: "tag", textContent: "Installed" })
      : element("button", { type: "button", className: "quant-download", textContent: "Download" });
    if (action instanceof HTMLButtonElement) {
      action.setAttribute("aria-label", `Download ${label}, ${bytesText(q.size_bytes)}`);
      action.addEventListener("click", () =>
        this.downloads.start(model.id, q.quant, label, () => downloadModel(model.id, q.quant, { inline: true })),
      );
    }
    return element("li", { className: "quant-row", dataset: { quant: q.quant } }, [
      element("span", { className: "quant-name", textContent: q.quant + (q.recommended ? " (suggested)" : "") }),
      element("span", { className: "quant-size", textContent: bytesText(q.size_bytes) }),
      badge,
      action,
    ]);
  }
}
