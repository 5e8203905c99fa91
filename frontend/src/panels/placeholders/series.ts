// A series: one file per row of a CSV table. The whole plan (each row's file name, or why it
// has none, and which placeholders it leaves unfilled) is shown before the folder is asked
// for and before anything is written; the folder chosen is planned again, and a plan that
// changed there is shown again first. Markdown is written by the core in one go; PDF and HTML
// row by row (fill, export, save) under a bar, Stop taking effect before the next step.
import { readBinaryFile } from "../../core/api/export";
import {
  applyPlaceholders,
  exportHtml,
  exportPdf,
  generateFilledDocuments,
  pickOutputFolder,
  pickTable,
  planFilledDocuments,
  writeFilledOutput,
  type PlannedFile,
  type Values,
} from "../../core/api/placeholders";
import { clear, element } from "../../core/dom";
import { errorText } from "../../core/errors";
import { frontMatterLineCount } from "../editor/frontmatter";
import { parseCsv, rowValues, type Table } from "./csv";
import { tableText } from "./table-text";
import { baseName, folderOf, stemOf } from "./paths";
import type { PlaceholderInfo } from "../../core/api/placeholders";

// The document a series is made from, as it was when its placeholders were read.
export interface Source {
  path: string;
  text: string;
  placeholders: PlaceholderInfo[];
}

type Format = "md" | "pdf" | "html";
const EXTENSIONS: Record<Format, string> = { md: ".md", pdf: ".pdf", html: ".html" };

// The rows a plan covers (positions in the table, from 0) and what it gave each.
interface Plan {
  rows: number[];
  files: PlannedFile[];
  dir: string;
  // The user chose `dir` in the folder dialog (the first plan is made in the document's own
  // folder, before any dialog).
  chosen: boolean;
  format: Format;
}

// A row that was not made, and why.
interface Failure {
  row: number;
  filename: string;
  error: string;
}

// The body of a filled document as it is exported: without its front matter.
export function exportBody(text: string): string {
  const lines = frontMatterLineCount(text);
  if (lines === 0) return text;
  let at = 0;
  for (let i = 0; i < lines; i++) {
    const next = text.indexOf("\n", at);
    if (next < 0) return "";
    at = next + 1;
  }
  return text.slice(at).replace(/^(\r?\n)+/, "");
}

// What stays unfilled in a row: the document's placeholders it gives no value.
export function unfilled(names: readonly string[], values: Values): string[] {
  return names.filter((n) => !Object.hasOwn(values, n));
}

const samePlan = (a: readonly PlannedFile[], b: readonly PlannedFile[]) =>
  a.length === b.length && a.every((f, i) => f.filename === b[i]!.filename && f.error === b[i]!.error);

class Stopper {
  stopped = false;
}

export class SeriesView {
  readonly box = element("section", { className: "ph-section", id: "ph-series" });
  private source: Source | null = null;
  private table: Table | null = null;
  private tableName = "";
  private plan: Plan | null = null;
  private run: Stopper | null = null;
  private failures: Failure[] = [];
  // Where the last series wrote, for a retry of its failed rows.
  private lastDir: string | null = null;
  private readonly pick = element("button", { type: "button", id: "ph-csv-pick", textContent: "Choose a CSV table…" });
  private readonly tableInfo = element("div", { className: "ph-table-info", id: "ph-csv-info" });
  private readonly format = element("select", { id: "ph-format" }, [
    element("option", { value: "md", textContent: "Markdown" }),
    element("option", { value: "pdf", textContent: "PDF" }),
    element("option", { value: "html", textContent: "HTML" }),
  ]);
  private readonly pattern = element("input", { type: "text", id: "ph-pattern", className: "ph-input", autocomplete: "off" });
  private readonly extension = element("span", { id: "ph-extension", textContent: ".md" });
  private readonly planButton = element("button", { type: "button", id: "ph-plan", textContent: "Plan the series" });
  private readonly planView = element("div", { className: "ph-plan", id: "ph-plan-view" });
  private readonly write = element("button", { type: "button", id: "ph-write", textContent: "Choose the folder and write…", hidden: true });
  private readonly bar = element("progress", { id: "ph-progress", hidden: true });
  private readonly barLabel = element("span", { id: "ph-progress-label" });
  private readonly stop = element("button", { type: "button", id: "ph-stop", className: "secondary", textContent: "Stop", hidden: true });
  private readonly error = element("p", { className: "ph-error", id: "ph-series-error", hidden: true });
  private readonly results = element("div", { className: "ph-results", id: "ph-results" });
  private readonly retry = element("button", { type: "button", id: "ph-retry", textContent: "Retry the failed rows", hidden: true });

