// The update notice, under the editor: after start, and whenever Settings asks, the updater
// is asked for a newer release; one offered shows its version and notes (Markdown, through
// the page's one safe renderer) with Download, the download runs under a bar with Cancel and
// is verified by the core, and only the user's Install puts it in place and restarts the
// program. What the last check found is said to
// Settings through the hub.
import { openAddress } from "../../core/api/app";
import {
  cancelUpdateDownload,
  checkForUpdate,
  downloadUpdate,
  installUpdate,
  UPDATER_PROGRESS,
  type UpdateOffer,
  type UpdateProgress,
} from "../../core/api/updater";
import { clear, element } from "../../core/dom";
import { errorText } from "../../core/errors";
import { on } from "../../core/events";
import type { Hub } from "../../core/hub";
import { markdownNodes } from "../../core/markdown-dom";
import type { Panel } from "../../core/workbench";
import "./updates.css";

const megabytes = (n: number) => `${(n / (1024 * 1024)).toFixed(1)} MB`;

export function updatesPanel(): Panel {
  return {
    id: "update-notice",
    title: "Update",
    slot: "centre",
    mount(host, hub) {
      new UpdateNotice(host, hub);
    },
  };
}

class UpdateNotice {
  private checking = false;
  private busy = false;
  private cancelling = false;
  private offer: UpdateOffer | null = null;
  private total: number | null = null;
  private readonly version = element("p", { className: "update-version", id: "update-version" });
  private readonly notes = element("div", { className: "update-notes", id: "update-notes", hidden: true });
  private readonly bar = element("progress", { className: "update-bar", id: "update-bar", hidden: true });
  private readonly barLabel = element("span", { className: "update-bar-label", id: "update-bar-label" });
  private readonly words = element("p", { className: "update-words", id: "update-words" });
  private readonly error = element("p", { className: "update-error", id: "update-error", hidden: true });
  private readonly buttons = element("div", { className: "update-buttons" });

