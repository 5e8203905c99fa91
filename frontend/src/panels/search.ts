// The search view of the sidebar: one field, two kinds of result. The line search over the
// workspace files always answers; the semantic search over the index answers when semantic
// search is on. Hits are grouped by document with their section and a snippet, and open the
// document at the hit's line.
import "./search.css";
import { readDocumentFile } from "../core/api/documents";
import {
  getDefaultEmbeddingModel,
  getIndexingEnabled,
  isEmbeddingModelReady,
  searchChunks,
  searchWorkspaceFile,
  searchWorkspaceGrouped,
  type ChunkSearchHit,
  type FileSearchHit,
} from "../core/api/search";
import { clear, element } from "../core/dom";
import { errorText } from "../core/errors";
import { on } from "../core/events";
import type { Hub } from "../core/hub";
import type { Panel } from "../core/workbench";
import {
  fileLineOfBodyLine,
  fileLineOfBodyOffset,
  queryWords,
  sectionOfBodyLine,
  segments,
  snippet,
} from "./search-hits";

const DEBOUNCE_MS = 250;
// Line hits come grouped by file: a few of each file, the files up to a limit; a file's
// "more" asks for up to MORE_LIMIT of its own.
export const PER_FILE = 3;
export const FILE_LIMIT = 100;
export const MORE_LIMIT = 200;
export const SEMANTIC_LIMIT = 10;
// Documents read to name the sections of line hits; hits in further documents show none.
const SECTION_READS = 20;
// A query longer than this is cut: no one types more, and the core reads every file for it.
const MAX_QUERY = 500;

type Kind = "text" | "semantic";

interface ShownHit {
  kind: Kind;
  path: string;
  title: string;
  section: string;
  // Why no section could be named.
  sectionError?: string | undefined;
  text: string;
  terms: string[];
  // The body line or offset the core gave, turned into a file line when opened.
  bodyLine?: number;
  bodyOffset?: number;
  // Lines of the file that hold the query (line hits).
  fileHits?: number;
}

// Semantic search: on, off (and why), or not known yet.
interface SemanticState {
  on: boolean;
  note: string;
}

export function searchPanel(): Panel {
  let view: SearchView | null = null;
  return {
    id: "search",
    title: "Search",
    slot: "sidebar",
    shortcut: "F",
    mount(host, hub) {
      view = new SearchView(host, hub);
    },
    shown() {
      view?.shown();
    },
  };
}

class SearchView {
  private readonly field = element("input", {
    type: "search",
    id: "search-field",
    className: "search-field",
    placeholder: "Search the documents",
    autocomplete: "off",
    spellcheck: false,
  });
  private readonly state = element("p", { id: "search-state", className: "search-state" });
  private readonly semanticNote = element("p", { id: "search-semantic-note", className: "search-note" });
  private readonly textList = element("div", { id: "search-text-results", className: "search-results" });
  private readonly semanticList = element("div", { id: "search-semantic-results", className: "search-results" });
  private timer: ReturnType<typeof setTimeout> | undefined;
  // Each query takes the next number; an answer is shown only while its number is the last.
  private generation = 0;
  private semantic: SemanticState = { on: false, note: "" };
  private semanticChecked: Promise<void> | null = null;
  private readonly texts = new Map<string, Promise<string | Error>>();

  constructor(
    private readonly host: HTMLElement,
    private readonly hub: Hub,
  ) {
    this.field.setAttribute("aria-label", "Search the documents");
    this.field.setAttribute("aria-describedby", "search-state");
    this.field.maxLength = MAX_QUERY;
    this.state.setAttribute("role", "status");
    this.state.setAttribute("aria-live", "polite");
    this.semanticNote.hidden = true;
    const textSection = element("section", { className: "search-kind" }, [
      element("h3", { textContent: "In the text" }),
      this.textList,
    ]);
    const semanticSection = element("section", { className: "search-kind" }, [
      element("h3", { textContent: "By meaning" }),
      this.semanticNote,
      this.semanticList,
    ]);
    textSection.setAttribute("aria-label", "Text matches");
    semanticSection.setAttribute("aria-label", "Semantic matches");
    host.append(
      element("header", { className: "panel-header" }, [element("h2", { textContent: "Search" })]),
      element("div", { className: "search-box" }, [this.field, this.state]),
      textSection,
      semanticSection,
    );
    this.field.addEventListener("input", () => this.queue());
    this.field.addEventListener("keydown", (e) => this.onFieldKey(e));
    host.addEventListener("keydown", (e) => this.onHitKey(e));
    // The shortcut shows the view and focuses its tab (the frame does both, before this
    // listener runs); typing is what one comes for, so the field takes the focus.
    document.addEventListener("keydown", (e) => {
      if (e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && e.key.toUpperCase() === "F" && !host.hidden) {
        this.field.focus();
        this.field.select();
      }
    });
    // The menu's Search Workspace: the view shows (its `shown` takes the focus to the field).
    hub.on("focus-search", () => hub.send("show", "search"));
    on<boolean>("indexing:settings-changed", () => {
      this.semanticChecked = null;
      void this.run(this.field.value);
    });
    this.render([], [], "");
    void this.checkSemantic().then(() => this.showNote());
  }