  constructor(
    private readonly current: () => Source | null,
    private readonly pageError: (text: string | null) => void,
  ) {
    this.format.setAttribute("aria-label", "Files of the series");
    this.bar.setAttribute("aria-label", "Rows done");
    this.barLabel.setAttribute("aria-live", "polite");
    this.error.setAttribute("role", "alert");
    this.box.append(
      element("h3", { textContent: "A series from a table" }),
      element("p", {
        className: "ph-hint",
        textContent: "The first line of the table names the columns; a column named as a placeholder fills it, one file per row. An empty cell leaves its placeholder as it is.",
      }),
      element("div", { className: "ph-buttons" }, [this.pick]),
      this.tableInfo,
      element("div", { className: "ph-buttons" }, [
        element("label", { htmlFor: "ph-format", textContent: "Make" }),
        this.format,
        element("label", { htmlFor: "ph-pattern", textContent: "File names" }),
        this.pattern,
        this.extension,
        this.planButton,
      ]),
      this.error,
      this.planView,
      element("div", { className: "ph-buttons" }, [this.write, this.bar, this.barLabel, this.stop]),
      this.results,
      element("div", { className: "ph-buttons" }, [this.retry]),
    );
    this.pick.addEventListener("click", () => void this.chooseTable());
    this.format.addEventListener("change", () => {
      this.extension.textContent = EXTENSIONS[this.formatNow()];
      this.dropPlan();
    });
    this.pattern.addEventListener("input", () => this.dropPlan());
    this.planButton.addEventListener("click", () => void this.planAll());
    this.write.addEventListener("click", () => void this.writeSeries());
    this.stop.addEventListener("click", () => {
      if (this.run) this.run.stopped = true;
      this.stop.disabled = true;
      this.barLabel.textContent = "Stopping: the row under way is not saved.";
    });
    this.retry.addEventListener("click", () => void this.planFailed());
    this.setSource(null);
  }

  setSource(source: Source | null): void {
    const changed = source?.path !== this.source?.path;
    this.source = source;
    const none = !source || source.placeholders.length === 0;
    this.pick.disabled = none;
    if (changed && !this.run) {
      this.table = null;
      this.failures = [];
      this.lastDir = null;
      this.pattern.value = "";
      this.tableInfo.replaceChildren();
      this.dropPlan();
      clear(this.results);
      this.retry.hidden = true;
    }
    this.updateButtons();
  }

  private formatNow(): Format {
    const v = this.format.value;
    return v === "pdf" || v === "html" ? v : "md";
  }

  private showError(text: string | null): void {
    this.error.hidden = text === null;
    this.error.textContent = text ?? "";
  }

  private updateButtons(): void {
    const busy = this.run !== null;
    this.planButton.disabled = busy || !this.table || !this.source;
    this.pick.disabled = busy || !this.source || this.source.placeholders.length === 0;
    this.format.disabled = busy;
    this.pattern.disabled = busy;
    this.retry.disabled = busy;
    const named = this.plan?.files.some((f) => f.error === null) ?? false;
    this.write.hidden = !this.plan;
    this.write.disabled = busy || !named;
  }

  private dropPlan(): void {
    if (this.run) return;
    this.plan = null;
    clear(this.planView);
    this.updateButtons();
  }