  constructor(
    private readonly host: HTMLElement,
    private readonly hub: Hub,
  ) {
    host.hidden = true;
    host.setAttribute("role", "region");
    host.setAttribute("aria-label", "Update");
    this.bar.setAttribute("aria-label", "Update downloaded");
    this.barLabel.setAttribute("aria-live", "polite");
    this.words.setAttribute("aria-live", "polite");
    this.error.setAttribute("role", "alert");
    host.append(
      this.version,
      this.notes,
      element("div", { className: "update-progress" }, [this.bar, this.barLabel]),
      this.words,
      this.error,
      this.buttons,
    );
    host.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && !this.busy) {
        e.preventDefault();
        e.stopPropagation();
        host.hidden = true;
      }
    });
    on<UpdateProgress>(UPDATER_PROGRESS, (p) => this.progress(p));
    hub.on("check-updates", () => void this.check());
    void this.check();
  }

  private tell(words: string): void {
    this.hub.send("update-state", { words, checking: this.checking });
  }

  // After start and when Settings asks; only an offer shows here, every answer in Settings.
  private async check(): Promise<void> {
    if (this.checking || this.busy) return;
    this.checking = true;
    this.tell("Checking for updates…");
    let offer: UpdateOffer | null;
    try {
      offer = await checkForUpdate({ inline: true });
    } catch (e) {
      this.checking = false;
      this.tell(errorText(e));
      return;
    }
    this.checking = false;
    if (!offer) {
      this.tell("Tavvel is up to date.");
      this.host.hidden = true;
      return;
    }
    this.tell(`Tavvel ${offer.version} is available; you have ${offer.currentVersion}.`);
    this.showOffer(offer);
  }

  private button(id: string, words: string, act: () => void): HTMLButtonElement {
    const b = element("button", { type: "button", id, textContent: words });
    b.addEventListener("click", act);
    return b;
  }

  private showOffer(offer: UpdateOffer, words = ""): void {
    this.offer = offer;
    this.host.hidden = false;
    this.error.hidden = true;
    this.bar.hidden = true;
    this.barLabel.textContent = "";
    this.version.textContent = `Tavvel ${offer.version} is available; you have ${offer.currentVersion}.`;
    this.notes.hidden = !offer.notes;
    // The notes come from the feed: outside text, so raw HTML in them stays text.
    clear(this.notes);
    if (offer.notes) this.notes.append(markdownNodes(offer.notes, (a) => void openAddress(a).catch(() => undefined), "update-notes-text", { headingShift: 2 }));
    this.words.textContent = words;
    clear(this.buttons);
    const download = this.button("update-download", "Download", () => void this.download());
    this.buttons.append(download, this.button("update-later", "Later", () => (this.host.hidden = true)));
    download.focus();
  }

  private async download(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.error.hidden = true;
    clear(this.buttons);
    this.total = null;
    this.bar.hidden = false;
    this.bar.removeAttribute("value");
    this.barLabel.textContent = "Starting the download…";
    this.words.textContent = "Downloading; the package is verified before it is kept.";
    this.cancelling = false;
    this.buttons.append(this.button("update-cancel", "Cancel", () => void this.cancel()));
    try {
      const got = await downloadUpdate({ inline: true });
      clear(this.buttons);
      this.bar.max = 1;
      this.bar.value = 1;
      this.barLabel.textContent = `${megabytes(got.size)} downloaded`;
      this.words.textContent = `Tavvel ${got.version} is downloaded and verified. Installing it restarts the program; unsaved text is asked about first.`;
      const install = this.button("update-install", "Install and restart", () => void this.install());
      this.buttons.append(install, this.button("update-later", "Later", () => (this.host.hidden = true)));
      install.focus();
    } catch (e) {
      clear(this.buttons);
      // Asked for: the notice is back at its offer, and the next download starts afresh.
      if (this.cancelling && this.offer) return this.showOffer(this.offer, "The download was cancelled; nothing of it was kept.");
      this.bar.hidden = true;
      this.barLabel.textContent = "";
      this.words.textContent = "";
      this.error.hidden = false;
      this.error.textContent = `The update was not kept: ${errorText(e)}`;
      this.buttons.append(
        this.button("update-download", "Try again", () => void this.download()),
        this.button("update-later", "Later", () => (this.host.hidden = true)),
      );
    } finally {
      this.busy = false;
      this.cancelling = false;
    }
  }

  private async cancel(): Promise<void> {
    if (!this.busy || this.cancelling) return;
    this.cancelling = true;
    const button = this.buttons.querySelector<HTMLButtonElement>("#update-cancel");
    if (button) button.disabled = true;
    this.words.textContent = "Cancelling the download…";
    try {
      await cancelUpdateDownload({ inline: true });
    } catch (e) {
      this.cancelling = false;
      if (button) button.disabled = false;
      this.words.textContent = `The download could not be cancelled: ${errorText(e)}`;
    }
  }

  private async install(): Promise<void> {
    if (this.busy) return;
    // The panels holding unsaved text ask first, in words about the restart.
    const answers: Promise<boolean>[] = [];
    this.hub.send("quit", { hold: (answer) => void answers.push(answer), restart: true });
    const settled = await Promise.allSettled(answers);
    if (!settled.every((a) => a.status === "fulfilled" && a.value)) return;
    this.busy = true;
    clear(this.buttons);
    this.words.textContent = "Installing…";
    try {
      await installUpdate({ inline: true });
      this.words.textContent = "Installed. The program restarts now.";
    } catch (e) {
      this.error.hidden = false;
      this.error.textContent = `The update could not be installed: ${errorText(e)}`;
      this.buttons.append(this.button("update-later", "Close", () => (this.host.hidden = true)));
    } finally {
      this.busy = false;
    }
  }

  private progress(p: UpdateProgress): void {
    if (p.phase === "started") {
      this.total = p.contentLength;
      if (p.contentLength) {
        this.bar.max = p.contentLength;
        this.bar.value = 0;
      }
      this.barLabel.textContent = p.contentLength ? `0 of ${megabytes(p.contentLength)}` : "Downloading…";
    } else if (p.phase === "progress") {
      if (this.total) {
        this.bar.value = Math.min(p.downloaded, this.total);
        this.barLabel.textContent = `${megabytes(p.downloaded)} of ${megabytes(this.total)}`;
      } else {
        this.barLabel.textContent = `${megabytes(p.downloaded)} downloaded`;
      }
    } else if (p.phase === "finished") {
      this.barLabel.textContent = "Downloaded; verifying…";
    }
  }
}
