// The tavvel being edited, in its three shapes: the record the core stores, the form's
// values, and the YAML text beside the form. The form maps onto a part of the record and
// leaves the rest as it is; the YAML text is the whole record, and a change made in the
// form is written into it in place, so its comments and key order stay. No DOM here.
import { Document, isMap, isScalar, LineCounter, parseDocument, Scalar } from "yaml";
import type { OutputType, Tavvel, VariableDef } from "../../core/api/tavvels";

export const OUTPUT_TYPES: readonly OutputType[] = [
  "text",
  "traffic_light",
  "annotations",
  "json",
  "list",
  "playbook_verdicts",
];
export const VARIABLE_TYPES: readonly VariableDef["type"][] = ["text", "select", "slider", "checkbox"];

// One variable as the form shows it. `value` is the default; `options` is the select's
// choices separated by commas, or the slider's "min, max, step".
export interface VariableRow {
  name: string;
  type: VariableDef["type"];
  value: string;
  options: string;
}

export interface FormValues {
  name: string;
  description: string;
  // "" for none.
  category: string;
  output: OutputType;
  variables: VariableRow[];
  mode: "fast" | "quality";
  template: string;
  // "" for none.
  system: string;
}

// A value of the form that cannot become a record, said at its field.
export interface FormFault {
  field: "variables";
  message: string;
}

const numberText = (n: unknown) => (typeof n === "number" ? String(n) : "");

// A value of the record as the form shows it. A record read from YAML that is being typed
// may hold any type anywhere; the form shows what it can and the core's check names the rest.
const textOf = (v: unknown) => (typeof v === "string" ? v : v === null || v === undefined ? "" : JSON.stringify(v));
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function rowOf(name: string, def: unknown): VariableRow {
  const d = isObject(def) ? def : {};
  const type = (VARIABLE_TYPES as readonly unknown[]).includes(d.type) ? (d.type as VariableRow["type"]) : "text";
  switch (type) {
    case "text":
      return { name, type, value: textOf(d.default), options: "" };
    case "select":
      return { name, type, value: textOf(d.default), options: Array.isArray(d.options) ? d.options.map(textOf).join(", ") : "" };
    case "slider":
      return { name, type, value: numberText(d.default), options: [d.min, d.max, d.step].map(numberText).join(", ") };
    case "checkbox":
      return { name, type, value: d.default === true ? "true" : "false", options: "" };
  }
}

export function formOf(tavvel: Tavvel): FormValues {
  const part = (v: unknown) => (isObject(v) ? v : {});
  return {
    name: textOf(tavvel.name),
    description: textOf(tavvel.description),
    category: textOf(part(tavvel.ui).category),
    output: textOf(part(tavvel.output).type) as OutputType,
    variables: Object.entries(part(tavvel.variables)).map(([name, def]) => rowOf(name, def)),
    mode: textOf(part(tavvel.params).mode) as FormValues["mode"],
    template: textOf(tavvel.template),
    system: textOf(tavvel.system),
  };
}

// A number of the form: "" is none; anything else must read as a finite number.
function parseNumber(text: string): number | null | undefined {
  const t = text.trim();
  if (t === "") return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : undefined;
}

