// The import screen: a file written elsewhere (Word, OpenDocument, RTF, HTML, PDF) becomes a
// Markdown document in a folder of the workspace. The file is chosen, an earlier import of it
// is offered, the conversion's answer is shown (its title, warnings, the Markdown with the
// pictures it brings, and for RTF and ODT the original beside it), and the user saves it into
// the workspace folder they pick (the core refuses one outside the workspace) under a free
// name, or where they choose; its pictures are then placed beside it, the document opens in
// the editor and, when asked and a cloud model is set up, the cloud model fills in what its
// front matter lacks. The core cannot stop a conversion: Cancel only drops its answer, and
// says so.
import "./import.css";
import { openAddress } from "../../core/api/app";
import {
  classifyImportedDocument,
  commitImportAssets,
  convertForImport,
  convertToHtmlPreview,
  findConvertedMarkdown,
  pickImportSource,
  PREVIEW_FORMATS,
  type ConversionResult,
} from "../../core/api/convert";
import { pickSavePath } from "../../core/api/documents";
import { cloudAccessToken } from "../../core/api/secrets";
import { fileExists, writeNewFile } from "../../core/api/workspace";
import { element } from "../../core/dom";
import { errorText } from "../../core/errors";
import type { Hub } from "../../core/hub";
import { markdownNodes } from "../../core/markdown-dom";
import { show } from "../../core/messages";
import { sanitiseHtml } from "../../core/sanitise";
import { baseName, join, parentOf } from "../workspace/paths";

export interface ImportRequest {
  // The file to import; without one the screen asks for it first.
  source?: string;
  // Where the file dialog starts.
  folder?: string | null;
  // The workspace's folders the document may be saved into, and the one offered first.
  targets?: ImportTarget[];
  target?: string | null;
}

export interface ImportTarget {
  path: string;
  // The folder as the tree shows it: the root's name and the path below it.
  label: string;
}

