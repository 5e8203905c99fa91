// The import screen: a file written elsewhere (Word, OpenDocument, RTF, HTML, PDF) becomes a
// Markdown document. The file is chosen, an earlier import of it is offered, the conversion's
// answer is shown (its title, warnings and the Markdown, and for RTF and ODT the original
// beside it), and the user saves it where suggested or where they choose; its pictures are
// then placed beside it and the document opens in the editor. The core cannot stop a
// conversion: Cancel only drops its answer, and says so.
import "./import.css";
import { openAddress } from "../../core/api/app";
import {
  commitImportAssets,
  convertForImport,
  convertToHtmlPreview,
  findConvertedMarkdown,
  pickImportSource,
  PREVIEW_FORMATS,
  type ConversionResult,
} from "../../core/api/convert";
import { pickSavePath } from "../../core/api/documents";
import { writeNewFile } from "../../core/api/workspace";
import { element } from "../../core/dom";
import { errorText } from "../../core/errors";
import type { Hub } from "../../core/hub";
import { markdownNodes } from "../../core/markdown-dom";
import { show } from "../../core/messages";
import { sanitiseHtml } from "../../core/sanitise";
import { baseName, parentOf } from "../workspace/paths";

export interface ImportRequest {
  // The file to import; without one the screen asks for it first.
  source?: string;
  // Where the file dialog starts.
  folder?: string | null;
}

const CANCELLED =
  "Import cancelled. A conversion cannot be stopped once it has started: it ends by itself, and its result will not be used.";

let open: ImportScreen | null = null;

export function openImportScreen(hub: Hub, request: ImportRequest = {}): void {
  open?.close();
  open = new ImportScreen(hub, request);
}

const button = (id: string, text: string, secondary = false) =>
  element("button", { type: "button", id, textContent: text, className: secondary ? "secondary" : "" });

class ImportScreen {
  private readonly dialog: HTMLDialogElement;
  private readonly heading = element("h2", { id: "import-title", textContent: "Import a document" });
  private readonly status = element("p", { id: "import-status", className: "import-status" });
  private readonly error = element("p", { id: "import-error", className: "import-error" });
  private readonly body = element("div", { id: "import-body", className: "import-body" });
  private readonly actions = element("div", { id: "import-actions", className: "import-actions" });
  private readonly choose = button("import-choose", "Choose a file…", true);
  private readonly close_ = button("import-close", "Close", true);
  private readonly returnFocus: HTMLElement | null;
  // Each step gets a number; an answer that comes back for an older step is dropped.
  private step = 0;
  private source: string | null = null;
  private result: ConversionResult | null = null;
  private converting = false;
  // Why no earlier import could be looked for, if that failed.
  private lookup: string | null = null;

  constructor(
    private readonly hub: Hub,
    private readonly request: ImportRequest,
  ) {
    this.returnFocus = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    this.status.setAttribute("role", "status");
    this.error.setAttribute("role", "alert");
    this.error.hidden = true;
    this.dialog = element("dialog", { id: "import-screen", className: "import-screen" }, [
      element("header", { className: "import-header" }, [this.heading, this.choose, this.close_]),
      this.status,
      this.error,
      this.body,
      this.actions,
    ]);
    this.dialog.setAttribute("aria-labelledby", this.heading.id);
    this.choose.addEventListener("click", () => void this.pick());
    this.close_.addEventListener("click", () => this.close());
    // The screen is modal: no key in it reaches the workbench's own shortcuts behind it
    // (Escape would close an open page too). Escape still ends in the dialog's cancel.
    this.dialog.addEventListener("keydown", (e) => e.stopPropagation());
    // Escape: the dialog's own cancel, which would close it without us.
    this.dialog.addEventListener("cancel", (e) => {
      e.preventDefault();
      this.close();
    });
    document.body.append(this.dialog);
    this.dialog.showModal();
    if (request.source) void this.start(request.source);
    else void this.pick();
  }

