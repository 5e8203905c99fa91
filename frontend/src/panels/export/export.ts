// The export dialog (File > Export…): PDF or HTML of the shown document, with a font, an
// optional title-and-date header, and for PDF the pictures below the document's folder. The
// export runs to its end in the core; Cancel only drops its answer, and says so. The file
// is chosen after the export, in the desktop's save dialog, and written as bytes or text.
import "./export.css";
import {
  exportToHtml,
  exportToPdf,
  pickExportPath,
  readBinaryFile,
  saveBinaryFile,
  type ExportFont,
  type ExportImage,
  type ExportRequest,
} from "../../core/api/export";
import { saveDocumentFile } from "../../core/api/documents";
import { revealInFileManager } from "../../core/api/workspace";
import { ignoreShown } from "../../core/command";
import { element } from "../../core/dom";
import { errorText } from "../../core/errors";
import type { Hub } from "../../core/hub";
import { shownDocument } from "../../core/shown-document";
import { show, showError } from "../../core/messages";
import { folderOf } from "../editor/tabs";
import { base64, documentTitle, pictureType, planPictures, splitDocument, stem, withPictureIds, type PicturePlan } from "./prepare";

const FONTS: { value: ExportFont | ""; label: string }[] = [
  { value: "", label: "The format's default" },
  { value: "lexend", label: "Lexend" },
  { value: "atkinson", label: "Atkinson Hyperlegible" },
  { value: "opendyslexic", label: "OpenDyslexic" },
  { value: "liberation-sans", label: "Liberation Sans" },
];

let open: ExportDialog | null = null;

export function showExport(hub: Hub): void {
  const doc = shownDocument(hub);
  if (!doc) {
    showError("Open a document to export it.");
    return;
  }
  open?.close();
  open = new ExportDialog(doc.path, doc.text);
}

const plural = (n: number, one: string, many: string) => (n === 1 ? `1 ${one}` : `${n} ${many}`);

class ExportDialog {
  private readonly dialog = element("dialog", { id: "export-dialog", className: "export-dialog" });
  private readonly pdf = element("input", { type: "radio", name: "export-format", id: "export-format-pdf", value: "pdf", checked: true });
  private readonly html = element("input", { type: "radio", name: "export-format", id: "export-format-html", value: "html" });
  private readonly font = element("select", { id: "export-font" });
  private readonly title = element("input", { type: "text", id: "export-title", spellcheck: false });
  private readonly metadata = element("input", { type: "checkbox", id: "export-metadata", checked: true });
  private readonly pictures = element("p", { id: "export-pictures", className: "export-note" });
  private readonly status = element("p", { id: "export-status", className: "export-status" });
  private readonly run = element("button", { type: "submit", id: "export-run", textContent: "Export…" });
  private readonly cancel = element("button", { type: "button", id: "export-cancel", className: "secondary", textContent: "Cancel" });
  private readonly body: string;
  private readonly plan: PicturePlan;
  private readonly returnFocus = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  // Each export has its number; an answer whose number is no longer this one is dropped.
  private attempt = 0;
  private busy = false;

