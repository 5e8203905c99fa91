// The downloads under way, one row each: a progress bar, bytes done of the total, speed and
// time left from the progress events, and cancel. Several run at once; each ends as done,
// cancelled or an error in words.
import type { DownloadProgress, InstalledModel } from "../../core/api/models";
import { cancelModelDownload, deleteModel, isDownloadCancelled } from "../../core/api/models";
import { errorText } from "../../core/errors";
import { element } from "../../core/dom";
import { on } from "../../core/events";
import { failureText, showFailure } from "./failure";
import { bytesText, durationText } from "./format";

interface Row {
  modelId: string;
  quant: string;
  node: HTMLElement;
  bar: HTMLElement;
  fill: HTMLElement;
  detail: HTMLElement;
  state: HTMLElement;
  cancel: HTMLButtonElement;
  // For the speed: the first sample of this transfer and the smoothed rate.
  since: { at: number; bytes: number } | null;
  rate: number;
  cancelling: boolean;
  finished: boolean;
  // Started here, so its command's answer settles it; a download started before the page
  // was loaded is known from its events alone.
  owned: boolean;
}

export interface DownloadHooks {
  // A download ended with the model installed (its record when the command gave it).
  installed(model: InstalledModel | null): void;
  // Whether a quant of this model is loaded now (its files must not be touched then).
  inUse(modelId: string): boolean;
}

const key = (modelId: string, quant: string) => `${modelId}\u0000${quant}`;

export class Downloads {
  readonly node: HTMLElement;
  private readonly list: HTMLElement;
  private readonly empty: HTMLElement;
  private readonly rows = new Map<string, Row>();

  constructor(private readonly hooks: DownloadHooks) {
    this.list = element("ul", { className: "download-list", id: "models-downloads" });
    this.list.setAttribute("aria-label", "Downloads");
    this.empty = element("p", { className: "empty", textContent: "No downloads." });
    this.node = element("section", { className: "models-section" }, [
      element("h2", { textContent: "Downloads", id: "models-downloads-title" }),
      this.empty,
      this.list,
    ]);
    this.node.setAttribute("aria-labelledby", "models-downloads-title");
    on<DownloadProgress>("models:download-progress", (p) => this.progress(p));
  }

  running(modelId: string, quant: string): boolean {
    const row = this.rows.get(key(modelId, quant));
    return row !== undefined && !row.finished;
  }

  // Starts `run` (the download command) under its key, unless that key runs already.
  start(modelId: string, quant: string, label: string, run: () => Promise<InstalledModel>): void {
    if (this.running(modelId, quant)) {
      // Already under way: the user is taken to its row instead of a second download.
      this.rows.get(key(modelId, quant))?.cancel.focus();
      return;
    }
    const row = this.row(modelId, quant, label, true);
    run().then(
      (model) => {
        this.finish(row, "done", "Installed.");
        this.hooks.installed(model);
      },
      (e) => {
        if (isDownloadCancelled(e)) void this.cancelled(row);
        else {
          this.finish(row, "error", "");
          showFailure(row.state, "The download failed", e, () => this.start(modelId, quant, label, run));
        }
      },
    );
  }

  private row(modelId: string, quant: string, label: string, owned: boolean): Row {
    const k = key(modelId, quant);
    this.rows.get(k)?.node.remove();
    const fill = element("div", { className: "download-fill" });
    const bar = element("div", { className: "download-bar" }, [fill]);
    bar.setAttribute("role", "progressbar");
    bar.setAttribute("aria-valuemin", "0");
    bar.setAttribute("aria-valuemax", "100");
    bar.setAttribute("aria-valuenow", "0");
    bar.setAttribute("aria-label", `Download of ${label}`);
    const state = element("span", { className: "download-state", textContent: "Starting…" });
    state.setAttribute("aria-live", "polite");
    const detail = element("span", { className: "download-detail" });
    const cancel = element("button", { type: "button", className: "download-cancel secondary", textContent: "Cancel" });
    cancel.setAttribute("aria-label", `Cancel the download of ${label}`);
    const node = element("li", { className: "download-row", dataset: { modelId, quant, status: "starting" } }, [
      element("div", { className: "download-head" }, [
        element("span", { className: "download-name", textContent: label }),
        cancel,
      ]),
      bar,
      element("div", { className: "download-foot" }, [state, detail]),
    ]);
    const row: Row = {
      modelId,
      quant,
      node,
      bar,
      fill,
      detail,
      state,
      cancel,
      since: null,
      rate: 0,
      cancelling: false,
      finished: false,
      owned,
    };
    cancel.addEventListener("click", () => this.cancel(row));
    this.rows.set(k, row);
    this.list.prepend(node);
    this.empty.hidden = true;
    return row;
  }

