// The Templates page (File > New from Template…): the document and playbook templates of the
// library, each with Use, Edit, Duplicate and Delete; new ones from a name; an editor that
// saves only over the version it opened. "Use" makes a new document from a template: a fresh
// id, the keys the template passes on, its body; the desktop's dialog says where it goes.
// File > Save as Document Template makes a template of the shown document and opens it here.
import "./templates.css";
import { isChangedOnDisk, pickSavePath } from "../../core/api/documents";
import {
  createTemplate,
  deleteTemplate,
  duplicateTemplate,
  getTemplate,
  instantiateTemplate,
  listTemplates,
  saveTemplate,
  type DocTemplate,
  type TemplateKind,
  type TemplateOutput,
  type TemplateSummary,
} from "../../core/api/templates";
import { listWorkspaceRoots, writeNewFile } from "../../core/api/workspace";
import { element } from "../../core/dom";
import { errorText } from "../../core/errors";
import type { Hub } from "../../core/hub";
import { showError } from "../../core/messages";
import { shownDocument } from "../../core/shown-document";
import type { Panel } from "../../core/workbench";
import { folderOf } from "../editor/tabs";
import { documentTitle, splitDocument } from "../export/prepare";
import { composeDocument, fileNameFor, newDocumentId } from "./compose";

let page: TemplatesPage | null = null;
// A template to open in the editor once the page shows, with what to say about it.
let pending: { id: string; note: string } | null = null;

export function templatesPanel(): Panel {
  return {
    id: "templates",
    title: "Templates",
    slot: "page",
    mount(host, hub) {
      page = new TemplatesPage(host, hub);
    },
    shown() {
      page?.shown();
    },
  };
}

// Makes a template of the shown document (its body; the name from its title) and opens it.
export async function saveAsTemplate(hub: Hub): Promise<void> {
  const doc = shownDocument(hub);
  if (!doc) {
    showError("Open a document to save it as a template.");
    return;
  }
  const kind: TemplateKind = /\.playbook\.md$/i.test(doc.path) ? "playbook" : "document";
  const name = documentTitle(doc.text, doc.path);
  const made = await createTemplate(kind, name, splitDocument(doc.text).body);
  pending = { id: made.id, note: `Made the template "${made.name}" from ${doc.path.split("/").pop() ?? doc.path}.` };
  if (page?.visible()) page.shown();
  else hub.send("show", "templates");
}

const KIND_LABEL: Record<TemplateKind, string> = { document: "Document", playbook: "Playbook" };
const OUTPUT_LABEL: Record<TemplateOutput, string> = { md: "Markdown", pdf: "PDF", html: "HTML" };

function button(id: string, text: string, className = "", label?: string): HTMLButtonElement {
  const b = element("button", { type: "button", textContent: text, className });
  if (id) b.id = id;
  if (label) b.setAttribute("aria-label", label);
  return b;
}

class TemplatesPage {
  private readonly listView = element("section", { className: "templates-list-view", id: "templates-list-view" });
  private readonly status = element("p", { className: "templates-status", id: "templates-status" });
  private readonly list = element("ul", { className: "templates-list", id: "templates-list" });
  private readonly createForm = element("form", { className: "templates-create", id: "templates-create-form" });
  private readonly createName = element("input", { type: "text", id: "templates-new-name", spellcheck: false, autocomplete: "off" });
  private readonly createLabel = element("span", { textContent: "" });
  private createKind: TemplateKind = "document";
  private readonly editor = new TemplateEditor({
    back: () => this.showList(),
    saved: () => void this.load(),
  });
  private templates: TemplateSummary[] = [];
  private loads = 0;