  shown(): void {
    this.semanticChecked = null;
    void this.checkSemantic().then(() => this.showNote());
    this.field.focus();
    this.field.select();
  }

  private showNote(): void {
    this.semanticNote.hidden = this.semantic.on || this.semantic.note === "";
    this.semanticNote.textContent = this.semantic.note;
  }

  private queue(): void {
    clearTimeout(this.timer);
    const query = this.field.value;
    // An emptied field clears at once; older answers still on the way are dropped.
    if (query.trim() === "") {
      this.generation++;
      this.render([], [], "");
      return;
    }
    this.timer = setTimeout(() => void this.run(query), DEBOUNCE_MS);
  }

  // Whether semantic search can answer, checked once per showing of the view and after the
  // switch changes; the reason in words when it cannot.
  private checkSemantic(): Promise<void> {
    this.semanticChecked ??= (async () => {
      try {
        if (!(await getIndexingEnabled({ inline: true }))) {
          this.semantic = { on: false, note: "Semantic search is off. Switch it on in Models to search by meaning." };
          return;
        }
        const model = await getDefaultEmbeddingModel({ inline: true }).catch(() => null);
        if (!model) {
          this.semantic = { on: false, note: "No embedding model is chosen. Choose one in Models to search by meaning." };
          return;
        }
        if (!(await isEmbeddingModelReady(model.name, { inline: true }))) {
          this.semantic = {
            on: false,
            note: `The embedding model ${model.name} is not downloaded. Download it in Models to search by meaning.`,
          };
          return;
        }
        this.semantic = { on: true, note: "" };
      } catch (e) {
        this.semantic = { on: false, note: `Could not tell whether semantic search is on: ${errorText(e)}` };
      }
    })();
    return this.semanticChecked;
  }

  private async run(query: string): Promise<void> {
    const q = query.trim().slice(0, MAX_QUERY);
    if (q === "") return;
    const generation = ++this.generation;
    const current = () => generation === this.generation;
    this.texts.clear();
    this.state.textContent = "Searching…";
    this.state.dataset.state = "searching";
    // Hits of the query before stay until this one's arrive, dimmed.
    for (const list of [this.textList, this.semanticList]) list.setAttribute("aria-busy", "true");

    // Each kind shows as soon as it answers: the semantic one may wait for its engine to load.
    let textHits: ShownHit[] | Error | null = null;
    let semanticHits: ShownHit[] | Error | null = null;
    const show = () => {
      if (current()) this.render(textHits, semanticHits, q);
    };
    const text = searchWorkspaceGrouped(q, PER_FILE, FILE_LIMIT, { inline: true })
      .then(
        // A query typed over meanwhile reads no documents for its sections.
        (hits) => (current() ? this.textHits(hits, q) : []),
        (e) => new Error(`The text search failed: ${errorText(e)}`),
      )
      .then((hits) => {
        textHits = hits;
        show();
      });
    const semantic = this.semanticHits(q).then((hits) => {
      semanticHits = hits;
      show();
    });
    await Promise.all([text, semantic]);
  }

  // The semantic hits, none while semantic search is off, or the failure in words.
  private async semanticHits(query: string): Promise<ShownHit[] | Error> {
    await this.checkSemantic();
    if (!this.semantic.on) return [];
    try {
      const answer = await searchChunks(query, SEMANTIC_LIMIT, { inline: true });
      if (answer.status === "service_unavailable")
        return new Error("Semantic search is not available now: the embedding model did not answer.");
      return answer.results.filter((r) => r.filePath).map((r) => this.semanticHit(r, query));
    } catch (e) {
      return new Error(`The semantic search failed: ${errorText(e)}`);
    }
  }

  private async textHits(hits: FileSearchHit[], query: string): Promise<ShownHit[]> {
    const paths = [...new Set(hits.map((h) => h.filePath))].slice(0, SECTION_READS);
    const texts = new Map<string, string | Error>();
    await Promise.all(paths.map(async (p) => texts.set(p, await this.textOf(p))));
    return hits.map((h) => {
      const text = texts.get(h.filePath);
      return {
        kind: "text" as const,
        path: h.filePath,
        title: h.fileName,
        section: typeof text === "string" ? sectionOfBodyLine(text, h.lineNumber) : "",
        sectionError: text instanceof Error ? `Section unknown: ${text.message}` : undefined,
        text: h.lineContent,
        terms: [query],
        bodyLine: h.lineNumber,
        fileHits: h.fileHits,
      };
    });
  }