  private async chooseTable(): Promise<void> {
    this.showError(null);
    const source = this.current();
    if (!source) return this.pageError("The document these fields were read from is no longer shown; open it again.");
    try {
      const path = await pickTable(folderOf(source.path), { inline: true });
      if (path === null) return;
      const decoded = tableText(await readBinaryFile(path, { inline: true }));
      if (!decoded.ok) return this.showError(`${baseName(path)} could not be read as a table. ${decoded.error}`);
      const read = parseCsv(decoded.text);
      if (!read.ok) return this.showError(`${baseName(path)} could not be read as a table: ${read.error}`);
      this.table = read.table;
      this.tableName = baseName(path);
      this.describeTable(source);
      if (this.pattern.value === "") {
        const first = read.table.columns.find((c) => source.placeholders.some((p) => p.name === c));
        this.pattern.value = first ? `{{${first}}}` : `${stemOf(baseName(source.path))}`;
      }
      this.dropPlan();
      clear(this.results);
      this.retry.hidden = true;
    } catch (e) {
      this.showError(`Could not read the table: ${errorText(e)}`);
    }
  }

  private describeTable(source: Source): void {
    const table = this.table!;
    const names = source.placeholders.map((p) => p.name);
    const matched = table.columns.filter((c) => names.includes(c));
    const others = table.columns.filter((c) => c !== "" && !names.includes(c));
    const missing = names.filter((n) => !table.columns.includes(n));
    const rows = table.rows.length;
    const lines = [
      `${this.tableName}: ${rows === 1 ? "one row" : `${rows} rows`}, separated by ${table.separator === "," ? "commas" : "semicolons"}.`,
      matched.length > 0 ? `Filled from the table: ${matched.join(", ")}.` : "No column of the table is named as a placeholder of this document.",
      missing.length > 0 ? `No column for ${missing.join(", ")}: left as written in every file.` : null,
      others.length > 0 ? `Other columns, usable in the file names: ${others.join(", ")}.` : null,
      ...table.notes,
    ];
    this.tableInfo.replaceChildren(...lines.filter((l): l is string => l !== null).map((text) => element("p", { textContent: text })));
  }

  private rowsFor(indices: readonly number[]): Values[] {
    return indices.map((i) => rowValues(this.table!, this.table!.rows[i]!));
  }

  private patternText(format: Format): string {
    return this.pattern.value.trim() + EXTENSIONS[format];
  }

  private async planAll(): Promise<void> {
    const source = this.current();
    if (!source || !this.table) return;
    const rows = this.table.rows.map((_, i) => i);
    clear(this.results);
    this.retry.hidden = true;
    await this.makePlan(rows, folderOf(source.path), false);
  }

  // The failed rows planned again in the same folder: files made since may take their names.
  private async planFailed(): Promise<void> {
    if (!this.lastDir || this.failures.length === 0) return;
    const rows = this.failures.map((f) => f.row);
    await this.makePlan(rows, this.lastDir, true);
  }

  private async makePlan(rows: number[], dir: string, chosen: boolean): Promise<boolean> {
    this.showError(null);
    this.pageError(null);
    const format = this.formatNow();
    if (this.pattern.value.trim() === "") {
      this.showError("Give the file names, e.g. {{CLIENT}}: each row's values fill the pattern.");
      return false;
    }
    try {
      const files = await planFilledDocuments(dir, this.patternText(format), this.rowsFor(rows), { inline: true });
      this.plan = { rows, files, dir, chosen, format };
      this.drawPlan();
      return true;
    } catch (e) {
      this.dropPlan();
      this.showError(`Could not plan the series: ${errorText(e)}`);
      return false;
    } finally {
      this.updateButtons();
    }
  }

