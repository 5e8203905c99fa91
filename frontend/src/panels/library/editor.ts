// The tavvel editor: a form of the fields a user changes most beside the whole record as
// YAML text. Either side may be edited; the other follows. After a pause in typing the core
// checks what was edited (the YAML text, or the record the form made) and each fault is
// shown at its line of the text and at its field; the template is rendered against the shown
// document as a preview. Save creates or updates the tavvel; Run runs the stored one on the
// shown document.
//
// The placements of the tavvel (bars, menus, shortcuts) are edited in the element with the
// id "tavvel-placements" below the form; `editedTavvel` and `onEditedTavvel` say which
// tavvel that is.
import {
  createTavvel,
  duplicateTavvel,
  previewTavvel,
  updateTavvel,
  validateTavvel,
  validateTavvelYaml,
  type ExecutionContext,
  type Tavvel,
  type ValidationError,
  type VariableDef,
} from "../../core/api/tavvels";
import { element } from "../../core/dom";
import { errorText } from "../../core/errors";
import type { EditorAccess, Hub } from "../../core/hub";
import { CATEGORIES, categoryTitle } from "./catalogue";
import { describe, place, type FieldName } from "./faults";
import {
  applyForm,
  blankTavvel,
  formOf,
  freeId,
  OUTPUT_TYPES,
  parseYaml,
  slugOf,
  tavvelOfValue,
  VARIABLE_TYPES,
  writeIntoYaml,
  yamlOf,
  type FormValues,
  type VariableRow,
} from "./record";
import { YamlView } from "./yaml-view";

const TYPING_PAUSE_MS = 500;

// Runs `action` once typing has paused; `flush` runs a pending one at once.
function afterPause(action: () => void, ms: number): { schedule(): void; flush(): void } {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const fire = () => {
    clearTimeout(timer);
    timer = undefined;
    action();
  };
  return {
    schedule: () => {
      clearTimeout(timer);
      timer = setTimeout(fire, ms);
    },
    flush: () => {
      if (timer !== undefined) fire();
    },
  };
}

// The tavvel in the editor: `id` is the stored id, null while a new one is not saved yet.
export interface EditedTavvel {
  id: string | null;
  tavvel: Tavvel;
}

let edited: EditedTavvel | null = null;
const editedListeners = new Set<(t: EditedTavvel | null) => void>();

export function editedTavvel(): EditedTavvel | null {
  return edited;
}

// Called with the edited tavvel each time another is opened, it is saved, or the editor
// closes (null); the function returned unsubscribes.
export function onEditedTavvel(listener: (t: EditedTavvel | null) => void): () => void {
  editedListeners.add(listener);
  return () => void editedListeners.delete(listener);
}

function setEdited(next: EditedTavvel | null): void {
  edited = next;
  for (const l of editedListeners) l(next);
}

export interface EditorHooks {
  // The ids the library holds now, so a new tavvel never takes one.
  takenIds(): Set<string>;
  saved(tavvel: Tavvel): void;
  closed(): void;
}

const OUTPUT_LABELS: Record<string, string> = {
  text: "Text",
  traffic_light: "Traffic light",
  annotations: "Annotations",
  json: "JSON",
  list: "List",
  playbook_verdicts: "Playbook verdicts",
};

// What a variable holds before the user chose anything: its default, else its first choice.
function defaultOf(def: VariableDef): unknown {
  switch (def.type) {
    case "text":
      return def.default ?? "";
    case "select":
      return def.default ?? def.options[0] ?? "";
    case "slider":
      return def.default ?? def.min ?? 0;
    case "checkbox":
      return def.default;
  }
}

function fieldRow(control: HTMLElement & { id: string }, label: string, hint?: string): { row: HTMLElement; message: HTMLElement } {
  const message = element("p", { className: "tavvel-field-message", id: `${control.id}-message`, hidden: true });
  const parts: Node[] = [element("label", { htmlFor: control.id, textContent: label })];
  const described = [message.id];
  if (hint) {
    const note = element("p", { className: "tavvel-hint", id: `${control.id}-hint`, textContent: hint });
    described.unshift(note.id);
    parts.push(control, note);
  } else {
    parts.push(control);
  }
  parts.push(message);
  control.setAttribute("aria-describedby", described.join(" "));
  return { row: element("div", { className: "tavvel-row" }, parts), message };
}