  close(): void {
    // Closed while converting: the answer is dropped as Cancel drops it, and that is said.
    if (this.converting) show("info", CANCELLED);
    this.converting = false;
    this.step += 1;
    if (this.dialog.open) this.dialog.close();
    this.dialog.remove();
    if (open === this) open = null;
    this.returnFocus?.focus();
  }

  private busy(text: string): number {
    this.showError(null);
    this.status.textContent = text;
    this.dialog.dataset.state = "busy";
    return ++this.step;
  }

  private idle(state: string, text = ""): void {
    this.status.textContent = text;
    this.dialog.dataset.state = state;
  }

  private showError(text: string | null): void {
    this.error.hidden = text === null;
    this.error.textContent = text ?? "";
    if (text !== null) this.dialog.dataset.state = "error";
  }

  private setActions(buttons: HTMLButtonElement[]): void {
    this.actions.replaceChildren(...buttons);
    buttons[0]?.focus();
  }

  private folder(): string | null {
    return this.source ? parentOf(this.source) : (this.request.folder ?? null);
  }

  private async pick(): Promise<void> {
    const step = this.busy("Choose the file to import in the dialog.");
    let path: string | null;
    try {
      path = await pickImportSource(this.folder(), { inline: true });
    } catch (e) {
      if (step !== this.step) return;
      this.idle("error");
      this.showError(`Could not open the dialog: ${errorText(e)}`);
      this.choose.focus();
      return;
    }
    if (step !== this.step) return;
    if (path === null) {
      this.idle(this.result ? "preview" : "empty", this.result ? "" : "No file was chosen.");
      this.choose.focus();
      return;
    }
    await this.start(path);
  }

  // An earlier import of the file is offered first; the user may import it again.
  private async start(path: string): Promise<void> {
    this.source = path;
    this.result = null;
    this.lookup = null;
    this.body.replaceChildren();
    this.actions.replaceChildren();
    this.heading.textContent = `Import ${baseName(path)}`;
    const step = this.busy(`Looking for an earlier import of ${baseName(path)}…`);
    let earlier: string | null = null;
    try {
      earlier = await findConvertedMarkdown(path, { inline: true });
    } catch (e) {
      if (step !== this.step) return;
      // Not knowing of an earlier import does not keep the file from being imported; the
      // reason stands with the conversion's warnings.
      this.lookup = `Could not look for an earlier import: ${errorText(e)}`;
    }
    if (step !== this.step) return;
    if (earlier === null) return this.convert(path);
    this.idle("earlier", `${baseName(path)} was imported before as ${earlier}.`);
    const openIt = button("import-open-earlier", "Open the earlier import");
    const again = button("import-again", "Import again", true);
    openIt.addEventListener("click", () => this.openDocument(earlier));
    again.addEventListener("click", () => void this.convert(path));
    this.setActions([openIt, again]);
  }

  private async convert(path: string): Promise<void> {
    const step = this.busy(`Converting ${baseName(path)}…`);
    const cancel = button("import-cancel", "Cancel", true);
    cancel.addEventListener("click", () => this.cancel());
    this.setActions([cancel]);
    this.converting = true;
    // Another file waits until this answer is in or dropped.
    this.choose.disabled = true;
    try {
      const [result, original] = await Promise.all([convertForImport(path, { inline: true }), this.original(path)]);
      if (step !== this.step) return;
      this.converting = false;
      this.choose.disabled = false;
      this.show(result, original);
    } catch (e) {
      if (step !== this.step) return;
      this.converting = false;
      this.choose.disabled = false;
      this.idle("error");
      this.showError(errorText(e));
      this.actions.replaceChildren();
      this.choose.focus();
    }
  }

  // The conversion goes on in the core; what it answers is no longer wanted.
  private cancel(): void {
    this.step += 1;
    this.converting = false;
    this.choose.disabled = false;
    this.actions.replaceChildren();
    this.idle("cancelled", CANCELLED);
    this.choose.focus();
  }

