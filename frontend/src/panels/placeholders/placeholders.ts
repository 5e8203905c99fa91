// The Placeholders screen (the menu's Fill Placeholders…): a field for each placeholder of
// the shown document, typed by its declaration (a choice is a list of its options); each value
// is judged by the core as the user leaves its field, and what the type wants is said beside
// it. The values fill the document itself, as one editor transaction made only where each
// placeholder still stands, or a new file, whose name, when taken, is answered with a free one
// to take or another to type. Below, a series: a CSV table's rows make one file each (see
// series.ts).
import "./placeholders.css";
import {
  applyPlaceholders,
  extractPlaceholders,
  generateFilledDocument,
  pickOutputFolder,
  suggestUniqueFilename,
  targetExists,
  type PlaceholderInfo,
  type Values,
} from "../../core/api/placeholders";
import { clear, element } from "../../core/dom";
import { errorText } from "../../core/errors";
import type { EditorAccess, Hub } from "../../core/hub";
import { show } from "../../core/messages";
import type { Panel } from "../../core/workbench";
import { applySteps, fillSteps, rebase } from "./fill-steps";
import { baseName, folderOf, stemOf } from "./paths";
import { SeriesView, type Source } from "./series";

export function placeholdersPanel(): Panel {
  let page: PlaceholdersPage | null = null;
  return {
    id: "placeholders",
    title: "Placeholders",
    slot: "page",
    mount(host, hub) {
      page = new PlaceholdersPage(host, hub);
    },
    shown() {
      void page?.shown();
    },
  };
}

const TYPE_WORDS: Record<PlaceholderInfo["placeholderType"], string> = {
  text: "text",
  date: "date",
  money: "amount of money",
  number: "number",
  choice: "choice",
};

// The dates a date field takes (the core refuses others in the same words).
const FIRST_DATE = "1900-01-01";
const LAST_DATE = "2199-12-31";

type Field = HTMLInputElement | HTMLSelectElement;

function fieldFor(p: PlaceholderInfo): Field {
  const id = `ph-field-${p.name}`;
  if (p.placeholderType === "choice") {
    const select = element("select", { id, className: "ph-input" });
    // The first entry leaves the placeholder as written, as an empty field does.
    select.append(element("option", { value: "", textContent: "(leave as written)" }));
    for (const o of p.options ?? []) select.append(element("option", { value: o, textContent: o }));
    select.disabled = (p.options ?? []).length === 0;
    select.dataset.name = p.name;
    return select;
  }
  const input = element("input", { id, className: "ph-input", autocomplete: "off" });
  input.dataset.name = p.name;
  if (p.placeholderType === "date") {
    input.type = "date";
    input.min = FIRST_DATE;
    input.max = LAST_DATE;
  } else if (p.placeholderType === "number" || p.placeholderType === "money") {
    input.type = "text";
    input.inputMode = "decimal";
    input.placeholder = p.placeholderType === "money" ? "1,234.50 €" : "1234.5";
  } else input.type = "text";
  return input;
}

class PlaceholdersPage {
  private editor: EditorAccess | null = null;
  private source: Source | null = null;
  private readonly values = new Map<string, string>();
  private readonly heading = element("p", { className: "ph-source", id: "ph-source" });
  private readonly error = element("p", { className: "ph-error", id: "ph-error", hidden: true });
  private readonly fields = element("div", { className: "ph-fields", id: "ph-fields" });
  private readonly fill = element("button", { type: "button", id: "ph-fill", textContent: "Fill this document" });
  private readonly newName = element("input", { type: "text", id: "ph-new-name", className: "ph-input", autocomplete: "off" });
  private readonly newFile = element("button", { type: "button", id: "ph-new", textContent: "Save as a new file…" });
  private readonly note = element("p", { className: "ph-note", id: "ph-note" });
  private readonly opened = element("button", { type: "button", id: "ph-new-open", className: "secondary", textContent: "Open it", hidden: true });
  private readonly takeFree = element("button", { type: "button", id: "ph-take-free", hidden: true });
  private readonly series: SeriesView;
  private reads = 0;

  constructor(
    host: HTMLElement,
    private readonly hub: Hub,
  ) {
    host.classList.add("ph-page");
    this.error.setAttribute("role", "alert");
    this.note.setAttribute("aria-live", "polite");
    const close = element("button", { type: "button", id: "ph-close", className: "secondary", textContent: "Back to documents" });
    close.addEventListener("click", () => hub.send("show", ""));
    this.fill.addEventListener("click", () => void this.fillDocument());
    this.newFile.addEventListener("click", () => void this.makeNewFile());
    this.series = new SeriesView(() => this.current(), (text) => this.showError(text));
    host.append(
      element("header", { className: "ph-header" }, [element("h2", { textContent: "Fill placeholders" }), close]),
      this.heading,
      this.error,
      element("section", { className: "ph-section", id: "ph-one" }, [
        element("h3", { textContent: "Values" }),
        this.fields,
        element("div", { className: "ph-buttons" }, [
          this.fill,
          element("label", { htmlFor: "ph-new-name", textContent: "New file’s name" }),
          this.newName,
          this.newFile,
          this.opened,
        ]),
        this.note,
        this.takeFree,
      ]),
      this.series.box,
    );
    hub.on("editor-access", (access) => (this.editor = access));
  }