const button = (id: string, text: string, className = "tavvel-button") =>
  element("button", { id, type: "button", textContent: text, className });

export class TavvelEditor {
  readonly node: HTMLElement;
  private readonly title = element("h2", { id: "tavvel-editor-title" });
  private readonly note = element("p", { className: "tavvel-note", id: "tavvel-editor-note", hidden: true });
  private readonly saveButton = button("tavvel-save", "Save");
  private readonly runButton = button("tavvel-run", "Run on the shown document");
  private readonly backButton = button("tavvel-back", "Back to the library", "tavvel-button tavvel-secondary");
  private readonly status = element("p", { className: "tavvel-status", id: "tavvel-status" });
  private readonly discard = element("div", { className: "tavvel-discard", id: "tavvel-discard", hidden: true });
  private readonly faultList = element("ul", { className: "tavvel-faults", id: "tavvel-faults" });
  private readonly checkStatus = element("p", { className: "tavvel-status", id: "tavvel-check-status" });
  private readonly form: HTMLFieldSetElement;
  private readonly waiting = element("p", { className: "tavvel-note", id: "tavvel-form-waiting", hidden: true });
  private readonly name = element("input", { id: "tavvel-name", type: "text", autocomplete: "off" });
  private readonly description = element("textarea", { id: "tavvel-description", rows: 2 });
  private readonly category = element("select", { id: "tavvel-category" });
  private readonly output = element("select", { id: "tavvel-output" });
  private readonly variables = element("div", { className: "tavvel-variables", id: "tavvel-variables" });
  private readonly addVariable = button("tavvel-variable-add", "Add a variable", "tavvel-button tavvel-secondary");
  private readonly mode = element("select", { id: "tavvel-mode" });
  private readonly template = element("textarea", { id: "tavvel-template", rows: 8, spellcheck: false });
  private readonly system = element("textarea", { id: "tavvel-system", rows: 3, spellcheck: false });
  private readonly messages = new Map<FieldName, HTMLElement>();
  private readonly yaml: YamlView;
  private readonly preview = element("pre", { className: "tavvel-preview", id: "tavvel-preview" });
  private readonly previewSource = element("p", { className: "tavvel-hint", id: "tavvel-preview-source" });
  private rows: VariableRow[] = [];

  private storedId: string | null = null;
  private builtin = false;
  private record: Tavvel = blankTavvel(new Date());
  private side: "form" | "yaml" = "form";
  private dirty = false;
  private yamlFault: { message: string; line?: number } | null = null;
  private formFaults: string[] = [];
  private checks = 0;
  private access: EditorAccess | null = null;
  private readonly check = afterPause(() => void this.runCheck(), TYPING_PAUSE_MS);

