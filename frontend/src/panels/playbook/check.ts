// The Playbook Check screen, under the editor: a playbook chosen, read and approved as the
// exact version shown, the document checked section by section against it (bar and Stop),
// the outcome per position with its quoted evidence drawn as markers, the deviations the user
// accepts kept in the document, and a fix suggested for any flagged fragment.
import {
  addException,
  approvePlaybook,
  clearExceptions,
  confirmExceptions,
  estimatePlaybookCheck,
  inspectPlaybook,
  playbookPosition,
  readExceptions,
  remediateFragment,
  removeException,
  type ExceptionsState,
  type PlaybookException,
  pickPlaybook,
  type RemediationVariant,
} from "../../core/api/playbooks";
import { readDocumentFile } from "../../core/api/documents";
import { getFileInfo, listWorkspaceRoots, scanFilesForRoot } from "../../core/api/workspace";
import {
  BATCH_CHUNK_RESULT,
  BATCH_PROGRESS,
  cancelTavvelBatch,
  executeTavvelBatch,
  retryTavvelBatch,
  type BatchProgress,
  type BatchResult,
  type RetryState,
} from "../../core/api/tavvel-runs";
import type { ExecutionContext } from "../../core/api/tavvels";
import { clear, element } from "../../core/dom";
import { errorText } from "../../core/errors";
import { on } from "../../core/events";
import type { EditorAccess, Hub, Marker, PlaybookCheckRequest } from "../../core/hub";
import { rfc3339ToMs } from "../../core/time";
import { bodyStart, frontMatterId } from "../editor/frontmatter";
import { findPattern } from "../runner/targets";
import { estimateWords } from "../runner/words";
import { approvalView } from "./approval";
import { fixStep, inPlace, sentenceAround, sentenceStep, standing, type Flagged, type Piece } from "./fix";
import { markerKind, markerTitle, OUTCOME_WORDS, readCheck, VERDICT_WORDS, type CheckedPosition, type CheckResult, type Evidence } from "./verdicts";
import "./playbook.css";

// Each document's screen draws its own markers, so closing one never takes another's away.
let screens = 0;
const ADD_ID_NOTICE = "Tavvel will add an id to this document's front matter to remember your decisions.";
const baseName = (path: string) => path.split("/").pop() ?? path;

type State = "choosing" | "approving" | "running" | "done" | "failed" | "stopped";

// One question to the model for a fix; Cancel drops its answer.
class Ask {
  dropped = false;
}

export class PlaybookCheck {
  private readonly owner = `playbook-check-${++screens}`;
  private readonly unsubscribe: (() => void)[] = [];
  private editor: EditorAccess | null = null;
  private request: PlaybookCheckRequest | null = null;
  private running: { execId: string; stopped: boolean } | null = null;
  private result: CheckResult | null = null;
  private exceptions: ExceptionsState | null = null;
  private readonly progress = new Map<string, (p: BatchProgress, finished: boolean) => void>();

  private readonly title = element("h2", { id: "pbc-title", textContent: "Playbook Check" });
  private readonly stopButton = element("button", { type: "button", id: "pbc-stop", textContent: "Stop", hidden: true });
  private readonly closeButton = element("button", { type: "button", id: "pbc-close", textContent: "Close" });
  private readonly chooser = element("div", { className: "pbc-chooser", id: "pbc-chooser" });
  private readonly pick = element("select", { id: "pbc-pick" });
  private readonly browse = element("button", { type: "button", id: "pbc-browse", textContent: "Choose a file…" });
  private readonly review = element("button", { type: "button", id: "pbc-review", textContent: "Check with this playbook" });
  private readonly pickError = element("p", { className: "pbc-error", id: "pbc-pick-error", hidden: true });
  private readonly approval = element("div", { id: "pbc-approval-host" });
  private readonly estimate = element("p", { className: "pbc-estimate", id: "pbc-estimate" });
  private readonly bar = element("progress", { className: "pbc-bar", id: "pbc-bar", hidden: true });
  private readonly barLabel = element("span", { className: "pbc-bar-label", id: "pbc-bar-label" });
  private readonly status = element("p", { className: "pbc-status", id: "pbc-status" });
  private readonly error = element("p", { className: "pbc-error", id: "pbc-error", hidden: true });
  private readonly exceptionsBox = element("section", { className: "pbc-exceptions", id: "pbc-exceptions", hidden: true });
  private readonly results = element("div", { className: "pbc-results", id: "pbc-results" });
  private readonly positions = element("div", { className: "pbc-positions-host" });