// What a row asks for, keeping the label, description and placeholder the stored
// definition has when the row is still of its kind.
function defOf(row: VariableRow, before: VariableDef | undefined): VariableDef | string {
  const kept = before && before.type === row.type ? before : undefined;
  const extras: { label?: string; description?: string; placeholder?: string } = {};
  if (kept?.label !== undefined) extras.label = kept.label;
  if (kept?.description !== undefined) extras.description = kept.description;
  const value = row.value.trim();
  switch (row.type) {
    case "text": {
      if (kept?.type === "text" && kept.placeholder !== undefined) extras.placeholder = kept.placeholder;
      return { type: "text", ...(row.value !== "" ? { default: row.value } : {}), ...extras };
    }
    case "select": {
      const options = row.options
        .split(",")
        .map((o) => o.trim())
        .filter((o) => o !== "");
      if (options.length === 0) return `Variable ${row.name}: give its choices, separated by commas.`;
      if (value !== "" && !options.includes(value)) {
        return `Variable ${row.name}: the default "${value}" is not one of its choices.`;
      }
      return { type: "select", options, ...(value !== "" ? { default: value } : {}), ...extras };
    }
    case "slider": {
      const parts = row.options.split(",").map(parseNumber);
      const [min, max, step] = parts;
      const fallback = parseNumber(row.value);
      if (parts.length < 2 || parts.length > 3 || parts.includes(undefined) || min === null || max === null) {
        return `Variable ${row.name}: write its range as min, max and an optional step, such as 0, 10, 1.`;
      }
      if (fallback === undefined) return `Variable ${row.name}: the default must be a number.`;
      return {
        type: "slider",
        min: min ?? null,
        max: max ?? null,
        step: step ?? null,
        ...(fallback !== null ? { default: fallback } : {}),
        ...extras,
      };
    }
    case "checkbox": {
      if (value !== "" && value !== "true" && value !== "false") {
        return `Variable ${row.name}: the default of a checkbox is true or false.`;
      }
      return { type: "checkbox", default: value === "true", ...extras };
    }
  }
}

// The record with the form's values put in; every field the form does not show stays as it
// was. Rows that cannot become a definition are said in `faults` and leave the variables as
// they were.
export function applyForm(base: Tavvel, form: FormValues): { tavvel: Tavvel; faults: FormFault[] } {
  const faults: FormFault[] = [];
  const variables: Record<string, VariableDef> = {};
  for (const row of form.variables) {
    const name = row.name.trim();
    if (name === "") {
      faults.push({ field: "variables", message: "Each variable needs a name." });
      continue;
    }
    if (Object.hasOwn(variables, name)) {
      faults.push({ field: "variables", message: `Variable names must differ: ${name} is given twice.` });
      continue;
    }
    const def = defOf({ ...row, name }, isObject(base.variables) && Object.hasOwn(base.variables, name) ? base.variables[name] : undefined);
    if (typeof def === "string") faults.push({ field: "variables", message: def });
    else variables[name] = def;
  }
  const part = <T extends object>(v: T): T => (isObject(v) ? v : ({} as T));
  const ui = { ...part(base.ui) };
  if (form.category === "") delete ui.category;
  else ui.category = form.category;
  const tavvel: Tavvel = {
    ...base,
    name: form.name,
    description: form.description,
    output: { ...part(base.output), type: form.output },
    variables: faults.length ? base.variables : variables,
    params: { ...part(base.params), mode: form.mode },
    template: form.template,
    ui,
  };
  if (form.system === "") delete tavvel.system;
  else tavvel.system = form.system;
  return { tavvel, faults };
}

// The id the core would give this name: Polish letters to their base letters, ASCII letters
// lower-cased, letters and digits kept, every other run of characters one hyphen.
const POLISH: Record<string, string> = { ą: "a", ć: "c", ę: "e", ł: "l", ń: "n", ó: "o", ś: "s", ź: "z", ż: "z" };
export function slugOf(name: string): string {
  let out = "";
  let gap = false;
  for (const ch of name) {
    const lower = ch.toLowerCase();
    const base = POLISH[lower] ?? (/^[A-Za-z0-9]$/.test(ch) ? ch.toLowerCase() : null);
    if (base === null) {
      gap = true;
      continue;
    }
    if (gap && out !== "") out += "-";
    gap = false;
    out += base;
  }
  return out === "" ? "tavvel" : out;
}

// The first of the slug, slug-2, slug-3, ... that no stored tavvel holds.
export function freeId(slug: string, taken: ReadonlySet<string>): string {
  if (!taken.has(slug)) return slug;
  for (let n = 2; ; n++) if (!taken.has(`${slug}-${n}`)) return `${slug}-${n}`;
}

export function blankTavvel(now: Date): Tavvel {
  const stamp = now.toISOString().replace(/\.\d{3}Z$/, "Z");
  return {
    id: "new-tavvel",
    name: "New tavvel",
    description: "",
    output: { type: "text" },
    variables: {},
    params: { mode: "fast" },
    engine: "llm",
    template: "{{content}}",
    meta: { builtin: false, author: "user", version: "1.0.0", tags: [], created: stamp, updated: stamp },
    ui: {},
  };
}