  constructor(
    private readonly hub: Hub,
    private readonly hooks: EditorHooks,
  ) {
    hub.on("editor-access", (access) => (this.access = access));
    this.status.setAttribute("role", "status");
    this.checkStatus.setAttribute("role", "status");
    this.faultList.setAttribute("aria-label", "Faults");

    this.category.append(
      element("option", { value: "", textContent: "None" }),
      ...CATEGORIES.map((c) => element("option", { value: c, textContent: categoryTitle(c) })),
    );
    this.output.append(...OUTPUT_TYPES.map((t) => element("option", { value: t, textContent: OUTPUT_LABELS[t] ?? t })));
    this.mode.append(
      element("option", { value: "fast", textContent: "Fast" }),
      element("option", { value: "quality", textContent: "Quality" }),
    );

    const rows: [FieldName, HTMLElement & { id: string }, string, string?][] = [
      ["name", this.name, "Name", "A new tavvel's id follows its name."],
      ["description", this.description, "Description"],
      ["category", this.category, "Category"],
      ["output", this.output, "Output"],
      ["mode", this.mode, "Model", "Fast asks the quicker model, Quality the better one."],
      ["template", this.template, "Template", "Sent to the model; {{content}} is the text it runs on, {{variables.name}} a variable."],
      ["system", this.system, "System text", "Optional instructions sent before the template."],
    ];
    const made = new Map<FieldName, HTMLElement>();
    for (const [field, control, label, hint] of rows) {
      const { row, message } = fieldRow(control, label, hint);
      this.messages.set(field, message);
      made.set(field, row);
    }
    const variablesMessage = element("p", { className: "tavvel-field-message", id: "tavvel-variables-message", hidden: true });
    this.messages.set("variables", variablesMessage);
    const variablesGroup = element("fieldset", { className: "tavvel-variables-group" }, [
      element("legend", { textContent: "Variables" }),
      element("p", {
        className: "tavvel-hint",
        textContent: "Choices of a select are separated by commas; a slider's range is min, max, step.",
      }),
      this.variables,
      this.addVariable,
      variablesMessage,
    ]);
    variablesGroup.setAttribute("aria-describedby", variablesMessage.id);

    this.form = element("fieldset", { className: "tavvel-form", id: "tavvel-form" }, [
      element("legend", { textContent: "Form" }),
      made.get("name")!,
      made.get("description")!,
      made.get("category")!,
      made.get("output")!,
      variablesGroup,
      made.get("mode")!,
      made.get("template")!,
      made.get("system")!,
    ]);
    // The placements of the edited tavvel are edited here (see the module's head).
    const placements = element("section", { id: "tavvel-placements", className: "tavvel-placements" });
    placements.setAttribute("aria-label", "Where the tavvel is offered");
    void import("../tavvels/placements/editing").then(
      (m) => m.followEditedTavvel(placements, hub, editedTavvel(), onEditedTavvel),
      (e: unknown) => (placements.textContent = `The placements could not be loaded: ${errorText(e)}`),
    );

    const yamlHost = element("div", { className: "tavvel-yaml", id: "tavvel-yaml" });
    const yamlLabel = element("h3", { id: "tavvel-yaml-title", textContent: "YAML" });
    this.yaml = new YamlView(yamlHost, "The tavvel as YAML", (text) => this.yamlChanged(text));

    const previewBox = element("section", { className: "tavvel-preview-box", id: "tavvel-preview-box" }, [
      element("h3", { id: "tavvel-preview-title", textContent: "Preview of the template" }),
      this.previewSource,
      this.preview,
    ]);
    previewBox.setAttribute("aria-labelledby", "tavvel-preview-title");
    this.preview.tabIndex = 0;
    this.preview.setAttribute("aria-label", "Preview of the template");

    this.node = element("div", { className: "tavvel-editor", id: "tavvel-editor", hidden: true }, [
      element("header", { className: "tavvel-editor-header" }, [
        this.title,
        this.saveButton,
        this.runButton,
        this.backButton,
      ]),
      this.status,
      this.discard,
      this.note,
      this.faultList,
      this.checkStatus,
      element("div", { className: "tavvel-sides" }, [
        element("div", { className: "tavvel-form-side" }, [this.waiting, this.form, placements]),
        element("div", { className: "tavvel-yaml-side" }, [yamlLabel, yamlHost, previewBox]),
      ]),
    ]);

    for (const control of [this.name, this.description, this.template, this.system]) {
      control.addEventListener("input", () => this.formChanged());
    }
    for (const control of [this.category, this.output, this.mode]) {
      control.addEventListener("change", () => this.formChanged());
    }
    this.addVariable.addEventListener("click", () => {
      this.rows.push({ name: "", type: "text", value: "", options: "" });
      this.drawVariables();
      this.variables.querySelector<HTMLInputElement>(".tavvel-variable:last-child input")?.focus();
      this.formChanged();
    });
    this.saveButton.addEventListener("click", () => void this.save());
    this.runButton.addEventListener("click", () => this.run());
    this.backButton.addEventListener("click", () => this.back());
  }

  get isOpen(): boolean {
    return !this.node.hidden;
  }

  // Opens a stored tavvel, or a new one when none is given.
  open(tavvel: Tavvel | null): void {
    this.storedId = tavvel ? tavvel.id : null;
    this.builtin = tavvel?.meta.builtin ?? false;
    this.record = tavvel ?? this.freshTavvel();
    this.dirty = false;
    this.side = "form";
    this.yamlFault = null;
    this.formFaults = [];
    this.discard.hidden = true;
    this.form.disabled = false;
    this.waiting.hidden = true;
    this.say("");
    this.yaml.set(yamlOf(this.record));
    this.fillForm();
    this.drawFaults([]);
    this.drawHeader();
    this.node.hidden = false;
    setEdited({ id: this.storedId, tavvel: this.record });
    this.check.schedule();
    this.check.flush();
    this.name.focus();
  }

  close(): void {
    this.node.hidden = true;
    setEdited(null);
    this.hooks.closed();
  }