  private drawPlan(): void {
    const plan = this.plan!;
    const names = this.source?.placeholders.map((p) => p.name) ?? [];
    const body = element("tbody");
    let named = 0;
    let renamed = 0;
    plan.files.forEach((file, n) => {
      const row = plan.rows[n]!;
      const left = unfilled(names, this.rowsFor([row])[0]!);
      if (file.error === null) named++;
      if (file.renamed) renamed++;
      const nameCell =
        file.error === null
          ? element("td", { className: "ph-plan-name" }, [file.filename, file.renamed ? element("span", { className: "ph-hint", textContent: " (renamed: the name was taken)" }) : null])
          : element("td", { className: "ph-plan-reason", textContent: `No file: ${file.error}` });
      const tr = element("tr", { id: `ph-plan-row-${row}` }, [
        element("td", { textContent: String(row + 1) }),
        nameCell,
        element("td", { className: "ph-plan-unfilled", textContent: left.length > 0 ? left.join(", ") : "—" }),
      ]);
      tr.dataset.state = file.error !== null ? "error" : file.renamed ? "renamed" : "named";
      body.append(tr);
    });
    const head = element("thead", {}, [
      element("tr", {}, [element("th", { textContent: "Row" }), element("th", { textContent: "File" }), element("th", { textContent: "Left unfilled" })]),
    ]);
    const total = plan.files.length;
    const where = plan.chosen ? `Into ${plan.dir}.` : `Planned in the document’s folder, ${plan.dir}; the folder is chosen next.`;
    const summary = element("p", {
      id: "ph-plan-summary",
      textContent:
        `${total === 1 ? "One row" : `${total} rows`}: ${named === 1 ? "one file" : `${named} files`} to make` +
        (renamed > 0 ? `, ${renamed} renamed because the name was taken` : "") +
        (total - named > 0 ? `; ${total - named} without a file` : "") +
        `. ${where} Nothing is written yet.`,
    });
    this.planView.replaceChildren(summary, element("table", { className: "ph-plan-table", id: "ph-plan-table" }, [head, body]));
    this.write.textContent = plan.chosen ? `Write ${named === 1 ? "one file" : `${named} files`} into ${plan.dir}` : "Choose the folder and write…";
  }

  private async writeSeries(): Promise<void> {
    const plan = this.plan;
    const source = this.current();
    if (!plan || this.run) return;
    if (!source) return this.pageError("The document these fields were read from is no longer shown; open it again.");
    this.showError(null);
    if (!plan.chosen) {
      let dir: string | null;
      try {
        dir = await pickOutputFolder(plan.dir, { inline: true });
      } catch (e) {
        return this.showError(`Could not choose the folder: ${errorText(e)}`);
      }
      if (dir === null) return this.showError("No folder chosen; nothing was written.");
      const before = plan.files;
      if (!(await this.makePlan(plan.rows, dir, true))) return;
      if (!samePlan(before, this.plan!.files)) {
        return this.showError(`In ${dir} some names differ from the plan shown before; look them over, then write.`);
      }
    }
    await this.runPlan(this.plan!, source);
  }