  private showError(text: string | null): void {
    this.error.hidden = text === null;
    this.error.textContent = text ?? "";
  }

  // The source as the editor holds it now, with the placeholders last read; null without one.
  private current(): Source | null {
    const shown = this.editor?.shown();
    if (!shown || !this.source || shown.path !== this.source.path) return null;
    return { ...this.source, text: shown.text };
  }

  async shown(): Promise<void> {
    this.showError(null);
    this.note.textContent = "";
    this.opened.hidden = true;
    this.takeFree.hidden = true;
    const shown = this.editor?.shown() ?? null;
    const read = ++this.reads;
    if (!shown) {
      this.source = null;
      this.heading.textContent = "Open a document first: its placeholders, such as [NAME] or {{NAME}}, are filled here.";
      this.draw([]);
      this.series.setSource(null);
      return;
    }
    this.heading.textContent = `In ${baseName(shown.path)}`;
    let placeholders: PlaceholderInfo[];
    try {
      placeholders = await extractPlaceholders(shown.text, { inline: true });
    } catch (e) {
      if (read === this.reads) this.showError(`Could not read the placeholders: ${errorText(e)}`);
      return;
    }
    if (read !== this.reads) return;
    if (this.source?.path !== shown.path) {
      this.values.clear();
      this.newName.value = `${stemOf(baseName(shown.path))}-filled.md`;
    }
    this.source = { path: shown.path, text: shown.text, placeholders };
    this.draw(placeholders);
    this.series.setSource(this.source);
    this.fields.querySelector<HTMLElement>(".ph-input:not([disabled])")?.focus();
  }

  private draw(placeholders: PlaceholderInfo[]): void {
    clear(this.fields);
    const none = placeholders.length === 0;
    this.fill.disabled = none;
    this.newFile.disabled = none;
    this.newName.disabled = none;
    if (none && this.editor?.shown()) {
      this.fields.append(
        element("p", { className: "ph-empty", id: "ph-none", textContent: "This document has no placeholders. Write one as [NAME] or {{NAME}}, the name in capitals, a type after a colon if you like: [DUE:date]." }),
      );
    }
    for (const p of placeholders) {
      const input = fieldFor(p);
      input.value = this.values.get(p.name) ?? "";
      const count = p.occurrences.length;
      const hint = element("span", { className: "ph-hint", id: `ph-hint-${p.name}`, textContent: `${TYPE_WORDS[p.placeholderType]}, ${count === 1 ? "once" : `${count} times`}` });
      const check = element("span", { className: "ph-check", id: `ph-check-${p.name}`, hidden: true });
      check.setAttribute("role", "alert");
      if (p.placeholderType === "choice" && (p.options ?? []).length === 0) {
        check.hidden = false;
        check.textContent = `This choice lists no options; write them in the placeholder, such as [${p.name}:choice(A|B)].`;
      }
      input.setAttribute("aria-describedby", `${hint.id} ${check.id}`);
      input.addEventListener("input", () => {
        this.values.set(p.name, input.value);
        // A value being changed is judged again when the user leaves it.
        if (!check.hidden && input.value === "") this.showCheck(p.name, null);
      });
      input.addEventListener("change", () => void this.checkField(p.name));
      this.fields.append(element("div", { className: "ph-field" }, [element("label", { htmlFor: input.id, textContent: p.name }), input, hint, check]));
    }
  }

  private field(name: string): Field | null {
    return this.fields.querySelector<Field>(`.ph-input[data-name="${CSS.escape(name)}"]`);
  }

  private showCheck(name: string, words: string | null): void {
    const check = this.fields.querySelector<HTMLElement>(`#${CSS.escape(`ph-check-${name}`)}`);
    const field = this.field(name);
    if (!check || !field) return;
    check.hidden = words === null;
    check.textContent = words ?? "";
    if (words === null) field.removeAttribute("aria-invalid");
    else field.setAttribute("aria-invalid", "true");
  }

  // The core judges the value against its placeholder in the text, with the words a fill
  // would refuse it with; true when it fits (or is empty).
  private async checkField(name: string): Promise<boolean> {
    const source = this.current();
    const field = this.field(name);
    if (!source || !field) return true;
    const value = field.value;
    if (value === "") {
      this.showCheck(name, null);
      return true;
    }
    try {
      await applyPlaceholders(source.text, { [name]: value }, { inline: true });
      if (field.value === value) this.showCheck(name, null);
      return true;
    } catch (e) {
      if (field.value === value) this.showCheck(name, errorText(e));
      return false;
    }
  }