  private freshTavvel(): Tavvel {
    const t = blankTavvel(new Date());
    t.id = freeId(slugOf(t.name), this.hooks.takenIds());
    return t;
  }

  private drawHeader(): void {
    this.title.textContent = this.storedId === null ? "New tavvel" : `Tavvel: ${this.record.name}`;
    this.note.hidden = !this.builtin;
    this.note.textContent = this.builtin
      ? "This tavvel is built in: it cannot be changed or deleted. Save as a copy keeps your changes in a tavvel of your own."
      : "";
    // A built-in is never overwritten: its Save makes the copy that holds the edit.
    this.saveButton.textContent = this.builtin ? "Save as a copy" : "Save";
    this.runButton.disabled = false;
  }

  private say(text: string, tone: "error" | "info" = "info"): void {
    this.status.textContent = text;
    this.status.dataset.tone = tone;
    this.status.setAttribute("role", tone === "error" ? "alert" : "status");
  }

  // The form shows the record; the field being typed in keeps its text and caret.
  private fillForm(): void {
    const values = formOf(this.record);
    const put = (control: HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement, value: string) => {
      if (document.activeElement === control && control.value === value) return;
      if (control instanceof HTMLSelectElement && ![...control.options].some((o) => o.value === value)) {
        // A value the list lacks (a category the schema does not name) stays choosable.
        control.append(element("option", { value, textContent: value }));
      }
      if (control.value !== value) control.value = value;
    };
    put(this.name, values.name);
    put(this.description, values.description);
    put(this.category, values.category);
    put(this.output, values.output);
    put(this.mode, values.mode);
    put(this.template, values.template);
    put(this.system, values.system);
    this.rows = values.variables;
    this.drawVariables();
  }

  private drawVariables(): void {
    const focusedId = document.activeElement instanceof HTMLElement ? document.activeElement.id : "";
    const rows = this.rows.map((row, i) => {
      const n = i + 1;
      const name = element("input", { id: `tavvel-variable-${n}-name`, type: "text", value: row.name, autocomplete: "off" });
      const type = element(
        "select",
        { id: `tavvel-variable-${n}-type` },
        VARIABLE_TYPES.map((t) => element("option", { value: t, textContent: t })),
      );
      type.value = row.type;
      const value = element("input", { id: `tavvel-variable-${n}-default`, type: "text", value: row.value, autocomplete: "off" });
      const options = element("input", {
        id: `tavvel-variable-${n}-options`,
        type: "text",
        value: row.options,
        autocomplete: "off",
        placeholder: row.type === "slider" ? "0, 10, 1" : row.type === "select" ? "a, b, c" : "",
        disabled: row.type !== "select" && row.type !== "slider",
      });
      const remove = button(`tavvel-variable-${n}-remove`, "Remove", "tavvel-button tavvel-secondary");
      const label = row.name.trim() === "" ? `variable ${n}` : `variable ${row.name.trim()}`;
      name.setAttribute("aria-label", `Name of ${label}`);
      type.setAttribute("aria-label", `Kind of ${label}`);
      value.setAttribute("aria-label", `Default of ${label}`);
      options.setAttribute("aria-label", row.type === "slider" ? `Range of ${label}` : `Choices of ${label}`);
      remove.setAttribute("aria-label", `Remove ${label}`);
      const read = () => {
        this.rows[i] = { name: name.value, type: type.value as VariableRow["type"], value: value.value, options: options.value };
        this.formChanged();
      };
      for (const input of [name, value, options]) input.addEventListener("input", read);
      type.addEventListener("change", () => {
        read();
        this.drawVariables();
        document.getElementById(type.id)?.focus();
      });
      remove.addEventListener("click", () => {
        this.rows.splice(i, 1);
        this.drawVariables();
        this.addVariable.focus();
        this.formChanged();
      });
      return element("div", { className: "tavvel-variable" }, [name, type, value, options, remove]);
    });
    this.variables.replaceChildren(...rows);
    if (rows.length === 0) this.variables.append(element("p", { className: "tavvel-hint", textContent: "No variables." }));
    if (focusedId.startsWith("tavvel-variable-")) document.getElementById(focusedId)?.focus();
  }

  private formValues(): FormValues {
    return {
      name: this.name.value,
      description: this.description.value,
      category: this.category.value,
      output: this.output.value as FormValues["output"],
      variables: this.rows,
      mode: this.mode.value as FormValues["mode"],
      template: this.template.value,
      system: this.system.value,
    };
  }