// How many taken names a save steps over before it gives up.
const SAVE_ATTEMPTS = 5;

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
  private readonly into = element("select", { id: "import-folder" });
  private readonly name = element("span", { id: "import-name", className: "import-name" });
  private readonly classify = element("input", { type: "checkbox", id: "import-classify" });
  private readonly classifyRow = element("label", { className: "import-classify", hidden: true }, [
    this.classify,
    " Then let the cloud model fill in its summary and type",
  ]);
  private readonly returnFocus: HTMLElement | null;
  // Each step gets a number; an answer that comes back for an older step is dropped.
  private step = 0;
  private source: string | null = null;
  private result: ConversionResult | null = null;
  private converting = false;
  // Why no earlier import could be looked for, if that failed.
  private lookup: string | null = null;
  // The original shown beside the last answer, kept when only the folder changes.
  private shownOriginal: Node | null = null;
  // The file is being converted or was: a change of folder converts it again.
  private converted = false;
  // The cloud sign-in's token, asked once; why it could not be read, if that failed.
  private readonly cloud: Promise<string | null>;
  private cloudProblem: string | null = null;

  constructor(
    private readonly hub: Hub,
    private readonly request: ImportRequest,
  ) {
    this.returnFocus = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    this.status.setAttribute("role", "status");
    this.error.setAttribute("role", "alert");
    this.error.hidden = true;
    const targets = request.targets ?? [];
    for (const t of targets) this.into.append(element("option", { value: t.path, textContent: t.label, title: t.path }));
    const start = targets.find((t) => t.path === request.target) ?? targets[0];
    if (start) this.into.value = start.path;
    const where =
      targets.length > 0
        ? element("div", { id: "import-target", className: "import-target" }, [
            element("label", { htmlFor: this.into.id, textContent: "Save into" }),
            this.into,
            this.name,
          ])
        : element("p", {
            id: "import-target",
            className: "import-target",
            textContent: "No workspace folder yet: the document is saved beside the original, outside the workspace.",
          });
    this.dialog = element("dialog", { id: "import-screen", className: "import-screen" }, [
      element("header", { className: "import-header" }, [this.heading, this.choose, this.close_]),
      this.status,
      this.error,
      this.body,
      element("footer", { className: "import-footer" }, [where, this.classifyRow, this.actions]),
    ]);
    this.cloud = cloudAccessToken({ inline: true }).catch((e: unknown) => {
      this.cloudProblem = `The cloud model's classification is not offered: ${errorText(e)}`;
      return null;
    });
    // Another folder: the core judges it and finds a free name there, by converting again.
    this.into.addEventListener("change", () => {
      if (this.source && this.converted) void this.convert(this.source, true);
    });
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

  // The workspace folder chosen to save into; null when the workspace has none.
  private target(): string | null {
    return this.into.options.length > 0 ? this.into.value : null;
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
    this.converted = false;
    this.shownOriginal = null;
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

  private async convert(path: string, keepOriginal = false): Promise<void> {
    const step = this.busy(`Converting ${baseName(path)}…`);
    this.converted = true;
    const cancel = button("import-cancel", "Cancel", true);
    cancel.addEventListener("click", () => this.cancel());
    this.setActions([cancel]);
    this.converting = true;
    // Another file waits until this answer is in or dropped.
    this.choose.disabled = true;
    try {
      const [result, original] = await Promise.all([
        convertForImport(path, this.target(), { inline: true }),
        keepOriginal && this.shownOriginal ? Promise.resolve(this.shownOriginal) : this.original(path),
      ]);
      const token = await this.cloud;
      if (step !== this.step) return;
      this.converting = false;
      this.choose.disabled = false;
      this.show(result, original, token);
    } catch (e) {
      if (step !== this.step) return;
      this.converting = false;
      this.choose.disabled = false;
      this.idle("error");
      this.showError(errorText(e));
      this.result = null;
      this.body.replaceChildren();
      this.name.textContent = "";
      this.actions.replaceChildren();
      this.choose.focus();
    }
  }

  // The conversion goes on in the core; what it answers is no longer wanted.
  private cancel(): void {
    this.step += 1;
    this.converted = false;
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

  private show(result: ConversionResult, original: Node | null, token: string | null): void {
    this.result = result;
    this.shownOriginal = original;
    this.heading.textContent = `Import: ${result.title}`;
    this.idle("preview", `Converted from ${result.source_format.toUpperCase()}. Not saved yet.`);
    const parts: HTMLElement[] = [];
    const warnings = [...result.warnings, ...[this.lookup, this.cloudProblem].filter((w): w is string => w !== null)];
    if (warnings.length > 0) {
      const list = element("ul", { id: "import-warnings", className: "import-warnings" }, warnings.map((w) => element("li", { textContent: w })));
      list.setAttribute("aria-label", "Warnings");
      parts.push(list);
    }
    const pictures = picturesOf(result);
    if (result.pictures.length > 0) parts.push(element("p", { id: "import-pictures", className: "import-pictures", textContent: picturesText(result) }));
    const preview = markdownNodes(result.content, (a) => void openAddress(a).catch(() => undefined), "import-md", {
      headingShift: 1,
      hideComments: true,
      pictures,
    });
    const panes = element("div", { className: "import-panes" }, [this.region("import-markdown", "Markdown", preview)]);
    if (original) panes.append(this.region("import-original", "Original", element("div", { className: "import-html" }, [original])));
    parts.push(panes);
    this.body.replaceChildren(...parts);
    const save = button("import-save", `Save as ${baseName(result.suggested_target_path)}`);
    save.title = result.suggested_target_path;
    this.name.textContent = `as ${baseName(result.suggested_target_path)}`;
    this.name.title = result.suggested_target_path;
    this.classifyRow.hidden = token === null;
    this.classify.disabled = token === null;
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

  private async save(result: ConversionResult, chosen: string): Promise<void> {
    let path = chosen;
    const step = this.busy(`Saving ${baseName(path)}…`);
    const buttons = [...this.actions.querySelectorAll("button")];
    buttons.forEach((b) => (b.disabled = true));
    const again = () => {
      buttons.forEach((b) => (b.disabled = false));
      buttons[0]?.focus();
    };
    for (let attempt = 1; ; attempt += 1) {
      try {
        // A new file only: nothing at the name is replaced.
        await writeNewFile(path, result.frontmatter + result.content, { inline: true });
        break;
      } catch (e) {
        if (step !== this.step) return;
        // Taken since the name was suggested (another import into the folder): the next free one.
        const taken = attempt < SAVE_ATTEMPTS && (await fileExists(path, { inline: true }).catch(() => false));
        const next = taken ? await nextFreeName(path) : null;
        if (step !== this.step) return;
        if (next !== null) {
          path = next;
          continue;
        }
        this.idle("preview");
        this.showError(`Could not save ${path}: ${errorText(e)}`);
        return again();
      }
    }
    const token = this.classify.checked && !this.classify.disabled ? await this.cloud : null;
    if (result.import_id !== null) {
      try {
        await commitImportAssets(result.import_id, path, { inline: true });
      } catch (e) {
        if (step !== this.step) return;
        // The document is saved; what is missing is said, and it can be opened all the same.
        this.idle("saved", `Saved as ${path}.`);
        this.showError(`The document's pictures were not all placed beside it: ${errorText(e)}`);
        const openIt = button("import-open", "Open the document");
        openIt.addEventListener("click", () => {
          this.openDocument(path);
          if (token !== null) classifyInBackground(path, token);
        });
        this.setActions([openIt]);
        return;
      }
    }
    if (step !== this.step) return;
    if (path !== chosen) show("info", `${baseName(chosen)} was taken meanwhile: the document is saved as ${baseName(path)}.`);
    this.openDocument(path);
    if (token !== null) classifyInBackground(path, token);
  }

  private openDocument(path: string): void {
    this.close();
    this.hub.send("open", { path });
  }
}


// The preview's pictures by the address the Markdown gives them.
function picturesOf(result: ConversionResult): Map<string, string> {
  const out = new Map<string, string>();
  for (const p of result.pictures) if (p.data !== null) out.set(`assets/${p.name}`, p.data);
  return out;
}

function picturesText(result: ConversionResult): string {
  const n = result.pictures.length;
  const unseen = result.pictures.filter((p) => p.data === null).length;
  const brings = `Brings ${n} ${n === 1 ? "picture" : "pictures"}, saved in the folder assets beside the document.`;
  return unseen === 0 ? brings : `${brings} ${unseen} of them ${unseen === 1 ? "is" : "are"} too large to show here.`;
}

// The next name of the form stem-N.md that nothing takes, or null.
async function nextFreeName(path: string): Promise<string | null> {
  const folder = parentOf(path);
  const name = baseName(path);
  const stem = name.replace(/(?:-\d+)?\.md$/i, "");
  for (let n = 2; n < 100; n += 1) {
    const candidate = join(folder, `${stem}-${n}.md`);
    if (!(await fileExists(candidate, { inline: true }).catch(() => true))) return candidate;
  }
  return null;
}

// The cloud model's reading of the saved import; how it ended is said either way.
function classifyInBackground(path: string, token: string): void {
  const name = baseName(path);
  show("info", `The cloud model is reading ${name} to fill in its summary and type…`);
  classifyImportedDocument(path, token, { inline: true }).then(
    () => show("info", `The cloud model has classified ${name}.`),
    (e: unknown) => show("error", `Could not classify ${name} with the cloud model: ${errorText(e)}`),
  );
}