  constructor(
    private readonly path: string,
    text: string,
  ) {
    this.body = splitDocument(text).body;
    this.plan = planPictures(this.body);
    this.title.value = documentTitle(text, path);
    for (const f of FONTS) this.font.append(element("option", { value: f.value, textContent: f.label }));
    const heading = element("h3", { id: "export-heading", textContent: `Export ${path.split("/").pop() ?? path}` });
    const field = (label: string, control: HTMLElement) =>
      element("label", { className: "export-field" }, [element("span", { textContent: label }), control]);
    const format = element("fieldset", { className: "export-format" }, [
      element("legend", { textContent: "Format" }),
      element("label", {}, [this.pdf, " PDF"]),
      element("label", {}, [this.html, " HTML page"]),
    ]);
    const form = element("form", { method: "dialog", className: "export-form" }, [
      heading,
      format,
      field("Font", this.font),
      field("Title", this.title),
      element("label", { className: "export-check" }, [this.metadata, " Put the title and today's date at the top"]),
      this.pictures,
      this.status,
      element("div", { className: "export-buttons" }, [this.cancel, this.run]),
    ]);
    this.dialog.setAttribute("aria-labelledby", heading.id);
    this.dialog.append(form);
    this.say("", "status");
    this.describePictures();
    for (const r of [this.pdf, this.html]) r.addEventListener("change", () => this.describePictures());
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      if (!this.busy) void this.export();
    });
    this.cancel.addEventListener("click", () => (this.busy ? this.drop() : this.close()));
    // Escape closes the dialog; an export under way is dropped with it.
    this.dialog.addEventListener("cancel", (e) => {
      e.preventDefault();
      if (this.busy) {
        this.drop();
        show("info", "The export was cancelled. It could not be stopped in the core; its result was dropped.");
      }
      this.close();
    });
    // Closed some other way (the form's own close): the same as Cancel when idle.
    this.dialog.addEventListener("close", () => this.close());
    document.body.append(this.dialog);
    this.dialog.showModal();
    this.pdf.focus();
  }

  close(): void {
    this.attempt++;
    if (this.dialog.open) this.dialog.close();
    this.dialog.remove();
    if (open === this) open = null;
    this.returnFocus?.focus();
  }

  private get format(): "pdf" | "html" {
    return this.html.checked ? "html" : "pdf";
  }

  private describePictures(): void {
    const carried = this.plan.pictures.length;
    let text: string;
    if (this.format === "html") {
      text = carried + this.plan.left.length === 0 ? "" : "The HTML page keeps the document's image links as they are.";
    } else {
      text = carried === 0 ? "" : `${plural(carried, "picture", "pictures")} from the document's folder ${carried === 1 ? "goes" : "go"} into the PDF.`;
      if (this.plan.left.length > 0) {
        const left = this.plan.left.map((l) => `${l.destination} (${l.reason})`).join("; ");
        text += `${text ? " " : ""}Left out, their descriptions shown instead: ${left}.`;
      }
    }
    this.pictures.textContent = text;
    this.pictures.hidden = text === "";
  }

  private say(text: string, tone: "status" | "alert"): void {
    this.status.textContent = text;
    this.status.setAttribute("role", tone);
    this.status.dataset.tone = tone === "alert" ? "error" : "info";
    this.status.hidden = text === "";
  }

  private setBusy(busy: boolean): void {
    this.busy = busy;
    for (const c of [this.pdf, this.html, this.font, this.title, this.metadata, this.run]) c.disabled = busy;
    this.dialog.setAttribute("aria-busy", String(busy));
    if (!busy) this.run.focus();
  }

  // The answer of an export that is still wanted; null once Cancel dropped it.
  private async wanted<T>(attempt: number, work: Promise<T>): Promise<T | null> {
    const value = await work;
    return attempt === this.attempt ? value : null;
  }

  private drop(): void {
    this.attempt++;
    this.setBusy(false);
    this.say("Cancelled. The export could not be stopped; its result is dropped and nothing is saved.", "status");
  }

  private async export(): Promise<void> {
    const attempt = ++this.attempt;
    const format = this.format;
    const request: ExportRequest = { content: this.body, title: this.title.value, includeMetadata: this.metadata.checked };
    if (this.font.value) request.fontFamily = this.font.value as ExportFont;
    this.setBusy(true);
    try {
      this.say(format === "pdf" ? "Making the PDF…" : "Making the HTML page…", "status");
      let answer: Uint8Array | string | null;
      if (format === "pdf") {
        const images = await this.wanted(attempt, this.readPictures());
        if (images === null) return;
        request.content = withPictureIds(this.body, this.plan.pictures.filter((p) => images.some((i) => i.id === p.id)));
        answer = await this.wanted(attempt, exportToPdf(request, images, { inline: true }));
      } else {
        answer = await this.wanted(attempt, exportToHtml(request, { inline: true }));
      }
      if (answer === null) return;
      this.say("Choose where to save it.", "status");
      const name = `${stem(this.path)}.${format}`;
      const target = await this.wanted(attempt, pickExportPath(format === "pdf" ? "export_pdf" : "export_html", name, folderOf(this.path), { inline: true }));
      if (attempt !== this.attempt) return;
      if (target === null) {
        this.say("Not saved: no file was chosen.", "status");
        return;
      }
      if (typeof answer === "string") await saveDocumentFile(target, answer, null, { inline: true });
      else await saveBinaryFile(target, answer);
      if (attempt !== this.attempt) return;
      this.say(`Saved ${target}`, "status");
      this.dialog.dataset.saved = target;
      // Done: the dialog goes, and the note of where the file went stays until dismissed.
      const toast = show("info", `Exported to ${target}`, {
        keep: true,
        action: { label: "Show in folder", run: () => void revealInFileManager(target).catch(ignoreShown) },
      });
      toast?.setAttribute("data-exported", target);
      this.close();
    } catch (e) {
      if (attempt === this.attempt) this.say(`The export failed: ${errorText(e)}`, "alert");
    } finally {
      if (attempt === this.attempt) this.setBusy(false);
    }
  }

  // The pictures as the export carries them; a file that is missing or of another type is
  // left out and said, and its description shows in its place.
  private async readPictures(): Promise<ExportImage[]> {
    const folder = folderOf(this.path);
    const images: ExportImage[] = [];
    const skipped: string[] = [];
    for (const p of this.plan.pictures) {
      try {
        const bytes = await readBinaryFile(`${folder === "/" ? "" : folder}/${p.relative}`, { inline: true });
        const mime = pictureType(bytes);
        if (mime) images.push({ id: p.id, mime, data: base64(bytes) });
        else skipped.push(`${p.relative} (not a PNG or JPEG file)`);
      } catch (e) {
        skipped.push(`${p.relative} (${errorText(e)})`);
      }
    }
    if (skipped.length > 0) this.pictures.textContent = `Left out, their descriptions shown instead: ${skipped.join("; ")}.`;
    if (skipped.length > 0) this.pictures.hidden = false;
    return images;
  }
}
