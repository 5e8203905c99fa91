// The tavvel runner, under the editor: it answers `run-tavvel` for the shown document's
// selection, the whole document, or several documents one after another. A run first says
// what it costs (the estimate in words, or the refusal with a way to Settings), asks for the
// variables (a chain's merged form), then runs: one model call per chain step, or the
// section-by-section batch with its bar, Cancel and the retry of failed sections, or the SQL
// query of an SQL tavvel. The result shows by its output type; a text is reviewed and applied
// as one editor transaction, findings are drawn as markers at their targets.
import { openAddress } from "../../core/api/app";
import { cancelChat } from "../../core/api/chat";
import { readDocumentFile } from "../../core/api/documents";
import {
  BATCH_CHUNK_RESULT,
  BATCH_PROGRESS,
  cancelTavvelBatch,
  chatCompletion,
  estimateTavvelExecution,
  executeTavvelBatch,
  executeTavvelSql,
  renderTavvel,
  resolveTavvelChain,
  retryTavvelBatch,
  type BatchEstimate,
  type BatchProgress,
  type BatchResult,
  type KeptSection,
  type ModalField,
  type RetryState,
} from "../../core/api/tavvel-runs";
import { getTavvel, listTavvels, type ExecutionContext, type OutputType, type Tavvel } from "../../core/api/tavvels";
import { clear, element } from "../../core/dom";
import { errorText } from "../../core/errors";
import { on } from "../../core/events";
import type { EditorAccess, Hub, Marker, RunTavvelRequest } from "../../core/hub";
import { markdownNodes } from "../../core/markdown-dom";
import type { Panel } from "../../core/workbench";
import { bodyStart, frontMatterId } from "../editor/frontmatter";
import { readAnnotations, readList, readTrafficLight, parseJsonAnswer } from "./outputs";
import { insertion, placeResult, type Placement } from "./placement";
import { findTarget, type Target } from "./targets";
import { guessLanguage, initialChoice, rememberChoice, rememberedChoice } from "./choices";
import { jsonTree, listView, sqlTable, variableForm } from "./views";
import { estimateWords } from "./words";
import "./runner.css";

export function runnerPanel(): Panel {
  return {
    id: "runner",
    title: "Tavvel run",
    slot: "centre",
    mount(host, hub) {
      new Runner(host, hub);
    },
  };
}

// Said when the text a batch analysed is no longer the document's.
export const DOCUMENT_CHANGED = "This document changed since it was analysed. Run the Tavvel again.";

// The marker of the text a run works on, and the markers of its findings.
const TARGET_OWNER = "runner-target";
const FINDINGS_OWNER = "runner";

type State = "waiting" | "running" | "done" | "failed" | "cancelled" | "stopped";
const STATE_WORDS: Record<State, string> = {
  waiting: "Waiting",
  running: "Running",
  done: "Done",
  failed: "Failed",
  cancelled: "Cancelled",
  stopped: "Stopped",
};

// One text a run works on: a range of the shown document, or a file read from disk.
interface Unit {
  path: string;
  text: string;
  // Where the text is in the editor (selection or body); null for a file not shown.
  range: { from: number; to: number } | null;
  whole: boolean;
}

interface Plan {
  tavvel: Tavvel;
  steps: string[];
  fields: ModalField[];
  chain: boolean;
}

// What a Stop does to the run under way.
class Job {
  stopped = false;
  execId: string | null = null;
  cancelId: string | null = null;
  private release!: () => void;
  readonly stopping = new Promise<void>((resolve) => (this.release = resolve));
  stop(): void {
    this.stopped = true;
    this.release();
  }
}

const STOPPED = Symbol("stopped");

// Runs a batch's remaining sections again from its retry state.
type Rerun = (state: RetryState, words?: string) => void;

// The rows a unit's run writes into.
class UnitView {
  readonly box: HTMLElement;
  readonly words = element("p", { className: "runner-estimate" });
  readonly status = element("p", { className: "runner-status" });
  readonly error = element("p", { className: "runner-error", hidden: true });
  readonly bar = element("progress", { className: "runner-bar", hidden: true });
  readonly barLabel = element("span", { className: "runner-bar-label" });
  readonly result = element("div", { className: "runner-result" });

  constructor(readonly prefix: string, title: string | null) {
    this.error.setAttribute("role", "alert");
    this.status.setAttribute("aria-live", "polite");
    this.barLabel.setAttribute("aria-live", "polite");
    this.bar.setAttribute("aria-label", "Sections done");
    this.box = element("section", { className: "runner-unit", id: prefix }, [
      title ? element("h3", { className: "runner-unit-title", textContent: title }) : null,
      this.words,
      element("div", { className: "runner-progress" }, [this.bar, this.barLabel]),
      this.status,
      this.error,
      this.result,
    ]);
    for (const [part, node] of [
      ["estimate", this.words],
      ["status", this.status],
      ["error", this.error],
      ["bar", this.bar],
      ["bar-label", this.barLabel],
      ["result", this.result],
    ] as const) {
      node.id = `${prefix}-${part}`;
    }
  }