  // The original as its own page, for the formats that have one; its failure is said there.
  private async original(path: string): Promise<Node | null> {
    const dot = path.lastIndexOf(".");
    if (dot < 0 || !PREVIEW_FORMATS.includes(path.slice(dot + 1).toLowerCase())) return null;
    try {
      return sanitiseHtml(await convertToHtmlPreview(path, { inline: true }));
    } catch (e) {
      return element("p", { className: "import-error", id: "import-original-error", textContent: `The original cannot be shown: ${errorText(e)}` });
    }
  }

  private region(id: string, label: string, content: Node): HTMLElement {
    const box = element("section", { id, className: "import-region", tabIndex: 0 }, [element("h3", { className: "import-region-label", textContent: label }), content]);
    box.setAttribute("aria-label", label);
    return box;
  }

  private show(result: ConversionResult, original: Node | null): void {
    this.result = result;
    this.heading.textContent = `Import: ${result.title}`;
    this.idle("preview", `Converted from ${result.source_format.toUpperCase()}. Not saved yet.`);
    const parts: HTMLElement[] = [];
    const warnings = this.lookup === null ? result.warnings : [...result.warnings, this.lookup];
    if (warnings.length > 0) {
      const list = element("ul", { id: "import-warnings", className: "import-warnings" }, warnings.map((w) => element("li", { textContent: w })));
      list.setAttribute("aria-label", "Warnings");
      parts.push(list);
    }
    const panes = element("div", { className: "import-panes" }, [
      this.region("import-markdown", "Markdown", markdownNodes(result.content, (a) => void openAddress(a).catch(() => undefined), "import-md", { headingShift: 1 })),
    ]);
    if (original) panes.append(this.region("import-original", "Original", element("div", { className: "import-html" }, [original])));
    parts.push(panes);
    this.body.replaceChildren(...parts);
    const save = button("import-save", `Save as ${baseName(result.suggested_target_path)}`);
    save.title = result.suggested_target_path;
    const saveAs = button("import-save-as", "Save as…", true);
    save.addEventListener("click", () => void this.save(result, result.suggested_target_path));
    saveAs.addEventListener("click", () => void this.saveElsewhere(result));
    this.setActions([save, saveAs]);
  }

  private async saveElsewhere(result: ConversionResult): Promise<void> {
    const step = this.busy("Choose where to save the document in the dialog.");
    try {
      const target = result.suggested_target_path;
      const path = await pickSavePath("document", baseName(target), parentOf(target), { inline: true });
      if (step !== this.step) return;
      this.idle("preview", path === null ? "Not saved: no place was chosen." : "");
      if (path !== null) await this.save(result, path);
    } catch (e) {
      if (step !== this.step) return;
      this.idle("preview");
      this.showError(`Could not open the dialog: ${errorText(e)}`);
    }
  }

  private async save(result: ConversionResult, path: string): Promise<void> {
    const step = this.busy(`Saving ${baseName(path)}…`);
    const buttons = [...this.actions.querySelectorAll("button")];
    buttons.forEach((b) => (b.disabled = true));
    const again = () => {
      buttons.forEach((b) => (b.disabled = false));
      buttons[0]?.focus();
    };
    try {
      // A new file only: nothing at the name is replaced.
      await writeNewFile(path, result.frontmatter + result.content, { inline: true });
    } catch (e) {
      if (step !== this.step) return;
      this.idle("preview");
      this.showError(`Could not save ${path}: ${errorText(e)}`);
      return again();
    }
    if (result.import_id !== null) {
      try {
        await commitImportAssets(result.import_id, path, { inline: true });
      } catch (e) {
        if (step !== this.step) return;
        // The document is saved; what is missing is said, and it can be opened all the same.
        this.idle("saved", `Saved as ${path}.`);
        this.showError(`The document's pictures were not all placed beside it: ${errorText(e)}`);
        const openIt = button("import-open", "Open the document");
        openIt.addEventListener("click", () => this.openDocument(path));
        this.setActions([openIt]);
        return;
      }
    }
    if (step !== this.step) return;
    this.openDocument(path);
  }

  private openDocument(path: string): void {
    this.close();
    this.hub.send("open", { path });
  }
}