// The YAML text of a record, keys in the order the core writes them; `broken_reasons` is
// the core's finding and never part of the text.
export function yamlOf(tavvel: Tavvel): string {
  const copy: Partial<Tavvel> = { ...tavvel };
  delete copy.broken_reasons;
  return new Document(copy).toString({ lineWidth: 0 });
}

export type ParsedYaml =
  | { ok: true; value: Record<string, unknown> }
  | { ok: false; message: string; line?: number };

// The YAML text read as the record the core would read: one mapping.
export function parseYaml(text: string): ParsedYaml {
  const counter = new LineCounter();
  const doc = parseDocument(text, { uniqueKeys: true, prettyErrors: false, lineCounter: counter });
  const fault = doc.errors[0];
  if (fault) return { ok: false, message: fault.message, line: counter.linePos(fault.pos[0]).line };
  const value: unknown = doc.toJS();
  if (!isMap(doc.contents) || value === null || typeof value !== "object" || Array.isArray(value)) {
    return { ok: false, message: "The text must be one mapping of the tavvel's keys." };
  }
  return { ok: true, value: value as Record<string, unknown> };
}

// A mapping read from YAML as a record: keys it leaves out take the core's defaults, and a
// section written with nothing after its colon is an empty mapping. Values of the wrong
// type stay as they are, for the core's check to name.
export function tavvelOfValue(value: Record<string, unknown>, now: Date): Tavvel {
  const blank = blankTavvel(now);
  const section = (key: string) => (isObject(value[key]) ? value[key] : value[key] == null ? {} : value[key]);
  const merged: Record<string, unknown> = {
    ...value,
    id: value.id ?? "",
    name: value.name ?? "",
    description: value.description ?? "",
    output: { type: "text", ...(section("output") as object) },
    variables: section("variables"),
    params: { mode: "fast", ...(section("params") as object) },
    engine: value.engine ?? "llm",
    template: value.template ?? "",
    meta: { ...blank.meta, ...(section("meta") as object) },
    ui: section("ui"),
  };
  for (const key of ["batch", "system"] as const) if (merged[key] === null) delete merged[key];
  return merged as unknown as Tavvel;
}

// The form's part of the record, as the keys the YAML text holds.
const FORM_KEYS: readonly (readonly string[])[] = [
  ["id"],
  ["name"],
  ["description"],
  ["output", "type"],
  ["variables"],
  ["params", "mode"],
  ["template"],
  ["system"],
  ["ui", "category"],
];

function at(value: unknown, path: readonly string[]): unknown {
  let v = value;
  for (const key of path) v = isObject(v) ? v[key] : undefined;
  return v;
}

// The YAML text with the record's form keys written in place: a key whose value reads the same
// is left as written, a changed one is replaced, one the record no longer has is removed.
// Text that does not read as a mapping is written anew.
export function writeIntoYaml(text: string, tavvel: Tavvel): string {
  const doc = parseDocument(text);
  if (doc.errors.length || !isMap(doc.contents)) return yamlOf(tavvel);
  // Compared as read, so a key the text leaves to its default is not written out.
  const before = tavvelOfValue(doc.toJS() as Record<string, unknown>, new Date(0));
  for (const path of FORM_KEYS) {
    const next = at(tavvel, path);
    if (JSON.stringify(at(before, path)) === JSON.stringify(next)) continue;
    const node = doc.getIn(path, true);
    if (next === undefined) doc.deleteIn(path);
    // A scalar keeps its node, so its comment stays, and a block of lines stays one while
    // the text has lines; other quoting is chosen afresh for the new value.
    else if (isScalar(node) && typeof next !== "object") {
      const block = node.type === Scalar.BLOCK_LITERAL || node.type === Scalar.BLOCK_FOLDED;
      if (!(block && typeof next === "string" && next.includes("\n"))) delete node.type;
      node.value = next;
    }
    else doc.setIn(path, doc.createNode(next));
  }
  return doc.toString({ lineWidth: 0 });
}