  state(state: State, words?: string): void {
    this.status.dataset.state = state;
    this.status.textContent = words ? `${STATE_WORDS[state]}: ${words}` : STATE_WORDS[state];
  }

  fail(message: string): void {
    this.error.hidden = false;
    this.error.textContent = message;
    this.state("failed");
  }

  clearError(): void {
    this.error.hidden = true;
    this.error.textContent = "";
  }
}

function documentTitle(path: string, text: string): string {
  const heading = /^#\s+(.+)$/m.exec(text);
  return heading ? heading[1]!.trim() : (path.split("/").pop() ?? path);
}

const baseName = (path: string) => path.split("/").pop() ?? path;

class Runner {
  private editor: EditorAccess | null = null;
  private job: Job | null = null;
  private readonly listeners = new Map<string, (p: BatchProgress, done: boolean) => void>();
  private readonly title = element("h2", { id: "runner-title", textContent: "Tavvel run" });
  private readonly stopButton = element("button", { type: "button", id: "runner-stop", textContent: "Stop", hidden: true });
  private readonly closeButton = element("button", { type: "button", id: "runner-close", textContent: "Close" });
  private readonly chooser = element("div", { className: "runner-chooser", id: "runner-chooser", hidden: true });
  private readonly pick = element("select", { id: "runner-pick" });
  private readonly pickTarget = element("select", { id: "runner-pick-target" }, [
    element("option", { value: "selection", textContent: "The selection" }),
    element("option", { value: "document", textContent: "The whole document" }),
  ]);
  private readonly pickRun = element("button", { type: "button", id: "runner-pick-run", textContent: "Run" });
  private readonly pickError = element("p", { className: "runner-error", id: "runner-pick-error", hidden: true });
  private readonly body = element("div", { className: "runner-body", id: "runner-body" });