  constructor(
    private readonly host: HTMLElement,
    private readonly hub: Hub,
  ) {
    host.classList.add("templates-page");
    const newDocument = button("templates-new-document", "New document template", "templates-action");
    const newPlaybook = button("templates-new-playbook", "New playbook template", "templates-action");
    const close = button("templates-close", "Back to documents", "templates-secondary");
    newDocument.addEventListener("click", () => this.startCreate("document"));
    newPlaybook.addEventListener("click", () => this.startCreate("playbook"));
    close.addEventListener("click", () => hub.send("show", ""));
    const createButton = element("button", { type: "submit", id: "templates-create", textContent: "Create", className: "templates-action" });
    const createCancel = button("templates-create-cancel", "Cancel", "templates-secondary");
    createCancel.addEventListener("click", () => {
      this.createForm.hidden = true;
      newDocument.focus();
    });
    this.createForm.append(
      element("label", { htmlFor: "templates-new-name", className: "templates-field" }, [this.createLabel, this.createName]),
      createButton,
      createCancel,
    );
    this.createForm.hidden = true;
    this.createForm.addEventListener("submit", (e) => {
      e.preventDefault();
      void this.create();
    });
    this.status.setAttribute("role", "status");
    this.status.hidden = true;
    this.listView.append(
      element("header", { className: "templates-header" }, [element("h2", { textContent: "Templates" }), newDocument, newPlaybook, close]),
      this.createForm,
      this.status,
      this.list,
    );
    host.append(this.listView, this.editor.node);
    this.editor.node.hidden = true;
  }

  visible(): boolean {
    return !this.host.hidden;
  }

  shown(): void {
    const open = pending;
    pending = null;
    void this.load().then(() => {
      if (open) void this.edit(open.id, open.note);
    });
  }

  private say(text: string, tone: "info" | "error" = "info"): void {
    this.status.textContent = text;
    this.status.hidden = text === "";
    this.status.dataset.tone = tone;
    this.status.setAttribute("role", tone === "error" ? "alert" : "status");
  }

  private async load(): Promise<void> {
    const load = ++this.loads;
    this.host.dataset.loaded = "false";
    try {
      const templates = await listTemplates({ inline: true });
      if (load !== this.loads) return;
      this.templates = templates;
      this.draw();
    } catch (e) {
      if (load === this.loads) this.say(`The templates could not be listed: ${errorText(e)}`, "error");
    } finally {
      if (load === this.loads) this.host.dataset.loaded = "true";
    }
  }

  private draw(): void {
    this.list.replaceChildren();
    if (this.templates.length === 0) {
      this.list.append(element("li", { className: "templates-empty", textContent: "No templates yet." }));
      return;
    }
    this.templates.forEach((t, i) => this.list.append(this.row(t, i)));
  }

  private row(t: TemplateSummary, i: number): HTMLLIElement {
    const facts = [KIND_LABEL[t.kind]];
    if (t.kind === "document") facts.push(`for ${OUTPUT_LABEL[t.output]}`);
    if (t.builtin) facts.push("built-in");
    if (t.metadata_error) facts.push("its properties can't be read");
    const use = button(`templates-use-${i}`, "Use", "templates-action", `Use ${t.name}`);
    const edit = button(`templates-edit-${i}`, t.builtin ? "View" : "Edit", "", `${t.builtin ? "View" : "Edit"} ${t.name}`);
    const duplicate = button(`templates-duplicate-${i}`, "Duplicate", "", `Duplicate ${t.name}`);
    const remove = button(`templates-delete-${i}`, "Delete", "danger", `Delete ${t.name}`);
    remove.disabled = t.builtin;
    if (t.builtin) remove.title = "A built-in template can't be deleted.";
    const actions = element("div", { className: "templates-actions" }, [use, edit, duplicate, remove]);
    const li = element("li", { className: "templates-row", dataset: { id: t.id } }, [
      element("div", { className: "templates-text" }, [
        element("span", { className: "templates-name", textContent: t.name }),
        element("span", { className: "templates-facts", textContent: facts.join(" · ") }),
        t.description ? element("span", { className: "templates-description", textContent: t.description }) : null,
      ]),
      actions,
    ]);
    use.addEventListener("click", () => void this.use(t));
    edit.addEventListener("click", () => void this.edit(t.id));
    duplicate.addEventListener("click", () => void this.duplicate(t));
    remove.addEventListener("click", () => this.askDelete(t, actions, remove));
    return li;
  }