  private semanticHit(r: ChunkSearchHit, query: string): ShownHit {
    return {
      kind: "semantic",
      path: r.filePath!,
      title: r.documentTitle || r.filePath!,
      section: r.sectionPath ?? "",
      text: r.content,
      terms: queryWords(query),
      bodyOffset: r.startOffset ?? 0,
    };
  }

  // A document's text, read once per query; the failure when it cannot be read (the hit
  // then says why it names no section, and opens at the line the core gave).
  private textOf(path: string): Promise<string | Error> {
    let text = this.texts.get(path);
    if (!text) {
      text = readDocumentFile(path, { inline: true }).catch((e) => new Error(errorText(e)));
      this.texts.set(path, text);
    }
    return text;
  }

  // `null`: that kind has not answered yet.
  private render(textHits: ShownHit[] | Error | null, semanticHits: ShownHit[] | Error | null, query: string): void {
    if (textHits) this.fill(this.textList, textHits, "text", query, `No line contains “${query}”.`);
    this.showNote();
    if (semanticHits) {
      const semantic = this.semantic.on || semanticHits instanceof Error ? semanticHits : [];
      this.fill(this.semanticList, semantic, "semantic", query, this.semantic.on ? "Nothing near in meaning." : "");
    }
    // The query whose answers are all shown, for whoever watches the view from outside.
    if (textHits !== null && semanticHits !== null) this.host.dataset.answered = query;
    const count = (h: ShownHit[] | Error | null) => (h instanceof Array ? h.length : 0);
    const total = count(textHits) + count(semanticHits);
    const files = new Set([textHits, semanticHits].flatMap((h) => (h instanceof Array ? h.map((x) => x.path) : []))).size;
    const inFiles = files > 1 ? ` in ${files} files` : "";
    if (query === "") {
      this.state.textContent = "Type to search the documents.";
      this.state.dataset.state = "idle";
    } else if (textHits === null || semanticHits === null) {
      this.state.textContent = total > 0 ? `${total} result${total === 1 ? "" : "s"} so far, searching…` : "Searching…";
      this.state.dataset.state = "searching";
    } else if (textHits instanceof Error && (semanticHits instanceof Error || !this.semantic.on)) {
      this.state.textContent = "The search failed.";
      this.state.dataset.state = "error";
    } else if (total === 0) {
      this.state.textContent = `No results for “${query}”.`;
      this.state.dataset.state = "empty";
    } else {
      this.state.textContent = `${total} result${total === 1 ? "" : "s"}${inFiles}`;
      this.state.dataset.state = "done";
    }
  }

  private fill(list: HTMLElement, hits: ShownHit[] | Error, kind: Kind, query: string, empty: string): void {
    clear(list);
    list.removeAttribute("aria-busy");
    list.hidden = false;
    if (hits instanceof Error) {
      const p = element("p", { className: "search-error", textContent: hits.message });
      p.setAttribute("role", "alert");
      list.append(p);
      return;
    }
    if (hits.length === 0) {
      list.hidden = query === "" || empty === "";
      list.append(element("p", { className: "search-note", textContent: empty }));
      return;
    }
    // Grouped by document in the order of their best hit.
    const groups = new Map<string, ShownHit[]>();
    for (const h of hits) {
      const group = groups.get(h.path);
      if (group) group.push(h);
      else groups.set(h.path, [h]);
    }
    for (const [path, group] of groups) {
      const items = element("ul", { className: "search-hits" });
      for (const h of group) items.append(element("li", {}, [this.hitButton(h)]));
      const total = group[0]!.fileHits ?? group.length;
      const heading = element("div", { className: "search-doc", title: path }, [
        element("span", { className: "search-doc-name", textContent: group[0]!.title }),
        kind === "text" ? element("span", { className: "search-doc-count", textContent: String(total) }) : "",
      ]);
      heading.querySelector(".search-doc-count")?.setAttribute("aria-label", `${total} matching line${total === 1 ? "" : "s"}`);
      const box = element("div", { className: "search-group", dataset: { path, kind } }, [heading, items]);
      if (kind === "text" && total > group.length) box.append(this.moreButton(box, items, group, query));
      list.append(box);
    }
    const limitNote =
      kind === "text"
        ? groups.size >= FILE_LIMIT && `Only the first ${FILE_LIMIT} files are shown; a longer query narrows them.`
        : hits.length >= SEMANTIC_LIMIT && `Only the first ${SEMANTIC_LIMIT} are shown; a longer query narrows them.`;
    if (limitNote) list.append(element("p", { className: "search-note search-limit", textContent: limitNote }));
  }