  constructor(
    private readonly host: HTMLElement,
    private readonly hub: Hub,
  ) {
    host.hidden = true;
    this.pick.setAttribute("aria-label", "Tavvel to run");
    this.pickTarget.setAttribute("aria-label", "Run it on");
    this.pickError.setAttribute("role", "alert");
    this.chooser.append(
      element("label", { htmlFor: "runner-pick", textContent: "Tavvel" }),
      this.pick,
      element("label", { htmlFor: "runner-pick-target", textContent: "on" }),
      this.pickTarget,
      this.pickRun,
      this.pickError,
    );
    host.append(
      element("div", { className: "panel-header runner-header" }, [this.title, this.stopButton, this.closeButton]),
      this.chooser,
      this.body,
    );
    this.stopButton.addEventListener("click", () => this.stop());
    this.closeButton.addEventListener("click", () => this.close());
    this.pickRun.addEventListener("click", () => {
      const id = this.pick.value;
      if (!id) return;
      const kind = this.pickTarget.value === "selection" ? "selection" : "document";
      void this.run({ id, target: { kind } });
    });
    host.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && !this.job) {
        e.preventDefault();
        this.close();
      }
    });
    hub.on("editor-access", (access) => (this.editor = access));
    hub.on("run-tavvel", (request) => void this.run(request));
    // The toolbar's "Run tavvel…" shows the chooser.
    hub.on("show", (id) => {
      if (id === "runner") void this.showChooser();
    });
    // Taken at once, so no event of a run is missed.
    on<BatchProgress>(BATCH_PROGRESS, (p) => this.listeners.get(p.execution_id)?.(p, false));
    on<BatchProgress>(BATCH_CHUNK_RESULT, (p) => this.listeners.get(p.execution_id)?.(p, true));
  }

  private close(): void {
    if (this.job) return;
    this.host.hidden = true;
    this.editor?.markers.clear(TARGET_OWNER);
    this.editor?.markers.clear(FINDINGS_OWNER);
  }

  private stop(): void {
    this.job?.stop();
    this.stopButton.disabled = true;
  }

  private setRunning(job: Job | null): void {
    this.job = job;
    this.stopButton.hidden = !job;
    this.stopButton.disabled = false;
    this.closeButton.hidden = !!job;
    this.pickRun.disabled = !!job;
  }

  private async showChooser(): Promise<void> {
    this.host.hidden = false;
    this.chooser.hidden = false;
    this.pickError.hidden = true;
    const selection = this.editor?.selection();
    this.pickTarget.value = selection && selection.to > selection.from ? "selection" : "document";
    try {
      const tavvels = await listTavvels({ inline: true });
      const keep = this.pick.value;
      clear(this.pick);
      for (const t of tavvels) {
        const option = element("option", { value: t.id, textContent: t.name, disabled: (t.broken_reasons ?? []).length > 0 });
        this.pick.append(option);
      }
      if (keep && tavvels.some((t) => t.id === keep)) this.pick.value = keep;
      this.pick.focus();
    } catch (e) {
      this.pickError.hidden = false;
      this.pickError.textContent = `Could not list the tavvels: ${errorText(e)}`;
    }
  }

  // Starts a run; one at a time.
  private async run(request: RunTavvelRequest): Promise<void> {
    this.host.hidden = false;
    if (this.job) {
      this.notice("A tavvel is running; stop it before starting another.");
      return;
    }
    this.chooser.hidden = true;
    clear(this.body);
    this.editor?.markers.clear(FINDINGS_OWNER);
    this.editor?.markers.clear(TARGET_OWNER);
    const main = new UnitView("runner-run", null);
    this.body.append(main.box);
    this.title.textContent = "Tavvel run";
    let plan: Plan;
    try {
      const tavvel = await getTavvel(request.id, { inline: true });
      this.title.textContent = `Run “${tavvel.name}”`;
      if (tavvel.output.type === "playbook_verdicts") return this.handOver(tavvel, request, main);
      const resolution = await resolveTavvelChain(tavvel.id, { inline: true });
      const steps = resolution.chain.steps.map((s) => s.tavvel_id);
      plan = { tavvel, steps: steps.length > 0 ? steps : [tavvel.id], fields: resolution.modal_schema.fields, chain: steps.length > 0 };
    } catch (e) {
      main.fail(errorText(e));
      return;
    }
    if (request.target.kind === "documents") return this.runDocuments(plan, request.target.paths, main);
    const unit = this.unitOf(request.target.kind === "selection");
    if (typeof unit === "string") return main.fail(unit);
    main.box.prepend(element("p", { className: "runner-target", id: "runner-target", textContent: this.targetWords(unit) }));
    let estimate: BatchEstimate | null = null;
    if (plan.tavvel.engine !== "sql") {
      try {
        estimate = await estimateTavvelExecution(plan.tavvel.id, unit.text, plan.steps.length, { inline: true });
      } catch (e) {
        return main.fail(errorText(e));
      }
      if (!this.sayEstimate(estimate, main)) return;
    } else {
      main.words.textContent = "An SQL query of the index; no model call.";
    }
    const values = await this.askVariables(plan, main, unit.text);
    if (!values) return;
    const job = new Job();
    this.setRunning(job);
    // The text run on is marked, so the result goes where the edits made meanwhile moved it.
    if (unit.range) this.editor?.markers.set(TARGET_OWNER, unit.path, [{ ...unit.range, kind: "target", title: "The tavvel runs on this text" }]);
    try {
      await this.runUnit(plan, unit, values, estimate, main, job);
    } finally {
      this.setRunning(null);
    }
  }

  private notice(text: string): void {
    const p = element("p", { className: "runner-error", textContent: text });
    p.setAttribute("role", "alert");
    this.body.prepend(p);
  }

  private handOver(tavvel: Tavvel, request: RunTavvelRequest, view: UnitView): void {
    const path = request.target.kind === "documents" ? request.target.paths[0] : this.editor?.shown()?.path;
    if (!path) return view.fail("Open the document to check first.");
    this.hub.send("playbook-check", { tavvelId: tavvel.id, path });
    // The check's own screen takes over; a second panel saying so would only take the room.
    this.close();
  }

  private targetWords(unit: Unit): string {
    return unit.whole ? `On the whole of ${baseName(unit.path)}` : `On the selection in ${baseName(unit.path)}`;
  }

  // The shown document's selection or body; a sentence when there is none.
  private unitOf(selection: boolean): Unit | string {
    const shown = this.editor?.shown();
    if (!shown) return "Open a document to run the tavvel on.";
    if (selection) {
      const range = this.editor!.selection();
      if (!range || range.to <= range.from) return "Select the text to run the tavvel on.";
      return { path: shown.path, text: shown.text.slice(range.from, range.to), range, whole: false };
    }
    const from = bodyStart(shown.text);
    return { path: shown.path, text: shown.text.slice(from), range: { from, to: shown.text.length }, whole: true };
  }

  // The estimate in words; false (with the way to Settings) when the run cannot go.
  private sayEstimate(estimate: BatchEstimate, view: UnitView): boolean {
    const said = estimateWords(estimate);
    view.words.textContent = said.runs ? `This run takes ${said.words}.` : said.words;
    view.words.dataset.runs = String(said.runs);
    if (said.runs && estimate.merge_may_not_fit) {
      const warning = element("p", {
        className: "runner-warning",
        id: `${view.prefix}-merge-warning`,
        textContent:
          `The answers of ${estimate.chunks} sections may be too large for the model to merge in one call. ` +
          "The merge then runs in rounds; if even that does not fit, the section results are kept for you to use. " +
          "A narrower selection avoids it.",
      });
      const narrower = element("button", { type: "button", className: "runner-narrower", textContent: "Choose a narrower selection" });
      narrower.addEventListener("click", () => {
        this.closeButton.click();
        this.editor?.select(this.editor.selection()?.from ?? 0, this.editor.selection()?.from ?? 0);
      });
      warning.append(" ", narrower);
      view.words.after(warning);
    }
    if (said.runs) return true;
    const settings = element("button", { type: "button", className: "runner-settings", textContent: said.mend === "models" ? "Open Models" : "Open Settings" });
    settings.addEventListener("click", () => this.hub.send("show", said.mend));
    view.words.append(" ", settings);
    view.state("failed", said.mend === "models" ? "no chat model is loaded" : "the document does not fit the model");
    return false;
  }

  // The form and the Run button; the values per field once Run is pressed, null on Close.
  // `text`, when given, is what the run covers: a language choice does not start at its language.
  private askVariables(plan: Plan, view: UnitView, text?: string): Promise<Map<ModalField, unknown> | null> {
    const language = text === undefined ? null : guessLanguage(text);
    const { form, read } = variableForm(
      plan.fields,
      "runner",
      (field) => {
        const def = field.var_def;
        if (def.type !== "select") return undefined;
        return initialChoice(def.options, def.default, rememberedChoice(plan.tavvel.id, field.name), language);
      },
      (field, value) => rememberChoice(plan.tavvel.id, field.name, value),
    );
    const start = element("button", { type: "button", id: "runner-start", textContent: "Run" });
    const row = element("div", { className: "runner-start-row" }, [start]);
    view.result.before(form, row);
    view.state("waiting", "press Run to start");
    (form.querySelector<HTMLElement>("input, select") ?? start).focus();
    return new Promise((resolve) => {
      start.addEventListener("click", () => {
        const values = read();
        form.remove();
        row.remove();
        resolve(values);
      });
      const closed = () => resolve(null);
      this.closeButton.addEventListener("click", closed, { once: true });
    });
  }

  private context(plan: Plan, unit: Unit, content: string, step: string, values: Map<ModalField, unknown>): ExecutionContext {
    const variables: Record<string, unknown> = {};
    for (const [field, value] of values) {
      if (field.targets.includes(step) || field.targets.includes(plan.tavvel.id)) variables[field.name] = value;
    }
    const fileText = this.editor?.shown()?.path === unit.path ? this.editor.shown()!.text : unit.text;
    return {
      content,
      variables,
      document: { id: frontMatterId(fileText) ?? unit.path, title: documentTitle(unit.path, fileText) },
    };
  }

  // Runs one unit to its result; what became of it.
  private async runUnit(
    plan: Plan,
    unit: Unit,
    values: Map<ModalField, unknown>,
    estimate: BatchEstimate | null,
    view: UnitView,
    job: Job,
  ): Promise<State> {
    view.clearError();
    view.state("running");
    try {
      if (plan.tavvel.engine === "sql") {
        const rows = await executeTavvelSql(plan.tavvel.id, this.context(plan, unit, unit.text, plan.tavvel.id, values), { inline: true });
        if (rows.type === "json") view.result.append(sqlTable(rows.data, view.prefix));
        else if (rows.type === "list") view.result.append(listView(rows.items));
        else view.result.append(element("pre", { className: "runner-text", textContent: rows.content }));
        view.state("done");
        return "done";
      }
      if (estimate?.will_batch) {
        if (plan.chain) {
          view.fail("A chain runs step by step, one call each, so its text must fit one call; run it on a selection or a shorter document.");
          return "failed";
        }
        return await this.runBatch(plan, unit, values, estimate, view, job);
      }
      let content = unit.text;
      let type: OutputType = plan.tavvel.output.type;
      let cut = false;
      for (let i = 0; i < plan.steps.length; i++) {
        const step = plan.steps[i]!;
        if (plan.chain) view.state("running", `step ${i + 1} of ${plan.steps.length}`);
        const rendered = await renderTavvel(step, this.context(plan, unit, content, step, values), { inline: true });
        if (job.stopped) return this.stopped(view);
        job.cancelId = crypto.randomUUID();
        const answer = chatCompletion(
          {
            rendered,
            outputType: rendered.output_type,
            ...(unit.whole && !plan.chain ? { wholeDocumentTavvelId: plan.tavvel.id } : {}),
            cancelId: job.cancelId,
          },
          { inline: true },
        );
        // The call cannot be taken back once the model works on it: a Stop drops its answer.
        const reply = await Promise.race([answer, job.stopping.then((): typeof STOPPED => STOPPED)]);
        if (reply === STOPPED || job.stopped) {
          void cancelChat(job.cancelId).catch(() => undefined);
          answer.catch(() => undefined);
          return this.stopped(view);
        }
        content = reply.content;
        type = rendered.output_type;
        cut = reply.stop_reason === "max_tokens" || reply.stop_reason === "model_context_window_exceeded";
      }
      if (cut) view.result.append(element("p", { className: "runner-note", textContent: "The answer was cut off at the model's length limit." }));
      return this.showOutput(type, content, unit, view);
    } catch (e) {
      if (job.stopped) return this.stopped(view);
      view.fail(errorText(e));
      return "failed";
    }
  }

  private stopped(view: UnitView): State {
    view.state("stopped", "the model's answer is dropped and no further step starts.");
    return "stopped";
  }

  private async runBatch(
    plan: Plan,
    unit: Unit,
    values: Map<ModalField, unknown>,
    estimate: BatchEstimate,
    view: UnitView,
    job: Job,
    retry?: RetryState,
  ): Promise<State> {
    const execId = crypto.randomUUID();
    job.execId = execId;
    const total = retry ? retry.failed.length : estimate.chunks;
    let done = 0;
    view.bar.hidden = false;
    view.bar.max = Math.max(1, total);
    view.bar.value = 0;
    view.barLabel.textContent = `0 of ${total} sections done`;
    this.listeners.set(execId, (p, finished) => {
      const count = retry ? total : p.total;
      view.bar.max = Math.max(1, count);
      if (finished) {
        done += 1;
        view.bar.value = done;
        view.barLabel.textContent = `${done} of ${count} sections done`;
      } else {
        view.barLabel.textContent = `${done} of ${count} sections done, section ${p.index + 1} running`;
      }
    });
    const onStop = () => {
      if (job.execId === execId) {
        view.state("running", "stopping; the answer of the section under way is dropped");
        void cancelTavvelBatch(execId, { inline: true }).catch((e) => view.fail(errorText(e)));
      }
    };
    void job.stopping.then(onStop);
    try {
      // A retry runs on the text as it is now: the core refuses it when that is not the text
      // the first run analysed.
      const text = retry ? (this.currentText(unit) ?? unit.text) : unit.text;
      const context = this.context(plan, unit, text, plan.tavvel.id, values);
      const result = retry
        ? await retryTavvelBatch(execId, context, retry, { inline: true })
        : await executeTavvelBatch(execId, plan.tavvel.id, context, { inline: true });
      if (result.cancelled) {
        const rerun: Rerun = (state, words) => void this.retrySections(plan, unit, values, estimate, view, state, words);
        if (result.retry) return this.showStopped(result.retry, result.output_type, unit, view, rerun);
        view.state("cancelled", "nothing was applied.");
        return "cancelled";
      }
      return this.showBatch(result, plan, unit, values, estimate, view);
    } finally {
      this.listeners.delete(execId);
      job.execId = null;
    }
  }

  private showBatch(
    result: BatchResult,
    plan: Plan,
    unit: Unit,
    values: Map<ModalField, unknown>,
    estimate: BatchEstimate,
    view: UnitView,
  ): State {
    clear(view.result);
    const failed = result.failed_sections;
    if (failed.length > 0) {
      const list = element("ul", { className: "runner-failed", id: `${view.prefix}-failed` }, failed.map((i) => element("li", { textContent: `Section ${i + 1} failed.` })));
      view.result.append(list);
      const state = result.retry;
      if (state) {
        const again = element("button", { type: "button", className: "runner-retry-sections", id: `${view.prefix}-retry`, textContent: "Retry failed sections" });
        again.addEventListener("click", () => void this.retrySections(plan, unit, values, estimate, view, state));
        view.result.append(again);
      }
    }
    if (result.merge_error) {
      const state = result.retry;
      if (state && failed.length === 0) {
        const again = element("button", { type: "button", className: "runner-retry-sections", id: `${view.prefix}-retry`, textContent: "Try the merge again" });
        again.addEventListener("click", () => void this.retrySections(plan, unit, values, estimate, view, state));
        view.result.append(again);
      }
      if (state) this.keptSections(state, result.output_type, unit, view);
      view.fail(`The sections could not be merged: ${result.merge_error}`);
      return "failed";
    }
    if (result.cut_off) view.result.append(element("p", { className: "runner-note", textContent: "The merged answer was cut off at the model's length limit." }));
    const state = this.showOutput(result.output_type, result.content, unit, view, false, true);
    if (failed.length > 0 && state === "done") view.state("done", `${failed.length} of ${estimate.chunks} sections failed; the result leaves them out.`);
    return state;
  }

  // A stopped batch: nothing applied, the finished sections listed to use one by one, and a
  // Continue that runs only the sections left.
  private showStopped(state: RetryState, type: OutputType, unit: Unit, view: UnitView, rerun: Rerun): State {
    clear(view.result);
    const kept = state.preserved.length;
    const total = kept + state.failed.length;
    if (state.failed.length > 0) {
      const label = state.failed.length === 1 ? "Continue with the section left" : `Continue with the ${state.failed.length} sections left`;
      const more = element("button", { type: "button", className: "runner-continue", id: `${view.prefix}-continue`, textContent: label });
      more.addEventListener("click", () => rerun(state, "the sections left"));
      view.result.append(more);
    }
    this.keptSections(state, type, unit, view);
    view.bar.value = kept;
    view.barLabel.textContent = `${kept} of ${total} sections done`;
    view.state("stopped", `${kept} of ${total} sections done; nothing was applied.`);
    return "stopped";
  }

  // The sections' own answers, each insertable at the cursor on the user's word.
  private keptSections(state: RetryState, type: OutputType, unit: Unit, view: UnitView): void {
    if (state.preserved.length === 0) return;
    const list = element("ol", { className: "runner-kept", id: `${view.prefix}-kept` });
    for (const section of state.preserved) list.append(this.keptSection(section, type, unit));
    view.result.append(element("h4", { textContent: "Results of the finished sections" }), list);
  }

  private keptSection(section: KeptSection, type: OutputType, unit: Unit): HTMLElement {
    const heading = section.heading_path[section.heading_path.length - 1];
    const title = `Section ${section.index + 1}${heading ? `: ${heading}` : ""}`;
    let text = section.raw;
    if (type === "list") {
      const read = readList(section.raw);
      if (read.ok) text = read.value.map((item) => `- ${item}`).join("\n");
    }
    const body =
      type === "text"
        ? markdownNodes(text, (address) => void openAddress(address).catch(() => undefined), "runner-answer", { headingShift: 3 })
        : element("pre", { className: "runner-text", textContent: text });
    const insert = element("button", { type: "button", className: "runner-insert-section", textContent: "Insert at the cursor" });
    const note = element("span", { className: "runner-note" });
    note.setAttribute("aria-live", "polite");
    insert.addEventListener("click", () => {
      const shown = this.editor?.shown();
      if (!shown || shown.path !== unit.path) {
        note.textContent = `Open ${baseName(unit.path)} to insert it.`;
        return;
      }
      const at = this.editor!.selection()?.to ?? shown.text.length;
      if (this.editor!.transact(unit.path, [{ from: at, to: at, insert: insertion(shown.text, at, text) }])) {
        note.textContent = "Inserted. Ctrl+Z takes it back.";
      }
    });
    const item = element("li", { className: "runner-kept-section", dataset: { index: String(section.index) } }, [
      element("h5", { textContent: title }),
      body,
      element("div", { className: "runner-buttons" }, [insert, note]),
    ]);
    return item;
  }

  // The text the run covers as the document holds it now; null when it is not shown.
  private currentText(unit: Unit): string | null {
    const shown = this.editor?.shown();
    if (!shown || shown.path !== unit.path || !unit.range) return null;
    if (unit.whole) return shown.text.slice(bodyStart(shown.text));
    const now = this.editor!.markers.list(TARGET_OWNER, unit.path)[0];
    return now ? shown.text.slice(now.from, now.to) : "";
  }

  private async retrySections(
    plan: Plan,
    unit: Unit,
    values: Map<ModalField, unknown>,
    estimate: BatchEstimate,
    view: UnitView,
    state: RetryState,
    words = "the failed sections again",
  ): Promise<void> {
    if (this.job) return;
    const job = new Job();
    this.setRunning(job);
    view.clearError();
    view.state("running", words);
    try {
      await this.runBatch(plan, unit, values, estimate, view, job, state);
    } catch (e) {
      view.fail(errorText(e));
    } finally {
      this.setRunning(null);
    }
  }

  // The answer by its output type; "failed" when it is not what the type asks for.
  // `analysed`: the result of a batch, applied only while the document is the text it analysed.
  private showOutput(type: OutputType, content: string, unit: Unit, view: UnitView, fresh = true, analysed = false): State {
    if (fresh) clear(view.result);
    // Only a text goes back into the document; other results need no mark of what ran.
    if (type !== "text") this.editor?.markers.clear(TARGET_OWNER);
    const bad = (error: string) => {
      view.result.append(element("pre", { className: "runner-text runner-raw", textContent: content }));
      view.fail(error);
      return "failed" as const;
    };
    switch (type) {
      case "text":
        view.result.append(this.review(content, unit, view, analysed));
        break;
      case "traffic_light": {
        const read = readTrafficLight(content);
        if (!read.ok) return bad(read.error);
        const light = read.value;
        const verdict = element("p", { className: `runner-verdict runner-light-${light.overall_status}`, id: `${view.prefix}-verdict`, textContent: `Verdict: ${light.overall_status}` });
        verdict.dataset.status = light.overall_status;
        view.result.append(verdict);
        if (light.summary) view.result.append(element("p", { className: "runner-summary", textContent: light.summary }));
        this.findings(
          light.assessments.map((a) => ({
            target: a.target,
            kind: a.status === "red" ? "red" : "yellow",
            words: [a.status, a.category, a.reason].filter((w) => w !== "").join(" · "),
          })),
          unit,
          view,
        );
        if (light.missing_clauses.length > 0) {
          view.result.append(
            element("h4", { textContent: "Clauses the document lacks" }),
            element("ul", { className: "runner-notes" }, light.missing_clauses.map((m) => element("li", { textContent: m.reason ? `${m.clause}: ${m.reason}` : m.clause }))),
          );
        }
        break;
      }
      case "annotations": {
        const read = readAnnotations(content);
        if (!read.ok) return bad(read.error);
        this.findings(read.value.map((a) => ({ target: a.target, kind: "note", words: a.note })), unit, view);
        break;
      }
      case "json": {
        const read = parseJsonAnswer(content);
        if (!read.ok) return bad(read.error);
        view.result.append(element("ul", { className: "runner-json", id: `${view.prefix}-json` }, [jsonTree(read.value)]));
        break;
      }
      case "list": {
        const read = readList(content);
        if (!read.ok) return bad(read.error);
        view.result.append(listView(read.value));
        break;
      }
      case "playbook_verdicts":
        return bad("A Playbook Check's verdicts are shown on its own screen.");
    }
    view.state("done");
    return "done";
  }

  // Findings listed, and drawn in the editor at their targets when the document is shown;
  // a target the document does not hold is listed as missing.
  private findings(items: { target: Target; kind: string; words: string }[], unit: Unit, view: UnitView): void {
    const shown = this.editor?.shown();
    const inEditor = shown?.path === unit.path;
    const text = inEditor ? shown!.text : unit.text;
    const list = element("ul", { className: "runner-findings", id: `${view.prefix}-findings` });
    const missing = element("ul", { className: "runner-missing", id: `${view.prefix}-missing` });
    const markers: Marker[] = [];
    for (const item of items) {
      const span = findTarget(text, item.target, bodyStart(text));
      const quote = `“${item.target.text}”`;
      if (!span) {
        missing.append(element("li", { dataset: { kind: item.kind }, textContent: `${quote}: ${item.words}` }));
        continue;
      }
      markers.push({ ...span, kind: item.kind, title: item.words });
      const show = element("button", { type: "button", className: "runner-finding", textContent: `${quote}: ${item.words}` });
      show.dataset.kind = item.kind;
      show.addEventListener("click", () => {
        const now = this.editor?.markers.list(FINDINGS_OWNER, unit.path).find((m) => m.title === item.words && m.kind === item.kind);
        const at = now ?? (this.editor?.shown()?.path === unit.path ? findTarget(this.editor.shown()!.text, item.target, bodyStart(this.editor.shown()!.text)) : null);
        if (at) this.editor?.select(at.from, at.to);
      });
      list.append(element("li", {}, [show]));
    }
    if (list.childElementCount > 0) view.result.append(element("h4", { textContent: "Findings" }), list);
    if (missing.childElementCount > 0) view.result.append(element("h4", { textContent: "Not found in the document" }), missing);
    if (items.length === 0) view.result.append(element("p", { className: "runner-note", textContent: "No findings." }));
    if (inEditor) this.editor!.markers.set(FINDINGS_OWNER, unit.path, markers);
  }

  // A text answer to review: replace the text it ran on, insert it after that text, or copy.
  private review(content: string, unit: Unit, view: UnitView, analysed = false): HTMLElement {
    const box = element("div", { className: "runner-review", id: `${view.prefix}-review` });
    box.append(markdownNodes(content, (address) => void openAddress(address).catch(() => undefined), "runner-answer", { headingShift: 2 }));
    const note = element("p", { className: "runner-note", id: `${view.prefix}-review-note` });
    note.setAttribute("aria-live", "polite");
    const replace = element("button", { type: "button", className: "runner-replace", textContent: unit.whole ? "Replace the document" : "Replace the selection" });
    const insert = element("button", { type: "button", className: "runner-insert", textContent: "Insert after it" });
    const copy = element("button", { type: "button", className: "runner-copy", textContent: "Copy" });
    const buttons = element("div", { className: "runner-buttons" }, [replace, insert, copy]);
    box.append(buttons, note);
    const placement = (): Placement | string => {
      const shown = this.editor?.shown();
      if (!unit.range || !shown || shown.path !== unit.path) return `Open ${baseName(unit.path)} to apply the result, or copy it.`;
      const now = this.editor!.markers.list(TARGET_OWNER, unit.path)[0] ?? null;
      return placeResult(unit.text, now, shown.text, this.editor!.selection()?.to ?? shown.text.length);
    };
    const refresh = () => {
      const p = placement();
      replace.disabled = typeof p === "string" || p.mode !== "replace";
      insert.disabled = typeof p === "string";
      note.textContent = typeof p === "string" ? p : p.mode === "insert" ? p.why : "";
    };
    refresh();
    const apply = (mode: "replace" | "insert") => {
      if (analysed && this.currentText(unit) !== unit.text) {
        replace.disabled = true;
        insert.disabled = true;
        note.textContent = DOCUMENT_CHANGED;
        return;
      }
      const p = placement();
      const shown = this.editor?.shown();
      if (typeof p === "string" || !shown) return refresh();
      if (mode === "replace" && p.mode !== "replace") return refresh();
      const at = p.mode === "replace" ? p.to : p.at;
      const step =
        mode === "replace" && p.mode === "replace"
          ? { from: p.from, to: p.to, insert: content }
          : { from: at, to: at, insert: insertion(shown.text, at, content) };
      if (!this.editor!.transact(unit.path, [step])) return refresh();
      this.editor!.markers.clear(TARGET_OWNER);
      replace.disabled = true;
      insert.disabled = true;
      note.textContent = mode === "replace" ? "Replaced. Ctrl+Z takes it back." : "Inserted. Ctrl+Z takes it back.";
    };
    replace.addEventListener("click", () => apply("replace"));
    insert.addEventListener("click", () => apply("insert"));
    copy.addEventListener("click", () => {
      navigator.clipboard?.writeText(content).then(
        () => (note.textContent = "Copied."),
        (e: unknown) => (note.textContent = `Could not copy: ${errorText(e)}`),
      ) ?? (note.textContent = "Copying is not available here.");
    });
    return box;
  }

  // Several files, one after another under an overall bar; Stop starts no other.
  private async runDocuments(plan: Plan, paths: string[], main: UnitView): Promise<void> {
    if (paths.length === 0) return main.fail("There are no documents to run the tavvel on.");
    main.box.prepend(element("p", { className: "runner-target", id: "runner-target", textContent: `On ${paths.length} documents, one after another` }));
    main.words.textContent =
      plan.tavvel.engine === "sql" ? "An SQL query per document; no model call." : "Each document is estimated before it runs.";
    const values = await this.askVariables(plan, main);
    if (!values) return;
    const overall = element("progress", { className: "runner-bar", id: "runner-overall", max: paths.length, value: 0 });
    overall.setAttribute("aria-label", "Documents done");
    const overallLabel = element("span", { className: "runner-bar-label", id: "runner-overall-label" });
    overallLabel.setAttribute("aria-live", "polite");
    const list = element("div", { className: "runner-documents", id: "runner-documents" });
    main.result.append(element("div", { className: "runner-progress" }, [overall, overallLabel]), list);
    const views = paths.map((path, i) => {
      const view = new UnitView(`runner-doc-${i}`, baseName(path));
      view.box.dataset.path = path;
      view.state("waiting");
      list.append(view.box);
      return view;
    });
    const job = new Job();
    this.setRunning(job);
    main.state("running");
    const outcome: State[] = paths.map(() => "waiting");
    const runOne = async (i: number, job: Job) => {
      const view = views[i]!;
      clear(view.result);
      let unit: Unit;
      try {
        const shown = this.editor?.shown();
        const text = shown?.path === paths[i] ? shown.text : await readDocumentFile(paths[i]!, { inline: true });
        unit = { path: paths[i]!, text: text.slice(bodyStart(text)), range: null, whole: true };
      } catch (e) {
        view.fail(errorText(e));
        return (outcome[i] = "failed");
      }
      let estimate: BatchEstimate | null = null;
      if (plan.tavvel.engine !== "sql") {
        try {
          estimate = await estimateTavvelExecution(plan.tavvel.id, unit.text, plan.steps.length, { inline: true });
        } catch (e) {
          view.fail(errorText(e));
          return (outcome[i] = "failed");
        }
        if (!this.sayEstimate(estimate, view)) return (outcome[i] = "failed");
      }
      outcome[i] = await this.runUnit(plan, unit, values, estimate, view, job);
      if (outcome[i] === "failed") this.offerRetry(i, view, runOne);
      return outcome[i];
    };
    try {
      for (let i = 0; i < paths.length; i++) {
        if (job.stopped) {
          for (let j = i; j < paths.length; j++) views[j]!.state("stopped", "not started");
          break;
        }
        overallLabel.textContent = `${i + 1} of ${paths.length}`;
        await runOne(i, job);
        overall.value = i + 1;
      }
    } finally {
      this.setRunning(null);
    }
    const failed = outcome.filter((o) => o === "failed").length;
    if (job.stopped) main.state("stopped", `${outcome.filter((o) => o === "done").length} of ${paths.length} documents done.`);
    else if (failed > 0) main.state("failed", `${failed} of ${paths.length} documents failed.`);
    else main.state("done", `${paths.length} documents.`);
  }

  // A failed document can run again alone.
  private offerRetry(i: number, view: UnitView, runOne: (i: number, job: Job) => Promise<State>): void {
    const again = element("button", { type: "button", className: "runner-retry-document", id: `${view.prefix}-retry-document`, textContent: "Run this document again" });
    again.addEventListener("click", () => {
      if (this.job) return;
      again.remove();
      const job = new Job();
      this.setRunning(job);
      void runOne(i, job).finally(() => this.setRunning(null));
    });
    view.result.append(again);
  }
}
