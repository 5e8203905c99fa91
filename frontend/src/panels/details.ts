// The details of the shown document, below the outline: what its front matter says, its
// words, its place in the semantic index and what AI requests about it cost. Read again
// when another document shows, when the watcher reports its file changed and when the index
// embeds it.
import "./details.css";
import { getDocumentCost, getDocumentDetails, getDocumentEmbeddingStats, type DocumentDetails } from "../core/api/details";
import { getIndexingEnabled, isDocumentEmbedded } from "../core/api/indexing";
import type { WorkspaceRoot } from "../core/api/workspace";
import { fileExists } from "../core/api/workspace";
import { documentIndexState, type IndexRemedy } from "../core/index-state";
import type { Hub } from "../core/hub";
import { clear, element } from "../core/dom";
import { errorText } from "../core/errors";
import { on } from "../core/events";
import { detailsForm } from "./details-edit";
import type { Panel } from "../core/workbench";

type Row = [label: string, value: string];

function listText(values: string[]): string {
  return values.length > 0 ? values.join(", ") : "";
}

function dateText(rfc3339: string): string {
  const ms = Date.parse(rfc3339);
  return Number.isNaN(ms) ? rfc3339 : new Date(ms).toLocaleString();
}

function detailRows(d: DocumentDetails): Row[] {
  const rows: Row[] = [
    ["Title", d.title ?? ""],
    ["Summary", d.summary ?? ""],
    ["Tags", listText(d.tags)],
    ["Category", d.category ?? ""],
    ["Source", d.source ?? ""],
    ["Status", d.status],
    // Japanese and Chinese are counted in characters, and say so.
    d.countUnit === "characters" ? ["Characters", d.characterCount.toLocaleString()] : ["Words", d.wordCount.toLocaleString()],
    // A time the document does not hold is shown as missing, never made up.
    ["Created", d.created ? dateText(d.created) : "—"],
    ["Modified", d.modified ? dateText(d.modified) : "—"],
  ];
  if (d.memory) {
    rows.push(
      ["Kind", d.memory.documentType ?? ""],
      ["Language", d.memory.language ?? ""],
      ["Tone", d.memory.tone ?? ""],
      ["Focus", d.memory.focus ?? ""],
      ["Constraints", listText(d.memory.constraints)],
    );
  }
  for (const p of d.properties) rows.push([p.key, Array.isArray(p.value) ? listText(p.value) : p.value]);
  return rows.filter(([, v]) => v !== "");
}

function definitionList(id: string, rows: Row[]): HTMLElement {
  const list = element("dl", { className: "details-list", id });
  for (const [label, value] of rows) {
    list.append(element("dt", { textContent: label }), element("dd", { textContent: value }));
  }
  return list;
}

// The document's place in the index, in the words the rest of the window uses, and what
// to do about it.
async function indexRows(path: string, id: string, roots: readonly WorkspaceRoot[] | null): Promise<{ rows: Row[]; remedy?: IndexRemedy }> {
  const semanticOn = await getIndexingEnabled({ inline: true });
  if (id === "") {
    const state = documentIndexState({ path, id, roots, semanticOn, totalChunks: 0, embedded: false });
    return { rows: [["Index", state.text]], remedy: state.remedy };
  }
  const [embedded, stats, cost] = await Promise.all([
    isDocumentEmbedded(id, { inline: true }),
    getDocumentEmbeddingStats(id, { inline: true }),
    getDocumentCost(id, { inline: true }),
  ]);
  const state = documentIndexState({ path, id, roots, semanticOn, totalChunks: stats.totalChunks, embedded });
  const rows: Row[] = [["Index", state.text]];
  if (stats.totalChunks > 0) rows.push(["Chunks", `${stats.embeddedChunks} of ${stats.totalChunks} embedded`]);
  if (stats.modelsUsed.length > 0) rows.push(["Model", listText(stats.modelsUsed)]);
  if (cost.total_queries > 0) {
    rows.push(["AI cost", `$${cost.total_cost_usd.toFixed(4)} over ${cost.total_queries} request${cost.total_queries === 1 ? "" : "s"}`]);
    if (cost.most_used_model) rows.push(["Most used", cost.most_used_model]);
  }
  return { rows, remedy: state.remedy };
}