  // "N more in this file": asks the core for the file's own hits and shows them in its group.
  private moreButton(box: HTMLElement, items: HTMLElement, group: ShownHit[], query: string): HTMLElement {
    const first = group[0]!;
    const total = first.fileHits ?? group.length;
    const more = element("button", {
      type: "button",
      className: "search-more",
      textContent: `${total - group.length} more in this file`,
    });
    const generation = this.generation;
    more.addEventListener("click", async () => {
      more.disabled = true;
      more.textContent = "Loading…";
      let hits: FileSearchHit[] | Error;
      try {
        hits = await searchWorkspaceFile(query, first.path, MORE_LIMIT, { inline: true });
      } catch (e) {
        hits = new Error(errorText(e));
      }
      if (generation !== this.generation) return;
      const note = (text: string, error = false) => {
        const p = element("p", { className: error ? "search-error" : "search-note", textContent: text });
        if (error) p.setAttribute("role", "alert");
        more.replaceWith(p);
      };
      if (hits instanceof Error) return note(`Could not show more of this file: ${hits.message}`, true);
      if (hits.length === 0) return note("No more matches: the file was changed or deleted since the search.");
      const shown = await this.textHits(hits, query);
      if (generation !== this.generation) return;
      clear(items);
      for (const h of shown) items.append(element("li", {}, [this.hitButton(h)]));
      const count = box.querySelector(".search-doc-count");
      const now = hits[0]!.fileHits ?? hits.length;
      if (count) count.textContent = String(now);
      if (now > hits.length) note(`The first ${hits.length} of ${now} are shown; a longer query narrows them.`);
      else more.remove();
    });
    return more;
  }

  private hitButton(hit: ShownHit): HTMLButtonElement {
    const text = element("span", { className: "search-snippet" });
    for (const s of segments(snippet(hit.text, hit.terms), hit.terms)) {
      text.append(s.match ? element("mark", { textContent: s.text }) : document.createTextNode(s.text));
    }
    const button = element("button", {
      type: "button",
      className: "search-hit",
      dataset: { path: hit.path, kind: hit.kind, section: hit.section },
    });
    if (hit.bodyLine !== undefined) button.dataset.line = String(hit.bodyLine);
    // A chunk under no heading has the document's title as its section: not said twice.
    const section = hit.section !== hit.title ? hit.section : "";
    button.append(
      section ? element("span", { className: "search-section", textContent: section }) : "",
      hit.sectionError ? element("span", { className: "search-section search-section-error", textContent: hit.sectionError }) : "",
      text,
    );
    button.setAttribute(
      "aria-label",
      `${hit.title}${hit.section ? `, ${hit.section}` : ""}: ${hit.text.replace(/\s+/gu, " ").slice(0, 160)}`,
    );
    button.addEventListener("click", () => void this.open(hit));
    return button;
  }

  // Opens the document at the hit, as a line of the whole file.
  private async open(hit: ShownHit): Promise<void> {
    const text = await this.textOf(hit.path);
    let line: number | undefined;
    if (hit.bodyLine !== undefined)
      line = typeof text === "string" ? fileLineOfBodyLine(text, hit.bodyLine) : hit.bodyLine;
    else if (typeof text === "string" && hit.bodyOffset !== undefined) line = fileLineOfBodyOffset(text, hit.bodyOffset);
    // Kept on the view, so what was asked of the editor can be seen from outside.
    this.host.dataset.openedPath = hit.path;
    this.host.dataset.openedLine = line === undefined ? "" : String(line);
    this.hub.send("open", line === undefined ? { path: hit.path } : { path: hit.path, line });
  }

  private hits(): HTMLButtonElement[] {
    return [...this.textList.querySelectorAll<HTMLButtonElement>(".search-hit"), ...this.semanticList.querySelectorAll<HTMLButtonElement>(".search-hit")];
  }

  private onFieldKey(e: KeyboardEvent): void {
    if (e.key === "ArrowDown") {
      this.hits()[0]?.focus();
      e.preventDefault();
    } else if (e.key === "Enter") {
      // Enter searches at once, without waiting for the pause.
      clearTimeout(this.timer);
      void this.run(this.field.value);
      e.preventDefault();
    } else if (e.key === "Escape" && this.field.value !== "") {
      this.field.value = "";
      this.queue();
      e.preventDefault();
    }
  }

  private onHitKey(e: KeyboardEvent): void {
    const target = e.target;
    if (!(target instanceof HTMLButtonElement) || !target.classList.contains("search-hit")) return;
    const hits = this.hits();
    const at = hits.indexOf(target);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      const next = e.key === "ArrowDown" ? hits[at + 1] : at === 0 ? this.field : hits[at - 1];
      next?.focus();
      e.preventDefault();
    } else if (e.key === "Home" || e.key === "End") {
      hits[e.key === "Home" ? 0 : hits.length - 1]?.focus();
      e.preventDefault();
    } else if (e.key === "Enter") {
      target.click();
      e.preventDefault();
    }
  }
}