  private async runPlan(plan: Plan, source: Source): Promise<void> {
    const run = new Stopper();
    this.run = run;
    this.failures = [];
    clear(this.results);
    this.retry.hidden = true;
    this.updateButtons();
    const todo: { row: number; filename: string }[] = [];
    plan.files.forEach((f, n) => {
      if (f.error === null) todo.push({ row: plan.rows[n]!, filename: f.filename });
      else this.failures.push({ row: plan.rows[n]!, filename: "", error: f.error });
    });
    const made: { row: number; filename: string }[] = [];
    this.bar.hidden = false;
    this.bar.max = Math.max(1, todo.length);
    this.bar.value = 0;
    this.bar.dataset.done = "0";
    try {
      if (plan.format === "md") {
        this.bar.removeAttribute("value");
        this.barLabel.textContent = `Writing ${todo.length === 1 ? "one file" : `${todo.length} files`}…`;
        const result = await generateFilledDocuments(source.text, this.rowsFor(todo.map((t) => t.row)), plan.dir, todo.map((t) => t.filename), { inline: true });
        // Every row is in one of the two lists, each in row order.
        const failed = new Set(result.failed.map((f) => f.row));
        const createdRows = todo.filter((_, n) => !failed.has(n));
        result.created.forEach((c, n) => made.push({ row: createdRows[n]?.row ?? -1, filename: c.filename }));
        for (const f of result.failed) this.failures.push({ row: todo[f.row]!.row, filename: f.filename, error: f.error });
        this.bar.value = todo.length;
      } else {
        this.stop.hidden = false;
        this.stop.disabled = false;
        for (let n = 0; n < todo.length; n++) {
          const { row, filename } = todo[n]!;
          this.barLabel.textContent = `Row ${row + 1}: ${filename} (${n + 1} of ${todo.length})`;
          const stopped = await this.oneRow(run, plan.format, plan.dir, source.text, row, filename);
          if (stopped === "stopped") {
            for (const rest of todo.slice(n)) this.failures.push({ ...rest, error: "Not made: the series was stopped." });
            break;
          }
          if (stopped === "made") made.push({ row, filename });
          else this.failures.push({ row, filename, error: stopped.error });
          this.bar.value = n + 1;
          this.bar.dataset.done = String(n + 1);
        }
      }
    } catch (e) {
      this.showError(`The series stopped: ${errorText(e)}`);
      const done = new Set([...made.map((m) => m.row), ...this.failures.map((f) => f.row)]);
      for (const t of todo) if (!done.has(t.row)) this.failures.push({ ...t, error: errorText(e) });
    } finally {
      this.run = null;
      this.stop.hidden = true;
      this.drawResults(plan, made, run.stopped);
      this.updateButtons();
    }
  }

  // One row of a PDF or HTML series: fill, export, save; a Stop is heeded between steps, so
  // nothing is written once it was asked for.
  private async oneRow(run: Stopper, format: "pdf" | "html", dir: string, text: string, row: number, filename: string): Promise<"made" | "stopped" | { error: string }> {
    try {
      if (run.stopped) return "stopped";
      const filled = await applyPlaceholders(text, this.rowsFor([row])[0]!, { inline: true });
      if (run.stopped) return "stopped";
      const body = exportBody(filled);
      const title = stemOf(filename);
      const bytes = format === "pdf" ? await exportPdf(body, title, { inline: true }) : new TextEncoder().encode(await exportHtml(body, title, { inline: true }));
      if (run.stopped) return "stopped";
      await writeFilledOutput(dir, filename, bytes);
      return "made";
    } catch (e) {
      return { error: errorText(e) };
    }
  }

  private drawResults(plan: Plan, made: { row: number; filename: string }[], stopped: boolean): void {
    const failures = [...this.failures].sort((a, b) => a.row - b.row);
    this.failures = failures;
    const head = element("p", {
      id: "ph-results-summary",
      textContent:
        `${made.length === 1 ? "One file" : `${made.length} files`} made in ${plan.dir}` +
        (failures.length > 0 ? `; ${failures.length === 1 ? "one row" : `${failures.length} rows`} not made` : "") +
        (stopped ? " (stopped)" : "") +
        ".",
    });
    const list = element("ul", { id: "ph-made" }, made.map((m) => element("li", { textContent: `Row ${m.row + 1}: ${m.filename}` })));
    const failed = element(
      "ul",
      { id: "ph-failed" },
      failures.map((f) => element("li", { className: "ph-error", textContent: `Row ${f.row + 1}${f.filename ? ` (${f.filename})` : ""}: ${f.error}` })),
    );
    this.results.replaceChildren(head, list, failures.length > 0 ? element("h4", { textContent: "Rows not made" }) : "", failed);
    this.bar.hidden = true;
    this.barLabel.textContent = "";
    this.retry.hidden = failures.length === 0;
    // Written once: a retry plans its rows again.
    this.lastDir = plan.dir;
    this.plan = null;
  }
}