  private formChanged(): void {
    const { tavvel, faults } = applyForm(this.record, this.formValues());
    // An unsaved tavvel's id follows its name.
    if (this.storedId === null) tavvel.id = freeId(slugOf(tavvel.name), this.hooks.takenIds());
    this.record = tavvel;
    this.formFaults = faults.map((f) => f.message);
    this.yaml.set(writeIntoYaml(this.yaml.text, tavvel));
    this.edit("form");
  }

  private yamlChanged(text: string): void {
    const parsed = parseYaml(text);
    if (parsed.ok) {
      this.yamlFault = null;
      this.record = tavvelOfValue(parsed.value, new Date());
      this.fillForm();
    } else {
      this.yamlFault = parsed;
    }
    this.formFaults = [];
    this.form.disabled = !parsed.ok;
    this.waiting.hidden = parsed.ok;
    this.waiting.textContent = parsed.ok ? "" : "The form follows the YAML text again once the text reads.";
    this.edit("yaml");
  }

  private edit(side: "form" | "yaml"): void {
    this.side = side;
    this.dirty = true;
    this.discard.hidden = true;
    this.say("Not saved yet.");
    this.check.schedule();
  }

  // The core's check of what was edited, then the preview; an answer that a newer edit has
  // overtaken is dropped.
  private async runCheck(): Promise<void> {
    const seq = ++this.checks;
    const text = this.yaml.text;
    const record = this.record;
    let faults: ValidationError[];
    try {
      if (this.side === "yaml") {
        faults = await validateTavvelYaml(text, { inline: true });
        // The YAML check is the schema's; the template's own syntax is checked on the record.
        if (faults.length === 0 && !this.yamlFault) {
          const more = await validateTavvel(record, { inline: true });
          faults = more.filter((f) => f.path === "/template" || f.path === "/system");
        }
      } else {
        faults = await validateTavvel(record, { inline: true });
      }
    } catch (e) {
      if (seq !== this.checks) return;
      this.checkStatus.textContent = `The tavvel could not be checked: ${errorText(e)}`;
      this.checkStatus.dataset.tone = "error";
      return;
    }
    if (seq !== this.checks) return;
    this.drawFaults(faults);
    await this.runPreview(seq, record);
  }

  private drawFaults(faults: readonly ValidationError[]): void {
    const placed = place(this.yaml.text, faults);
    this.yaml.showFaults(placed.map((p) => ({ line: p.line, message: p.fault.message })));
    const byField = new Map<FieldName, string[]>();
    for (const p of placed) if (p.field) byField.set(p.field, [...(byField.get(p.field) ?? []), p.fault.message]);
    if (this.formFaults.length) byField.set("variables", [...(byField.get("variables") ?? []), ...this.formFaults]);
    for (const [field, message] of this.messages) {
      const words = byField.get(field) ?? [];
      message.textContent = words.join(" ");
      message.hidden = words.length === 0;
      const control = field === "variables" ? null : message.parentElement?.querySelector("input, select, textarea");
      if (words.length) control?.setAttribute("aria-invalid", "true");
      else control?.removeAttribute("aria-invalid");
    }
    this.faultList.replaceChildren(
      ...placed.map((p) => element("li", { textContent: describe(p), dataset: { line: String(p.line), path: p.fault.path } })),
      ...this.formFaults.map((m) => element("li", { textContent: m, dataset: { field: "variables" } })),
    );
    const count = placed.length + this.formFaults.length;
    this.checkStatus.dataset.tone = count ? "error" : "info";
    this.checkStatus.textContent =
      count === 0 ? "No faults found." : count === 1 ? "1 fault to fix before saving." : `${count} faults to fix before saving.`;
    this.node.dataset.checked = String(this.checks);
  }

