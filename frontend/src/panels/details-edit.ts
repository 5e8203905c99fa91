// The form that edits a document's title, summary, tags and category through the core,
// which writes them into the file's front matter. The editor's tab of the file follows
// the change on disk like any other: a clean tab shows it, unsaved text shows the conflict.
import { updateDocumentDetails, type DocumentDetails, type DocumentDetailsUpdate } from "../core/api/details";
import { element } from "../core/dom";
import { errorText } from "../core/errors";

type Field = "title" | "summary" | "tags" | "category";

const FIELDS: [Field, string][] = [
  ["title", "Title"],
  ["summary", "Summary"],
  ["tags", "Tags (comma between them)"],
  ["category", "Category"],
];

function shownValue(d: DocumentDetails, field: Field): string {
  return field === "tags" ? d.tags.join(", ") : (d[field] ?? "");
}

export function tagList(text: string): string[] {
  return text
    .split(",")
    .map((t) => t.trim())
    .filter(Boolean);
}

// The fields the user changed, as the update carries them.
function changes(d: DocumentDetails, values: Record<Field, string>): DocumentDetailsUpdate {
  const update: DocumentDetailsUpdate = {};
  for (const [field] of FIELDS) {
    if (values[field] === shownValue(d, field)) continue;
    if (field === "tags") update.tags = tagList(values.tags);
    else update[field] = values[field].trim();
  }
  return update;
}

export interface DetailsEditDone {
  // The document's path after the edit (a new one when the title renamed the file).
  saved(path: string): void;
  cancelled(): void;
}

// The form for the document at `path` as `details` shows it.
export function detailsForm(path: string, details: DocumentDetails, done: DetailsEditDone): HTMLElement {
  const form = element("form", { className: "details-form", id: "details-form" });
  const inputs = {} as Record<Field, HTMLInputElement>;
  for (const [field, label] of FIELDS) {
    const input = element("input", { type: "text", id: `details-edit-${field}`, value: shownValue(details, field) });
    inputs[field] = input;
    form.append(element("label", { htmlFor: input.id, textContent: label }), input);
  }
  const error = element("p", { className: "details-error", hidden: true });
  error.setAttribute("role", "alert");
  const save = element("button", { type: "submit", id: "details-edit-save", textContent: "Save details" });
  const cancel = element("button", { type: "button", id: "details-edit-cancel", textContent: "Cancel" });
  cancel.addEventListener("click", () => done.cancelled());
  form.append(error, element("div", { className: "details-form-buttons" }, [save, cancel]));
  form.addEventListener("keydown", (e) => {
    if (e.key === "Escape") done.cancelled();
  });
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    const values = Object.fromEntries(FIELDS.map(([f]) => [f, inputs[f].value])) as Record<Field, string>;
    const update = changes(details, values);
    if (Object.keys(update).length === 0) return done.cancelled();
    save.disabled = true;
    updateDocumentDetails(path, update, { inline: true }).then(
      (after) => done.saved(after),
      (err) => {
        save.disabled = false;
        error.hidden = false;
        error.textContent = `Could not change the details: ${errorText(err)}`;
      },
    );
  });
  return form;
}
