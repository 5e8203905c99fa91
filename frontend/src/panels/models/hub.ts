// Hub search: a query, its pages of results, one repository's GGUF files with their sizes
// and badges, a look into a file's header, and the download of one file.
import type { HubModelSummary, HubRepoFile, HubRepoFiles } from "../../core/api/models";
import { downloadHfModel, hfPreviewFile, hfRepoFiles, hfSearchModels } from "../../core/api/models";
import { clear, element } from "../../core/dom";
import type { Downloads } from "./downloads";
import { showFailure } from "./failure";
import { badgeText, badgeWords, bytesText } from "./format";

export class HubSearch {
  readonly node: HTMLElement;
  private readonly input: HTMLInputElement;
  private readonly results: HTMLElement;
  private readonly more: HTMLButtonElement;
  private readonly note: HTMLElement;
  private readonly files: HTMLElement;
  private cursor: string | null = null;
  // The repository whose files are shown, and each file's row by its path.
  private shown: { repo: string; status: HTMLElement; rows: Map<string, HTMLElement> } | null = null;
  private query = "";
  // Answers of an older search are dropped when a newer one has started.
  private generation = 0;

  constructor(private readonly downloads: Downloads) {
    this.input = element("input", { type: "search", id: "models-hub-query", placeholder: "Search GGUF models" });
    const label = element("label", { htmlFor: "models-hub-query", className: "visually-hidden", textContent: "Search the hub" });
    const go = element("button", { type: "submit", id: "models-hub-search", textContent: "Search" });
    const form = element("form", { className: "hub-form", id: "models-hub-form" }, [label, this.input, go]);
    form.setAttribute("role", "search");
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      void this.search(this.input.value.trim(), null);
    });
    this.note = element("p", { className: "empty hub-note" });
    this.note.setAttribute("aria-live", "polite");
    this.results = element("ul", { className: "hub-results", id: "models-hub-results" });
    this.results.setAttribute("aria-label", "Hub results");
    this.more = element("button", { type: "button", className: "secondary", id: "models-hub-more", textContent: "More results" });
    this.more.hidden = true;
    this.more.addEventListener("click", () => void this.search(this.query, this.cursor));
    this.files = element("div", { className: "hub-files", id: "models-hub-files" });
    this.node = element("section", { className: "models-section" }, [
      element("h2", { textContent: "Search the hub", id: "models-hub-title" }),
      form,
      this.note,
      this.results,
      this.more,
      this.files,
    ]);
    this.node.setAttribute("aria-labelledby", "models-hub-title");
  }

  private async search(query: string, cursor: string | null): Promise<void> {
    if (!query) {
      this.note.textContent = "Type what to look for first.";
      return;
    }
    const generation = ++this.generation;
    this.query = query;
    this.note.removeAttribute("role");
    this.note.textContent = "Searching…";
    if (!cursor) {
      clear(this.results);
      clear(this.files);
    }
    try {
      const page = await hfSearchModels(query, cursor, { inline: true });
      if (generation !== this.generation) return;
      for (const m of page.models) this.results.append(this.result(m));
      this.cursor = page.next_cursor;
      this.more.hidden = !page.next_cursor;
      const count = this.results.children.length;
      this.note.textContent = count === 0 ? `No GGUF models match “${query}”.` : `${count} models found.`;
    } catch (e) {
      if (generation !== this.generation) return;
      showFailure(this.note, "The search failed", e, () => void this.search(query, cursor));
    }
  }

  private result(m: HubModelSummary): HTMLElement {
    const show = element("button", { type: "button", className: "hub-show secondary", textContent: "Show files" });
    show.setAttribute("aria-label", `Show the files of ${m.id}`);
    show.addEventListener("click", () => void this.showFiles(m.id));
    const facts = [`${m.downloads.toLocaleString()} downloads`, `${m.likes.toLocaleString()} likes`];
    if (m.gated !== "no") facts.push("gated: needs an access token");
    return element("li", { className: "hub-result", dataset: { repo: m.id } }, [
      element("span", { className: "hub-repo", textContent: m.id }),
      element("span", { className: "hub-facts", textContent: facts.join(" · ") }),
      show,
    ]);
  }

  // After an install or a delete: each shown file says again whether it is installed.
  async refreshFiles(): Promise<void> {
    const shown = this.shown;
    if (!shown) return;
    let answer: HubRepoFiles;
    try {
      answer = await hfRepoFiles(shown.repo, { inline: true });
    } catch (e) {
      if (this.shown !== shown) return;
      showFailure(shown.status, `Could not list the files of ${shown.repo} again`, e, () => void this.refreshFiles());
      return;
    }
    if (this.shown !== shown) return;
    for (const f of answer.files) {
      const row = shown.rows.get(f.path);
      const action = row?.querySelector(".hub-action");
      if (!row || !action) continue;
      const installed = action.classList.contains("tag-installed");
      if (installed !== f.downloaded) action.replaceWith(this.action(answer, f));
    }
  }

  private async showFiles(repo: string): Promise<void> {
    this.shown = null;
    clear(this.files);
    const status = element("p", { className: "empty", textContent: `Listing the files of ${repo}…` });
    status.setAttribute("aria-live", "polite");
    this.files.append(status);
    let answer: HubRepoFiles;
    try {
      answer = await hfRepoFiles(repo, { inline: true });
    } catch (e) {
      showFailure(status, `Could not list the files of ${repo}`, e, () => void this.showFiles(repo));
      return;
    }
    const gguf = answer.files;
    status.textContent =
      gguf.length === 0
        ? `${repo} has no GGUF files.`
        : `${repo}: ${gguf.length} GGUF files${answer.license ? `, licence ${answer.license}` : ""}.`;
    const list = element("ul", { className: "hub-file-list", dataset: { repo } });
    list.setAttribute("aria-label", `Files of ${repo}`);
    const rows = new Map<string, HTMLElement>();
    for (const f of gguf) {
      const row = this.file(answer, f);
      rows.set(f.path, row);
      list.append(row);
    }
    this.files.append(list);
    this.shown = { repo, status, rows };
    list.querySelector<HTMLButtonElement>("button")?.focus();
  }

  private file(repo: HubRepoFiles, f: HubRepoFile): HTMLElement {
    const badge = element("span", {
      className: `badge badge-${f.compat.badge}`,
      textContent: badgeWords(f.compat.badge),
      title: badgeText(f.compat),
    });
    badge.setAttribute("aria-label", badgeText(f.compat));
    const info = element("span", { className: "hub-file-info" });
    info.setAttribute("aria-live", "polite");
    const check = element("button", { type: "button", className: "secondary hub-check", textContent: "Check" });
    check.setAttribute("aria-label", `Read the header of ${f.path}`);
    check.addEventListener("click", async () => {
      info.textContent = "Reading the header…";
      try {
        const p = await hfPreviewFile(repo.repo, f.path, f.size_bytes, { inline: true });
        const parts = [p.kind, p.architecture, p.context_length ? `${p.context_length} tokens` : null, p.reason];
        info.textContent = parts.filter(Boolean).join(" · ");
      } catch (e) {
        showFailure(info, "Could not read the header", e, () => check.click());
      }
    });
    const action = this.action(repo, f);
    return element("li", { className: "hub-file", dataset: { path: f.path, quant: f.quant } }, [
      element("span", { className: "hub-file-path", textContent: f.path }),
      element("span", { className: "quant-size", textContent: bytesText(f.size_bytes) }),
      badge,
      check,
      action,
      info,
    ]);
  }

  private action(repo: HubRepoFiles, f: HubRepoFile): HTMLElement {
    if (f.downloaded) return element("span", { className: "tag tag-installed hub-action", textContent: "Installed" });
    if (f.split) return element("span", { className: "tag hub-action", textContent: "Split file: not supported" });
    const button = element("button", { type: "button", className: "hub-download hub-action", textContent: "Download" });
    button.setAttribute("aria-label", `Download ${f.path}, ${bytesText(f.size_bytes)}`);
    button.addEventListener("click", () =>
      this.downloads.start(repo.model_id, f.quant, `${repo.repo} ${f.quant}`, () =>
        downloadHfModel(repo.repo, f.path, repo.license, { inline: true }),
      ),
    );
    return button;
  }
}