  private startCreate(kind: TemplateKind): void {
    this.createKind = kind;
    this.createLabel.textContent = kind === "playbook" ? "Name of the new playbook template" : "Name of the new document template";
    this.createForm.hidden = false;
    this.createName.value = "";
    this.createName.focus();
  }

  private async create(): Promise<void> {
    try {
      // No body: a document starts with its heading, a playbook with the blank playbook.
      const made = await createTemplate(this.createKind, this.createName.value, null, { inline: true });
      this.createForm.hidden = true;
      await this.load();
      await this.edit(made.id, `Made the template "${made.name}".`);
    } catch (e) {
      this.say(`The template could not be created: ${errorText(e)}`, "error");
      this.createName.focus();
    }
  }

  private async duplicate(t: TemplateSummary): Promise<void> {
    try {
      const copy = await duplicateTemplate(t.id, { inline: true });
      await this.load();
      this.say(`Made "${copy.name}".`);
      this.focusRow(copy.id);
    } catch (e) {
      this.say(`"${t.name}" could not be duplicated: ${errorText(e)}`, "error");
    }
  }

  private askDelete(t: TemplateSummary, actions: HTMLElement, trigger: HTMLButtonElement): void {
    const kept = [...actions.children];
    const yes = button("templates-confirm-delete", "Move to trash", "danger");
    const no = button("templates-keep", "Keep");
    const question = element("span", { className: "templates-question", textContent: `Delete "${t.name}"?` });
    actions.replaceChildren(question, yes, no);
    no.addEventListener("click", () => {
      actions.replaceChildren(...kept);
      trigger.focus();
    });
    yes.addEventListener("click", () => {
      void deleteTemplate(t.id, { inline: true }).then(
        async () => {
          await this.load();
          this.say(`Moved "${t.name}" to the trash.`);
          this.list.querySelector<HTMLElement>("button")?.focus();
        },
        (e: unknown) => {
          actions.replaceChildren(...kept);
          this.say(`"${t.name}" could not be deleted: ${errorText(e)}`, "error");
          trigger.focus();
        },
      );
    });
    no.focus();
  }

  private focusRow(id: string): void {
    const row = [...this.list.querySelectorAll<HTMLElement>("li.templates-row")].find((li) => li.dataset.id === id);
    row?.querySelector<HTMLButtonElement>("button")?.focus();
  }

  private async edit(id: string, note = ""): Promise<void> {
    try {
      const template = await getTemplate(id, { inline: true });
      this.listView.hidden = true;
      this.editor.node.hidden = false;
      this.editor.open(template, note);
    } catch (e) {
      this.say(`The template could not be opened: ${errorText(e)}`, "error");
    }
  }

  private showList(): void {
    this.editor.node.hidden = true;
    this.listView.hidden = false;
    void this.load().then(() => this.list.querySelector<HTMLElement>("button")?.focus());
  }

  // Where a new document goes first: the shown document's folder, else the first workspace folder.
  private async startFolder(): Promise<string | null> {
    const doc = shownDocument(this.hub);
    if (doc) return folderOf(doc.path);
    const roots = await listWorkspaceRoots({ inline: true });
    return roots[0]?.path ?? null;
  }

  private async use(t: TemplateSummary): Promise<void> {
    try {
      const made = await instantiateTemplate(t.id, { inline: true });
      const text = composeDocument(made, newDocumentId());
      const path = await pickSavePath("document", fileNameFor(made.name, made.kind), await this.startFolder(), { inline: true });
      if (!path) {
        this.say("No document was made: no file was chosen.");
        return;
      }
      await writeNewFile(path, text, { inline: true });
      this.hub.send("open", { path });
      this.hub.send("show", "");
    } catch (e) {
      this.say(`No document was made from "${t.name}": ${errorText(e)}`, "error");
    }
  }
}