  constructor(
    private readonly host: HTMLElement,
    private readonly hub: Hub,
  ) {
    host.hidden = true;
    this.pick.setAttribute("aria-label", "Playbook");
    this.bar.setAttribute("aria-label", "Sections checked");
    this.barLabel.setAttribute("aria-live", "polite");
    this.status.setAttribute("aria-live", "polite");
    for (const e of [this.pickError, this.error]) e.setAttribute("role", "alert");
    this.exceptionsBox.setAttribute("aria-label", "Accepted deviations");
    this.chooser.append(
      element("label", { htmlFor: "pbc-pick", textContent: "Playbook" }),
      this.pick,
      this.browse,
      this.review,
      this.pickError,
    );
    host.append(
      element("div", { className: "panel-header pbc-header-row" }, [this.title, this.stopButton, this.closeButton]),
      element("div", { className: "pbc-body" }, [
        this.chooser,
        this.approval,
        element("div", { className: "pbc-progress" }, [this.bar, this.barLabel]),
        this.estimate,
        this.status,
        this.error,
        this.exceptionsBox,
        this.results,
      ]),
    );
    this.closeButton.addEventListener("click", () => this.close());
    this.stopButton.addEventListener("click", () => this.stop());
    this.browse.addEventListener("click", () => void this.browseFile());
    this.review.addEventListener("click", () => void this.inspect());
    host.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && !this.running) {
        e.preventDefault();
        e.stopPropagation();
        this.close();
      }
    });
    this.unsubscribe.push(
      hub.on("editor-access", (access) => (this.editor = access)),
      on<BatchProgress>(BATCH_PROGRESS, (p) => this.progress.get(p.execution_id)?.(p, false)),
      on<BatchProgress>(BATCH_CHUNK_RESULT, (p) => this.progress.get(p.execution_id)?.(p, true)),
    );
  }

  // The document was closed: a check under way is stopped and nothing of the screen stays.
  dispose(): void {
    const run = this.running;
    if (run && !run.stopped) {
      run.stopped = true;
      cancelTavvelBatch(run.execId, { inline: true }).catch(() => undefined);
    }
    this.editor?.markers.clear(this.owner);
    for (const off of this.unsubscribe.splice(0)) off();
    this.host.remove();
  }

  // A check asked for: the chooser, with the playbooks of the workspace.
  async open(request: PlaybookCheckRequest): Promise<void> {
    this.host.hidden = false;
    if (this.running) {
      this.say(this.error, "A check is running; stop it before starting another.");
      return;
    }
    this.request = request;
    this.result = null;
    this.exceptions = null;
    this.editor?.markers.clear(this.owner);
    this.title.textContent = `Playbook Check of ${baseName(request.path)}`;
    clear(this.approval);
    clear(this.results);
    this.exceptionsBox.hidden = true;
    this.estimate.textContent = "";
    this.bar.hidden = true;
    this.barLabel.textContent = "";
    this.error.hidden = true;
    this.chooser.hidden = false;
    this.pickError.hidden = true;
    this.setState("choosing", "Choose the playbook to check the document with.");
    await this.listPlaybooks();
    (this.pick.options.length > 0 ? this.pick : this.browse).focus();
  }

  private setState(state: State, words: string): void {
    this.status.dataset.state = state;
    this.status.textContent = words;
  }

  private say(node: HTMLElement, words: string): void {
    node.hidden = false;
    node.textContent = words;
  }

  private close(): void {
    if (this.running) return;
    this.host.hidden = true;
    this.editor?.markers.clear(this.owner);
  }

  private stop(): void {
    const run = this.running;
    if (!run || run.stopped) return;
    run.stopped = true;
    this.stopButton.disabled = true;
    this.setState("running", "Stopping…");
    cancelTavvelBatch(run.execId, { inline: true }).then(
      () => {
        if (this.running === run) this.setState("running", "Stopping after the call under way…");
      },
      (e: unknown) => this.say(this.error, errorText(e)),
    );
  }

  private async listPlaybooks(): Promise<void> {
    const keep = this.pick.value;
    clear(this.pick);
    try {
      const roots = await listWorkspaceRoots({ inline: true });
      const found: string[] = [];
      for (const root of roots) {
        const listing = await scanFilesForRoot(root.path, { inline: true });
        for (const f of listing.files) if (f.name.toLowerCase().endsWith(".playbook.md")) found.push(f.path);
      }
      for (const path of found.sort()) this.pick.append(element("option", { value: path, textContent: baseName(path) }));
      if (keep && found.includes(keep)) this.pick.value = keep;
      if (found.length === 0) this.say(this.pickError, "No playbook in the workspace folders; choose a file.");
    } catch (e) {
      this.say(this.pickError, `Could not list the playbooks: ${errorText(e)}`);
    }
  }

  private async browseFile(): Promise<void> {
    try {
      const path = await pickPlaybook({ inline: true });
      if (!path) return;
      if (![...this.pick.options].some((o) => o.value === path)) this.pick.append(element("option", { value: path, textContent: baseName(path) }));
      this.pick.value = path;
      this.pickError.hidden = true;
      this.review.focus();
    } catch (e) {
      this.say(this.pickError, errorText(e));
    }
  }

  // Reads the chosen playbook; an unapproved or changed one is shown for approval first.
  private async inspect(): Promise<void> {
    const path = this.pick.value;
    if (!path) return this.say(this.pickError, "Choose a playbook first.");
    this.pickError.hidden = true;
    this.error.hidden = true;
    clear(this.approval);
    clear(this.results);
    try {
      const inspection = await inspectPlaybook(path, { inline: true });
      if (inspection.trust.state === "approved") return void (await this.run(inspection.path));
      this.chooser.hidden = true;
      const view = approvalView(inspection);
      this.approval.append(view.box);
      this.setState("approving", "Approve the playbook to check with it.");
      view.cancel.addEventListener("click", () => {
        clear(this.approval);
        this.chooser.hidden = false;
        this.setState("choosing", "Choose the playbook to check the document with.");
        this.review.focus();
      });
      view.approve.addEventListener("click", () => {
        view.approve.disabled = true;
        view.error.hidden = true;
        approvePlaybook(inspection.path, inspection.hash, { inline: true }).then(
          () => {
            clear(this.approval);
            void this.run(inspection.path);
          },
          (e: unknown) => {
            view.approve.disabled = inspection.playbook.errors.length > 0;
            this.say(view.error, errorText(e));
          },
        );
      });
      (view.approve.disabled ? view.cancel : view.approve).focus();
    } catch (e) {
      this.say(this.pickError, errorText(e));
    }
  }

  // The document's text now: the editor's when it shows it, else the file's.
  private async documentText(path: string): Promise<{ text: string; shown: boolean }> {
    const shown = this.editor?.shown();
    if (shown?.path === path) return { text: shown.text, shown: true };
    return { text: await readDocumentFile(path, { inline: true }), shown: false };
  }

  private async run(playbookPath: string, retry?: { state: RetryState; context: ExecutionContext }): Promise<void> {
    const request = this.request;
    if (!request || this.running) return;
    this.chooser.hidden = true;
    this.error.hidden = true;
    let context: ExecutionContext;
    if (retry) {
      context = retry.context;
    } else {
      try {
        const { text } = await this.documentText(request.path);
        const heading = /^#\s+(.+)$/m.exec(text);
        context = {
          content: text.slice(bodyStart(text)),
          variables: {},
          document: { id: frontMatterId(text) ?? request.path, title: heading ? heading[1]!.trim() : baseName(request.path) },
          playbook_path: playbookPath,
        } as ExecutionContext;
        const estimate = await estimatePlaybookCheck(request.tavvelId, context.content, playbookPath, { inline: true });
        const words = estimateWords(estimate, true);
        this.estimate.textContent = words.runs ? `This check takes ${words.words}.` : words.words;
        if (!words.runs) {
          const models = words.mend === "models";
          const mend = element("button", { type: "button", className: "pbc-settings", textContent: models ? "Open Models" : "Open Settings" });
          mend.addEventListener("click", () => this.hub.send("show", words.mend));
          this.estimate.append(" ", mend);
          this.setState("failed", models ? "No chat model is loaded." : "The document does not fit the model.");
          return;
        }
      } catch (e) {
        this.setState("failed", "The check could not start.");
        return this.say(this.error, errorText(e));
      }
    }
    const execId = crypto.randomUUID();
    const run = { execId, stopped: false };
    this.running = run;
    this.stopButton.hidden = false;
    this.stopButton.disabled = false;
    this.closeButton.hidden = true;
    this.stopButton.focus();
    let done = 0;
    const total = retry ? retry.state.failed.length : 0;
    this.bar.hidden = false;
    this.bar.value = 0;
    this.bar.max = Math.max(1, total);
    this.barLabel.textContent = retry ? `0 of ${total} sections checked` : "Starting…";
    this.setState("running", retry ? "Checking the failed sections again…" : "Checking…");
    this.progress.set(execId, (p, finished) => {
      const count = retry ? total : p.total;
      this.bar.max = Math.max(1, count);
      if (finished) {
        done += 1;
        this.bar.value = done;
        this.barLabel.textContent = `${done} of ${count} sections checked`;
      } else {
        this.barLabel.textContent = `${done} of ${count} sections checked, section ${p.index + 1} under way`;
      }
    });
    try {
      const answer = retry
        ? await retryTavvelBatch(execId, context, retry.state, { inline: true })
        : await executeTavvelBatch(execId, request.tavvelId, context, { inline: true });
      if (answer.cancelled) {
        this.setState("stopped", "Stopped: no result is shown.");
        return;
      }
      await this.show(answer, context, playbookPath);
    } catch (e) {
      this.setState("failed", run.stopped ? "Stopped." : "The check failed.");
      this.say(this.error, errorText(e));
    } finally {
      this.progress.delete(execId);
      this.running = null;
      this.stopButton.hidden = true;
      this.closeButton.hidden = false;
      // Another playbook can be chosen for the next check.
      this.chooser.hidden = false;
      (this.results.querySelector<HTMLElement>("button") ?? this.review).focus();
    }
  }

  private async show(answer: BatchResult, context: ExecutionContext, playbookPath: string): Promise<void> {
    clear(this.results);
    const read = readCheck(answer.content);
    if (!read.ok) {
      this.results.append(element("pre", { className: "pbc-raw", textContent: answer.content }));
      this.setState("failed", "The check failed.");
      return this.say(this.error, read.error);
    }
    this.result = read.value;
    const failed = answer.failed_sections;
    if (failed.length > 0) {
      this.results.append(element("ul", { className: "pbc-failed", id: "pbc-failed" }, failed.map((i) => element("li", { textContent: `Section ${i + 1} could not be checked.` }))));
      const state = answer.retry;
      if (state) {
        const again = element("button", { type: "button", id: "pbc-retry", textContent: "Check the failed sections again" });
        again.addEventListener("click", () => void this.run(playbookPath, { state, context }));
        this.results.append(again);
      }
    }
    if (answer.merge_error) this.say(this.error, answer.merge_error);
    this.results.append(this.positions);
    await this.refreshExceptions();
    this.renderResults();
    const flagged = read.value.positions.filter((p) => p.evidence.some((e) => e.verdict !== "aligned")).length;
    this.setState(
      "done",
      `Done: ${read.value.positions.length} positions of “${read.value.playbook.name}”, ${flagged} with a deviation or fallback.` +
        (read.value.complete ? "" : " Some sections could not be checked."),
    );
  }

  // The positions with their evidence, and the evidence as markers where the document shows.
  private renderResults(): void {
    const result = this.result;
    const request = this.request;
    if (!result || !request) return;
    const shown = this.editor?.shown();
    const inEditor = shown?.path === request.path;
    const text = inEditor ? shown!.text : "";
    const start = inEditor ? bodyStart(text) : 0;
    const markers: Marker[] = [];
    const list = element("ol", { className: "pbc-positions", id: "pbc-positions" });
    for (const p of result.positions) {
      const item = element("li", { className: "pbc-position", dataset: { id: p.id, outcome: p.outcome } });
      item.append(
        element("h4", { textContent: p.title }),
        element("p", { className: "pbc-outcome", textContent: `${OUTCOME_WORDS[p.outcome]}${p.coverage === "partial" ? " (some sections could not be checked)" : ""} · priority ${p.priority}${p.required ? " · required" : ""}` }),
        element("p", { className: "pbc-preferred", textContent: `Preferred: ${p.preferred}` }),
      );
      const evidence = element("ul", { className: "pbc-evidence-list" });
      for (const e of p.evidence) {
        const span = inEditor ? findPattern(text, e.quote, start) : null;
        const flagged: Flagged | null = span
          ? { fragment: text.slice(span.from, span.to), kind: markerKind(e.verdict), title: markerTitle(p, e), from: span.from }
          : null;
        if (span && flagged) markers.push({ ...span, kind: flagged.kind, title: flagged.title });
        evidence.append(this.evidenceItem(p, e, flagged, inEditor));
      }
      item.append(evidence);
      list.append(item);
    }
    clear(this.positions);
    this.positions.append(list);
    if (result.dropped > 0) this.positions.append(element("p", { className: "pbc-note", textContent: `${result.dropped} findings of the model could not be used and are left out.` }));
    // A screen closed meanwhile leaves no markers behind.
    if (inEditor && !this.host.hidden) this.editor!.markers.set(this.owner, request.path, markers);
  }

  private acceptedFor(p: CheckedPosition, e: Evidence): PlaybookException | undefined {
    const state = this.exceptions;
    const book = this.result?.playbook.fileName;
    return state?.exceptions.find(
      (x) => x.document === state.document_id && x.playbook === book && x.position === p.id && (x.accepted_text === undefined || x.accepted_text === e.quote.trim()),
    );
  }

  private evidenceItem(p: CheckedPosition, e: Evidence, flagged: Flagged | null, inEditor: boolean): HTMLElement {
    const item = element("li", { className: "pbc-evidence", dataset: { verdict: e.verdict } });
    const quote = element("button", { type: "button", className: "pbc-quote", textContent: `“${e.quote}”` });
    quote.dataset.verdict = e.verdict;
    quote.title = inEditor && flagged ? "Show it in the document" : "Not found in the document as shown";
    quote.addEventListener("click", () => {
      const at = flagged && this.request ? this.markerNow(flagged) : null;
      if (at) this.editor?.select(at.from, at.to);
    });
    item.append(quote, element("p", { className: "pbc-verdict", textContent: `${VERDICT_WORDS[e.verdict]}${e.reason ? `: ${e.reason}` : ""}` }));
    const buttons = element("div", { className: "pbc-buttons" });
    const note = element("p", { className: "pbc-note pbc-evidence-note" });
    note.setAttribute("aria-live", "polite");
    const fix = element("button", { type: "button", className: "pbc-suggest", textContent: "Suggest a fix" });
    fix.disabled = !flagged;
    if (!flagged) note.textContent = inEditor ? "This quote is not in the document as it reads now." : "Open the document to see this quote in it.";
    fix.addEventListener("click", () => void this.suggest(p, e, flagged!, item, fix));
    buttons.append(fix);
    const accepted = this.acceptedFor(p, e);
    if (e.verdict !== "aligned") {
      if (accepted) {
        item.dataset.accepted = "true";
        const by = this.exceptions?.trusted ? "Accepted" : "Accepted in the file, not yet confirmed,";
        buttons.append(element("span", { className: "pbc-accepted", textContent: `${by} on ${accepted.date}${accepted.note ? `: ${accepted.note}` : ""}` }));
      } else {
        const accept = element("button", { type: "button", className: "pbc-accept", textContent: "Accept this deviation" });
        accept.addEventListener("click", () => this.acceptForm(p, e, item, accept));
        buttons.append(accept);
      }
    }
    item.append(buttons, note);
    return item;
  }

  private markerNow(flagged: Flagged): Marker | null {
    const request = this.request;
    if (!request) return null;
    const now = this.editor?.markers.list(this.owner, request.path) ?? [];
    return now.find((m) => m.kind === flagged.kind && m.title === flagged.title) ?? null;
  }

  // A note for the decision, then Accept.
  private acceptForm(p: CheckedPosition, e: Evidence, item: HTMLElement, opener: HTMLButtonElement): void {
    if (item.querySelector(".pbc-accept-form")) return;
    const input = element("input", { type: "text", className: "pbc-accept-note", maxLength: 500 });
    input.setAttribute("aria-label", "Note on the decision (optional)");
    const save = element("button", { type: "button", className: "pbc-accept-save", textContent: "Accept" });
    const cancel = element("button", { type: "button", className: "pbc-accept-cancel", textContent: "Cancel" });
    const error = element("p", { className: "pbc-error", hidden: true });
    error.setAttribute("role", "alert");
    const form = element("div", { className: "pbc-accept-form" }, [element("label", { textContent: "Note" }), input, save, cancel, error]);
    // Decisions are kept by the document's id; one without it is told before it gets one.
    const addId = this.exceptions !== null && this.exceptions.document_id === null;
    if (addId) form.prepend(element("p", { className: "pbc-note pbc-add-id", textContent: ADD_ID_NOTICE }));
    item.append(form);
    input.focus();
    cancel.addEventListener("click", () => {
      form.remove();
      opener.focus();
    });
    save.addEventListener("click", () => {
      const book = this.result?.playbook.fileName;
      const path = this.request?.path;
      if (!book || !path) return;
      save.disabled = true;
      const noteText = input.value.trim();
      addException(path, { playbook: book, position: p.id, accepted_text: e.quote, ...(noteText ? { note: noteText } : {}) }, { inline: true }, addId).then(
        (state) => void this.exceptionsChanged(state),
        (err: unknown) => {
          save.disabled = false;
          this.say(error, errorText(err));
        },
      );
    });
  }

  private async refreshExceptions(): Promise<void> {
    const path = this.request?.path;
    if (!path) return;
    try {
      this.exceptions = await readExceptions(path, { inline: true });
    } catch (e) {
      this.exceptions = null;
      this.exceptionsBox.hidden = false;
      clear(this.exceptionsBox);
      const words = element("p", { className: "pbc-error", textContent: `The accepted deviations could not be read: ${errorText(e)}` });
      words.setAttribute("role", "alert");
      this.exceptionsBox.append(words);
      return;
    }
    this.renderExceptions();
  }

  // A decision was written into the file: the editor takes in the new front matter.
  private async exceptionsChanged(state: ExceptionsState): Promise<void> {
    this.exceptions = state;
    const path = this.request?.path;
    if (path && this.editor) {
      try {
        const info = await getFileInfo(path, { inline: true });
        const disk = await readDocumentFile(path, { inline: true });
        if (!this.editor.adopt(path, disk, rfc3339ToMs(info.modifiedAt)) && this.editor.shown()?.path === path) {
          this.say(this.error, "The decision is saved in the file, but the editor holds unsaved changes of the document; save or reload it to see it.");
        }
      } catch {
        // The file went meanwhile; the editor's own watcher tells the user.
      }
    }
    this.renderExceptions();
    this.renderResults();
  }

  private renderExceptions(): void {
    const state = this.exceptions;
    const path = this.request?.path;
    clear(this.exceptionsBox);
    if (!state || !path) return void (this.exceptionsBox.hidden = true);
    this.exceptionsBox.hidden = state.exceptions.length === 0;
    const error = element("p", { className: "pbc-error", id: "pbc-exceptions-error", hidden: true });
    error.setAttribute("role", "alert");
    const act = (button: HTMLButtonElement, work: () => Promise<ExceptionsState>) => {
      button.addEventListener("click", () => {
        button.disabled = true;
        work().then(
          (next) => void this.exceptionsChanged(next),
          (e: unknown) => {
            button.disabled = false;
            this.say(error, errorText(e));
          },
        );
      });
    };
    this.exceptionsBox.append(element("h3", { textContent: "Accepted deviations in this document" }));
    const own = state.exceptions.filter((x) => x.document === state.document_id);
    if (!state.trusted && own.length > 0) {
      const confirm = element("button", { type: "button", id: "pbc-exceptions-confirm", textContent: "Confirm these decisions" });
      act(confirm, () => confirmExceptions(path, state.hash, { inline: true }));
      this.exceptionsBox.append(
        element("p", { className: "pbc-warning", id: "pbc-exceptions-untrusted", textContent: "These decisions came with the file and were not made or confirmed on this computer. Read them, then confirm them before adding others." }),
        confirm,
      );
    }
    const list = element("ul", { className: "pbc-exception-list", id: "pbc-exception-list" });
    for (const x of state.exceptions) {
      const title = this.result?.positions.find((p) => p.id === x.position)?.title ?? x.position;
      const words = [
        `${title} (${x.playbook})`,
        x.accepted_text !== undefined ? `“${x.accepted_text}”` : "any wording",
        x.note ? `note: ${x.note}` : null,
        x.date,
        x.document !== state.document_id ? `made in document ${x.document}` : null,
      ].filter((w) => w !== null);
      const remove = element("button", { type: "button", className: "pbc-exception-remove", textContent: "Remove" });
      remove.setAttribute("aria-label", `Remove the decision on ${title}`);
      act(remove, () => removeException(path, x, { inline: true }));
      list.append(element("li", { className: "pbc-exception", dataset: { position: x.position } }, [element("span", { textContent: words.join(" · ") }), remove]));
    }
    const clearAll = element("button", { type: "button", id: "pbc-exceptions-clear", textContent: "Remove all decisions" });
    clearAll.addEventListener("click", () => {
      if (clearAll.dataset.asked !== "true") {
        clearAll.dataset.asked = "true";
        clearAll.textContent = "Remove every decision of this document? Press again to remove them";
        return;
      }
      clearAll.disabled = true;
      clearExceptions(path, { inline: true }).then(
        (next) => void this.exceptionsChanged(next),
        (e: unknown) => {
          clearAll.disabled = false;
          this.say(error, errorText(e));
        },
      );
    });
    this.exceptionsBox.append(list, clearAll, error);
  }

  // The sentence around the flagged fragment where it stands now, and the fragment within it.
  private clauseOf(flagged: Flagged): { sentence: string; fragment: { from: number; to: number } } | null {
    const path = this.request?.path;
    const shown = this.editor?.shown();
    if (!path || !shown || shown.path !== path) return null;
    const at = standing(shown.text, this.editor!.markers.list(this.owner, path), flagged);
    if (!at) return null;
    const span = sentenceAround(shown.text, at);
    return { sentence: shown.text.slice(span.from, span.to), fragment: { from: at.from - span.from, to: at.to - span.from } };
  }

  // Three rewrites of the flagged fragment from the model, offered in order.
  private async suggest(p: CheckedPosition, e: Evidence, flagged: Flagged, item: HTMLElement, opener: HTMLButtonElement): Promise<void> {
    const result = this.result;
    if (!result) return;
    item.querySelector(".pbc-fix")?.remove();
    const box = element("div", { className: "pbc-fix" });
    const status = element("p", { className: "pbc-fix-status" });
    status.setAttribute("aria-live", "polite");
    const cancel = element("button", { type: "button", className: "pbc-fix-cancel", textContent: "Cancel" });
    box.append(status, cancel);
    item.append(box);
    const ask = new Ask();
    opener.disabled = true;
    const finish = () => {
      opener.disabled = false;
      cancel.remove();
    };
    cancel.addEventListener("click", () => {
      ask.dropped = true;
      finish();
      status.textContent = "Cancelled. The model may still be working on it; its answer will be dropped.";
      opener.focus();
    });
    cancel.focus();
    status.textContent = "Asking the model for three rewrites of this fragment…";
    // The sentence the fragment stands in now, so that a rewrite of it reads right in place.
    const clause = this.clauseOf(flagged);
    let variants: RemediationVariant[];
    try {
      const details = await playbookPosition(result.playbook.path, p.id, result.playbook.hash, { inline: true });
      if (ask.dropped) return;
      variants = await remediateFragment(
        {
          anchored_text: flagged.fragment,
          comment: e.reason,
          status: e.verdict,
          category: p.title,
          severity: p.priority,
          preferred: p.preferred,
          ...(details.model_wording ? { model_wording: details.model_wording } : {}),
          ...(clause && clause.sentence !== flagged.fragment ? { sentence: clause.sentence } : {}),
        },
        { inline: true },
      );
    } catch (err) {
      if (ask.dropped) return;
      finish();
      status.textContent = errorText(err);
      status.classList.add("pbc-error");
      status.setAttribute("role", "alert");
      return;
    }
    if (ask.dropped) return;
    finish();
    status.textContent = variants.length === 1 ? "One rewrite:" : `${variants.length} rewrites, the model's best first:`;
    const choices = element("ol", { className: "pbc-choices" });
    const note = element("p", { className: "pbc-note pbc-fix-note" });
    note.setAttribute("aria-live", "polite");
    variants.forEach((v, i) => {
      const whole = v.scope === "sentence" && clause !== null;
      const use = element("button", { type: "button", className: "pbc-use", textContent: "Use this wording" });
      use.setAttribute("aria-label", `Use rewrite ${i + 1}`);
      use.addEventListener("click", () => {
        const path = this.request?.path;
        const shown = this.editor?.shown();
        if (!path || !shown || shown.path !== path) return void (note.textContent = `Open ${baseName(path ?? "")} to apply the fix.`);
        const markers = this.editor!.markers.list(this.owner, path);
        const step = whole ? sentenceStep(shown.text, markers, flagged, clause.sentence, v.text) : fixStep(shown.text, markers, flagged, v.text);
        if (!step || !this.editor!.transact(path, [step])) {
          const fragmentStands = standing(shown.text, markers, flagged) !== null;
          note.textContent =
            whole && fragmentStands
              ? "The sentence changed since this rewrite was written, so nothing was replaced. Ask for a fix again."
              : "The flagged text changed since the check, so nothing was replaced. Run the check again.";
          return;
        }
        for (const b of choices.querySelectorAll("button")) b.disabled = true;
        note.textContent = "Replaced. Ctrl+Z takes it back.";
      });
      const shown = clause ? inPlace(clause.sentence, clause.fragment, v.text, whole) : inPlace(flagged.fragment, { from: 0, to: flagged.fragment.length }, v.text, false);
      const choice = element("li", { className: "pbc-choice", dataset: { scope: whole ? "sentence" : "fragment" } }, [
        element("div", { className: "pbc-inplace" }, [
          element("p", { className: "pbc-clause-before" }, [element("span", { className: "pbc-clause-label", textContent: "Now: " }), ...pieces(shown.before)]),
          element("p", { className: "pbc-clause-after" }, [element("span", { className: "pbc-clause-label", textContent: whole ? "The sentence becomes: " : "Becomes: " }), ...pieces(shown.after)]),
        ]),
        element("p", { className: "pbc-choice-why", textContent: v.rationale }),
        use,
      ]);
      choices.append(choice);
    });
    box.append(choices, note);
    choices.querySelector("button")?.focus();
  }
}

// The pieces of a clause as text: what goes struck out, what comes in marked.
function pieces(list: readonly Piece[]): HTMLElement[] {
  return list.map((p) => element(p.kind === "removed" ? "del" : p.kind === "added" ? "ins" : "span", { textContent: p.text }));
}