  private async runPreview(seq: number, record: Tavvel): Promise<void> {
    const shown = this.access?.shown() ?? null;
    const variables: Record<string, unknown> = {};
    for (const [name, def] of Object.entries(record.variables ?? {})) variables[name] = defaultOf(def);
    const context: ExecutionContext = {
      content: shown?.text ?? "",
      variables,
      document: shown ? { id: shown.path, title: shown.path.split("/").pop() ?? shown.path } : null,
    };
    this.previewSource.textContent = shown
      ? `Rendered against ${shown.path}, with each variable at its default.`
      : "No document is shown, so the text is empty; each variable is at its default.";
    try {
      const text = await previewTavvel(record.template ?? "", context, { inline: true });
      if (seq !== this.checks) return;
      this.preview.textContent = text;
      this.preview.dataset.state = "ok";
    } catch (e) {
      if (seq !== this.checks) return;
      this.preview.textContent = `The template could not be rendered: ${errorText(e)}`;
      this.preview.dataset.state = "failed";
    }
  }

  private async save(): Promise<void> {
    if (this.saveButton.disabled) return;
    if (this.yamlFault) {
      const where = this.yamlFault.line ? ` at line ${this.yamlFault.line}` : "";
      return this.say(`Not saved: the YAML text does not read${where}. ${this.yamlFault.message}`, "error");
    }
    if (this.formFaults.length) return this.say(`Not saved: ${this.formFaults.join(" ")}`, "error");
    const record = this.record;
    const taken = this.hooks.takenIds();
    if (this.storedId === null && taken.has(record.id)) {
      return this.say(`Not saved: another tavvel already has the id ${record.id}; give this one another id or name.`, "error");
    }
    this.saveButton.disabled = true;
    this.say("Saving…");
    try {
      const stored =
        this.storedId === null
          ? await createTavvel(record, { inline: true })
          : this.builtin
            ? await this.saveCopy(this.storedId, record)
            : await updateTavvel(this.storedId, record, { inline: true });
      this.storedId = stored.id;
      this.builtin = stored.meta.builtin;
      this.dirty = false;
      // The edit goes on from what is stored, as the file holds it.
      this.record = stored;
      this.yaml.set(yamlOf(stored));
      this.fillForm();
      this.side = "form";
      this.drawHeader();
      const broken = stored.broken_reasons ?? [];
      this.say(
        broken.length
          ? `Saved as ${stored.id}, but it cannot run yet: ${broken.join(" ")}`
          : `Saved as ${stored.id}.`,
        broken.length ? "error" : "info",
      );
      setEdited({ id: stored.id, tavvel: stored });
      this.hooks.saved(stored);
      this.hub.send("tavvels-changed", null);
      this.check.schedule();
      this.check.flush();
    } catch (e) {
      this.say(`Not saved: ${errorText(e)}`, "error");
    } finally {
      this.saveButton.disabled = false;
    }
  }

  // The built-in duplicated as it is stored, then the copy updated with the edit; a name left
  // as the built-in's is marked as the copy's.
  private async saveCopy(builtinId: string, record: Tavvel): Promise<Tavvel> {
    const copy = await duplicateTavvel(builtinId, { inline: true });
    const name = record.name === copy.name ? `${record.name} (copy)` : record.name;
    try {
      return await updateTavvel(copy.id, { ...record, id: copy.id, name, meta: { ...record.meta, builtin: false } }, { inline: true });
    } catch (e) {
      throw new Error(`the copy ${copy.id} was made, but your changes could not be put in it: ${errorText(e)}`);
    }
  }

  private run(): void {
    if (this.storedId === null) return this.say("Save the tavvel before running it.", "error");
    if (this.dirty && this.builtin) {
      return this.say("A built-in tavvel runs as it is stored. Save as a copy, then run the copy with your changes.", "error");
    }
    if (this.dirty) return this.say("Save the changes first: a run uses the stored tavvel.", "error");
    if (!this.access?.shown()) return this.say("Open a document first: the tavvel runs on the shown document.", "error");
    this.hub.send("run-tavvel", { id: this.storedId, target: { kind: "document" } });
    this.hub.send("show", "");
  }

  // Back to the list; unsaved changes are given up only when the user says so.
  private back(): void {
    if (!this.dirty) return this.close();
    const question = element("p", { textContent: "The changes are not saved. Leave them?" });
    const leave = button("tavvel-discard-leave", "Leave without saving");
    const stay = button("tavvel-discard-stay", "Keep editing", "tavvel-button tavvel-secondary");
    leave.addEventListener("click", () => {
      this.dirty = false;
      this.discard.hidden = true;
      this.close();
    });
    stay.addEventListener("click", () => {
      this.discard.hidden = true;
      this.backButton.focus();
    });
    this.discard.replaceChildren(question, leave, stay);
    this.discard.hidden = false;
    stay.focus();
  }
}