  private cancel(row: Row): void {
    if (row.finished || row.cancelling) return;
    row.cancelling = true;
    row.cancel.disabled = true;
    row.state.textContent = "Cancelling…";
    cancelModelDownload(row.modelId, row.quant, { inline: true }).then(
      () => (row.node.dataset.cancel = "asked"),
      (e) => {
      row.cancelling = false;
      row.cancel.disabled = false;
      row.state.textContent = `Could not cancel: ${errorText(e)}`;
      },
    );
  }

  // A cancelled download leaves its partial file for a resume; the user asked to stop, so
  // it goes too, unless the model is loaded (its other quant's files are not to be touched).
  private async cancelled(row: Row): Promise<void> {
    if (this.hooks.inUse(row.modelId)) {
      this.finish(row, "cancelled", "Cancelled. The partial file is kept while the model is loaded.");
      return;
    }
    this.finish(row, "cancelled", "Cancelled. Removing the partial file…");
    try {
      await deleteModel(row.modelId, row.quant, { inline: true });
      row.state.textContent = "Cancelled. Nothing was installed.";
    } catch (e) {
      row.state.textContent = `Cancelled, but the partial file could not be removed: ${errorText(e)}`;
    }
  }

  private progress(p: DownloadProgress): void {
    let row = this.rows.get(key(p.model_id, p.quant));
    const running = p.status === "resuming" || p.status === "downloading" || p.status === "verifying";
    if ((!row || row.finished) && running) row = this.row(p.model_id, p.quant, `${p.model_id} ${p.quant}`, false);
    if (!row || row.finished) return;
    row.node.dataset.status = p.status;
    switch (p.status) {
      case "resuming":
        row.state.textContent = "Checking the part already downloaded…";
        this.fillTo(row, p.downloaded, p.total);
        return;
      case "downloading":
        this.sample(row, p.downloaded);
        this.fillTo(row, p.downloaded, p.total);
        if (!row.cancelling) row.state.textContent = "Downloading";
        row.detail.textContent = this.detailText(row, p.downloaded, p.total);
        return;
      case "verifying":
        this.fillTo(row, p.downloaded, p.total);
        row.state.textContent = "Verifying the checksum…";
        row.detail.textContent = p.total > 0 ? `${bytesText(p.downloaded)} of ${bytesText(p.total)}` : "";
        return;
      default:
        // A download started here is settled by its command's answer, which says more.
        if (row.owned) return;
        if (p.status === "done") {
          this.finish(row, "done", "Installed.");
          this.hooks.installed(null);
        } else if (p.status === "cancelled") {
          void this.cancelled(row);
        } else {
          this.finish(row, "error", failureText("The download failed", p.error ?? "no reason was given."));
        }
        return;
    }
  }

  private sample(row: Row, bytes: number): void {
    const now = performance.now();
    if (!row.since || bytes < row.since.bytes) {
      row.since = { at: now, bytes };
      return;
    }
    const seconds = (now - row.since.at) / 1000;
    if (seconds <= 0.05) return;
    const rate = (bytes - row.since.bytes) / seconds;
    row.rate = row.rate === 0 ? rate : row.rate * 0.7 + rate * 0.3;
    row.since = { at: now, bytes };
  }

  private detailText(row: Row, done: number, total: number): string {
    const amount = total > 0 ? `${bytesText(done)} of ${bytesText(total)}` : `${bytesText(done)}`;
    if (row.rate <= 0) return amount;
    const speed = `${bytesText(row.rate)}/s`;
    if (total <= 0) return `${amount}, ${speed}`;
    return `${amount}, ${speed}, ${durationText((total - done) / row.rate)} left`;
  }

  private fillTo(row: Row, done: number, total: number): void {
    const percent = total > 0 ? Math.min(100, Math.floor((done * 100) / total)) : 0;
    row.bar.setAttribute("aria-valuenow", String(percent));
    row.bar.setAttribute("aria-valuetext", total > 0 ? `${percent}%, ${bytesText(done)} of ${bytesText(total)}` : bytesText(done));
    row.fill.style.width = `${percent}%`;
  }

  private finish(row: Row, status: "done" | "cancelled" | "error", text: string): void {
    row.finished = true;
    row.node.dataset.status = status;
    row.state.textContent = text;
    row.detail.textContent = "";
    if (status === "done") {
      row.bar.setAttribute("aria-valuenow", "100");
      row.bar.setAttribute("aria-valuetext", "Installed");
      row.fill.style.width = "100%";
    }
    if (status === "error") row.state.setAttribute("role", "alert");
    row.cancel.textContent = "Dismiss";
    row.cancel.disabled = false;
    row.cancel.setAttribute("aria-label", "Dismiss this download");
    row.cancel.onclick = () => {
      row.node.remove();
      if (this.rows.get(key(row.modelId, row.quant)) === row) this.rows.delete(key(row.modelId, row.quant));
      this.empty.hidden = this.rows.size > 0;
    };
  }
}