  // Every typed value judged; the first that does not fit gets the focus.
  private async allFit(): Promise<boolean> {
    const names = Object.keys(this.typed());
    const fits = await Promise.all(names.map((n) => this.checkField(n)));
    const first = names.find((_, i) => !fits[i]);
    if (first === undefined) return true;
    this.field(first)?.focus();
    this.showError("A value does not fit its field; what it wants is said beside it. Nothing was written.");
    return false;
  }

  // The values typed; a field left empty leaves its placeholder as it is.
  private typed(): Values {
    const out: Values = {};
    for (const input of this.fields.querySelectorAll<Field>(".ph-input[data-name]")) {
      if (input.value !== "") out[input.dataset.name!] = input.value;
    }
    return out;
  }

  private async fillDocument(): Promise<void> {
    this.showError(null);
    this.note.textContent = "";
    const source = this.current();
    if (!source) return this.showError("The document these fields were read from is no longer shown; open it again.");
    const values = this.typed();
    if (Object.keys(values).length === 0) return this.showError("Type a value first: an empty field leaves its placeholder as it is.");
    const read = source.text;
    this.fill.disabled = true;
    try {
      if (!(await this.allFit())) return;
      // The core reads the text again, so the steps are those of the text as it is now.
      const [placeholders, filled] = await Promise.all([
        extractPlaceholders(read, { inline: true }),
        applyPlaceholders(read, values, { inline: true }),
      ]);
      const steps = fillSteps(read, placeholders, values);
      // One transaction: the same text the core made, placeholder by placeholder.
      const whole = applySteps(read, steps) === filled;
      const now = this.editor?.shown();
      if (!now || now.path !== source.path) return this.showError("The document is no longer shown; nothing was filled.");
      if (!whole) return this.showError("The core filled this text differently from its placeholders' places; nothing was replaced.");
      const rebased = rebase(read, now.text, steps);
      if (!rebased) {
        return this.showError("The document changed where its placeholders stand while they were filled; nothing was replaced. Fill again.");
      }
      if (rebased.length === 0) return this.showError("None of these placeholders is left in the document; nothing was replaced.");
      this.hub.send("show", "");
      if (!this.editor!.transact(source.path, rebased)) return this.showError("The document is no longer shown; nothing was filled.");
      const count = rebased.length;
      show("info", `${count === 1 ? "One placeholder" : `${count} placeholders`} filled in ${baseName(source.path)}. Ctrl+Z takes it back.`);
    } catch (e) {
      this.showError(`Could not fill the placeholders: ${errorText(e)}`);
    } finally {
      this.fill.disabled = false;
    }
  }

  private async makeNewFile(): Promise<void> {
    this.showError(null);
    this.note.textContent = "";
    this.opened.hidden = true;
    this.takeFree.hidden = true;
    const source = this.current();
    if (!source) return this.showError("The document these fields were read from is no longer shown; open it again.");
    const name = this.newName.value;
    this.newFile.disabled = true;
    try {
      if (!(await this.allFit())) return;
      const dir = await pickOutputFolder(folderOf(source.path), { inline: true });
      if (dir === null) {
        this.note.textContent = "No folder chosen; nothing was written.";
        return;
      }
      await this.writeNew(source, dir, name);
    } catch (e) {
      this.showError(`Could not make the new file: ${errorText(e)}`);
    } finally {
      this.newFile.disabled = false;
    }
  }

  // The file written under `name` in `dir`; a name already taken there is never replaced:
  // the form offers a free one instead, or the user types another.
  private async writeNew(source: Source, dir: string, name: string): Promise<void> {
    if (name.trim() !== "" && (await targetExists(dir, name, { inline: true }))) {
      const free = await suggestUniqueFilename(dir, name, { inline: true });
      this.note.textContent = `${name.trim()} is already in ${dir}; nothing was written. Save it as ${free}, or type another name and save again.`;
      this.takeFree.textContent = `Save as ${free}`;
      this.takeFree.hidden = false;
      this.takeFree.onclick = () => {
        this.takeFree.hidden = true;
        this.newName.value = free;
        this.note.textContent = "";
        void this.writeNew(source, dir, free).catch((e) => this.showError(`Could not make the new file: ${errorText(e)}`));
      };
      this.takeFree.focus();
      return;
    }
    const made = await generateFilledDocument(source.text, this.typed(), dir, name, { inline: true });
    this.note.textContent = `Made ${made.filename} in ${dir}.`;
    this.opened.hidden = false;
    this.opened.onclick = () => {
      this.hub.send("show", "");
      this.hub.send("open", { path: made.createdPath });
    };
  }
}