function remedyButton(remedy: IndexRemedy, hub: Hub): HTMLButtonElement {
  const b = element("button", { type: "button", id: "details-index-remedy", className: "secondary", textContent: remedy.label });
  b.addEventListener("click", () => {
    if (remedy.kind === "index-folder") hub.send("index-folder", remedy.root);
    else hub.send("show", "models");
  });
  return b;
}

export function detailsPanel(): Panel {
  return {
    id: "details",
    title: "Details",
    slot: "details",
    mount(host, hub) {
      const body = element("div", { className: "details-body", id: "details-body" });
      body.setAttribute("aria-live", "polite");
      host.append(element("header", { className: "panel-header" }, [element("h2", { textContent: "Details" })]), body);
      let path: string | null = null;
      let documentId = "";
      // Each load takes the next number; a slower earlier answer is not shown over it.
      let generation = 0;
      // The edit form shows: a change on disk does not read the details over it.
      let editing = false;
      let roots: WorkspaceRoot[] | null = null;

      const message = (text: string, error = false) => {
        clear(body);
        const p = element("p", { className: error ? "details-error" : "empty", textContent: text });
        if (error) p.setAttribute("role", "alert");
        body.append(p);
      };

      // The form in place of the list; the list again after a save or a cancel.
      const editButton = (shown: string, details: DocumentDetails) => {
        const b = element("button", { type: "button", id: "details-edit", textContent: "Edit details" });
        b.addEventListener("click", () => {
          const form = detailsForm(shown, details, {
            saved: (after) => {
              editing = false;
              // A new title renamed the file: the tab and the tree follow.
              if (after !== shown) hub.send("renamed", { from: shown, to: after });
              void load();
            },
            cancelled: () => {
              editing = false;
              void load();
            },
          });
          body.querySelector("#details-document")?.replaceWith(form);
          b.remove();
          editing = true;
          form.querySelector("input")?.focus();
        });
        return b;
      };

      const load = async () => {
        const current = ++generation;
        const shown = path;
        if (shown === null) return message("No document open.");
        try {
          const details = await getDocumentDetails(shown, { inline: true });
          if (current !== generation) return;
          documentId = details.id;
          clear(body);
          body.append(definitionList("details-document", detailRows(details)), editButton(shown, details));
          const index = element("div", { id: "details-index" });
          body.append(element("h3", { className: "details-heading", textContent: "Index" }), index);
          try {
            const { rows, remedy } = await indexRows(shown, details.id, roots);
            if (current !== generation) return;
            index.append(definitionList("details-index-list", rows));
            if (remedy) index.append(remedyButton(remedy, hub));
          } catch (e) {
            if (current !== generation) return;
            const p = element("p", { className: "details-error", textContent: `Could not read the index state: ${errorText(e)}` });
            p.setAttribute("role", "alert");
            index.append(p);
          }
        } catch (e) {
          if (current !== generation) return;
          // A file gone from the disk is a state of the document, not a failure to explain.
          const exists = await fileExists(shown, { inline: true }).catch(() => true);
          if (current !== generation) return;
          if (!exists)
            return message("This document was deleted. Its text is only in its tab: the bar above the editor can make the file again.");
          message(`Could not read the details of ${shown}: ${errorText(e)}`, true);
        }
      };

      hub.on("active-document", (doc) => {
        // The text changes with typing; the details are the file's, read when another shows.
        const next = doc?.path ?? null;
        if (next === path) return;
        path = next;
        documentId = "";
        editing = false;
        void load();
      });
      // A folder's indexing switched: the document's state may have changed with it.
      hub.on("workspace-roots", (r) => {
        const before = JSON.stringify(roots);
        roots = r;
        if (path !== null && !editing && before !== JSON.stringify(r)) void load();
      });
      on<string>("indexing:document-embedded", (id) => {
        if (path !== null && id === documentId && !editing) void load();
      });
      // A save, or another program, changed the file: its details are read again.
      on<{ path?: string }[]>("fs:changes", (batch) => {
        if (path !== null && !editing && Array.isArray(batch) && batch.some((c) => c?.path === path)) void load();
      });
      message("No document open.");
    },
  };
}