interface EditorDone {
  back(): void;
  saved(): void;
}

// One template's name, description, output and body. A save carries the time the template
// was read, so a file changed on disk since is left as it is and the user is told.
class TemplateEditor {
  readonly node = element("section", { className: "templates-editor", id: "templates-editor" });
  private readonly heading = element("h2", { id: "template-heading" });
  private readonly name = element("input", { type: "text", id: "template-name", spellcheck: false });
  private readonly description = element("textarea", { id: "template-description", rows: 2 });
  private readonly output = element("select", { id: "template-output" });
  private readonly outputField: HTMLElement;
  private readonly body = element("textarea", { id: "template-body", rows: 18, spellcheck: false });
  private readonly status = element("p", { className: "templates-status", id: "template-status" });
  private readonly save = element("button", { type: "submit", id: "template-save", className: "templates-action", textContent: "Save" });
  private readonly reopen = button("template-reopen", "Reopen from disk", "templates-secondary");
  private template: DocTemplate | null = null;

  constructor(private readonly done: EditorDone) {
    for (const value of ["md", "pdf", "html"] as const) this.output.append(element("option", { value, textContent: OUTPUT_LABEL[value] }));
    const field = (label: string, id: string, control: HTMLElement) =>
      element("label", { className: "templates-field", htmlFor: id }, [element("span", { textContent: label }), control]);
    this.outputField = field("Meant for export as", "template-output", this.output);
    const back = button("template-back", "Back to the templates", "templates-secondary");
    back.addEventListener("click", () => done.back());
    this.reopen.hidden = true;
    this.reopen.addEventListener("click", () => {
      if (this.template) void this.load(this.template.id);
    });
    this.status.hidden = true;
    const form = element("form", { className: "templates-form" }, [
      field("Name", "template-name", this.name),
      field("Description", "template-description", this.description),
      this.outputField,
      field("Text", "template-body", this.body),
      this.status,
      element("div", { className: "templates-buttons" }, [back, this.reopen, this.save]),
    ]);
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      void this.store();
    });
    this.node.append(element("header", { className: "templates-header" }, [this.heading]), form);
  }

  open(template: DocTemplate, note: string): void {
    this.template = template;
    this.heading.textContent = template.builtin ? `${template.name} (built-in)` : template.name;
    this.name.value = template.name;
    this.description.value = template.description ?? "";
    this.output.value = template.output;
    this.outputField.hidden = template.kind !== "document";
    this.body.value = template.body;
    for (const c of [this.name, this.description, this.body]) c.readOnly = template.builtin;
    this.output.disabled = template.builtin;
    this.save.disabled = template.builtin;
    this.reopen.hidden = true;
    this.say(template.builtin ? "A built-in template can't be changed. Duplicate it to make your own." : note);
    this.name.focus();
  }

  private say(text: string, tone: "info" | "error" = "info"): void {
    this.status.textContent = text;
    this.status.hidden = text === "";
    this.status.dataset.tone = tone;
    this.status.setAttribute("role", tone === "error" ? "alert" : "status");
  }

  private async load(id: string): Promise<void> {
    try {
      this.open(await getTemplate(id, { inline: true }), "Opened again as it is on disk.");
    } catch (e) {
      this.say(`The template could not be opened: ${errorText(e)}`, "error");
    }
  }

  private async store(): Promise<void> {
    const t = this.template;
    if (!t) return;
    const update = {
      name: this.name.value,
      description: this.description.value,
      output: t.kind === "document" ? (this.output.value as TemplateOutput) : null,
      body: this.body.value,
    };
    try {
      const saved = await saveTemplate(t.id, update, t.modified_ms, { inline: true });
      this.template = saved;
      this.heading.textContent = saved.name;
      this.say("Saved.");
      this.done.saved();
    } catch (e) {
      this.say(`Not saved: ${errorText(e)}`, "error");
      // Changed on disk since it was opened: the user may take the disk's version.
      this.reopen.hidden = !isChangedOnDisk(e);
    }
  }
}
