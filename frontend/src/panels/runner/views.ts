// The runner's views of a result that need no editor: the variable form, a JSON value as a
// tree, a list, and an SQL tavvel's rows as a paged table. Every value goes in as text.
import type { ModalField } from "../../core/api/tavvel-runs";
import type { SqlValue } from "../../core/api/tavvel-runs";
import { clear, element } from "../../core/dom";

export type Values = Record<string, unknown>;

// One field per variable, with its default; `read` gives the values as typed.
// `start` may give a select's first value (a remembered choice); `chosen` hears each select's
// value once the form is read.
export function variableForm(
  fields: readonly ModalField[],
  prefix: string,
  start: (field: ModalField) => string | undefined = (f) => (f.var_def.type === "select" ? f.var_def.default : undefined),
  chosen: (field: ModalField, value: string) => void = () => undefined,
): { form: HTMLElement; read(): Map<ModalField, unknown> } {
  const form = element("div", { className: "runner-variables", id: `${prefix}-variables` });
  const readers: [ModalField, () => unknown][] = [];
  fields.forEach((field, i) => {
    const def = field.var_def;
    const id = `${prefix}-var-${i}`;
    const name = def.label ?? field.qualified_name ?? field.name;
    const label = element("label", { htmlFor: id, textContent: name });
    let control: HTMLElement;
    let read: () => unknown;
    switch (def.type) {
      case "select": {
        const select = element("select", { id }, def.options.map((o) => element("option", { value: o, textContent: o })));
        const first = start(field);
        if (first !== undefined) select.value = first;
        control = select;
        read = () => {
          chosen(field, select.value);
          return select.value;
        };
        break;
      }
      case "slider": {
        const input = element("input", { id, type: "number" });
        if (def.min !== null) input.min = String(def.min);
        if (def.max !== null) input.max = String(def.max);
        if (def.step !== null) input.step = String(def.step);
        if (def.default !== undefined && def.default !== null) input.value = String(def.default);
        control = input;
        read = () => (input.value === "" ? null : Number(input.value));
        break;
      }
      case "checkbox": {
        const input = element("input", { id, type: "checkbox", checked: def.default });
        control = input;
        read = () => input.checked;
        break;
      }
      default: {
        const input = element("input", { id, type: "text", value: def.default ?? "" });
        if (def.placeholder) input.placeholder = def.placeholder;
        control = input;
        read = () => input.value;
      }
    }
    const row = element("div", { className: "runner-field" }, [label, control]);
    if (def.description) row.append(element("p", { className: "runner-hint", textContent: def.description }));
    form.append(row);
    readers.push([field, read]);
  });
  return { form, read: () => new Map(readers.map(([f, r]) => [f, r()])) };
}

const MAX_DEPTH = 64;

// A JSON value as nested disclosure lists, keys and leaves as text.
export function jsonTree(value: unknown, key: string | null = null, depth = 0): HTMLElement {
  const name = key === null ? [] : [element("span", { className: "runner-json-key", textContent: `${key}: ` })];
  if (value === null || typeof value !== "object" || depth >= MAX_DEPTH) {
    const text = value === null ? "null" : typeof value === "string" ? JSON.stringify(value) : depth >= MAX_DEPTH ? "…" : String(value);
    return element("li", { className: "runner-json-leaf" }, [...name, element("span", { className: `runner-json-${value === null ? "null" : typeof value}`, textContent: text })]);
  }
  const entries = Array.isArray(value) ? value.map((v, i) => [String(i), v] as const) : Object.entries(value);
  const summary = Array.isArray(value) ? `[${entries.length}]` : `{${entries.length}}`;
  const list = element("ul", {}, entries.map(([k, v]) => jsonTree(v, k, depth + 1)));
  const details = element("details", { open: depth < 2 }, [element("summary", {}, [...name, summary]), list]);
  return element("li", { className: "runner-json-node" }, [details]);
}

export function listView(items: readonly string[]): HTMLElement {
  return element("ol", { className: "runner-list" }, items.map((i) => element("li", { textContent: i })));
}

export const PAGE_ROWS = 25;

// A cell's text: null shows as a marked "null", apart from the empty text.
function cell(value: SqlValue | undefined): HTMLElement {
  if (value === null || value === undefined) return element("td", { className: "runner-null" }, [element("em", { textContent: "null" })]);
  return element("td", { textContent: typeof value === "string" ? value : JSON.stringify(value) });
}

export function columnsOf(rows: readonly Record<string, SqlValue>[]): string[] {
  const seen = new Set<string>();
  for (const row of rows) for (const k of Object.keys(row)) seen.add(k);
  return [...seen];
}

// The rows a page at a time, with Previous and Next.
export function sqlTable(rows: readonly Record<string, SqlValue>[], prefix: string): HTMLElement {
  const columns = columnsOf(rows);
  const box = element("div", { className: "runner-sql", id: `${prefix}-sql` });
  if (rows.length === 0) {
    box.append(element("p", { className: "runner-note", textContent: "The query gave no rows." }));
    return box;
  }
  const body = element("tbody");
  const table = element("table", { className: "runner-table", id: `${prefix}-sql-table` }, [
    element("thead", {}, [element("tr", {}, columns.map((c) => element("th", { scope: "col", textContent: c })))]),
    body,
  ]);
  const prev = element("button", { type: "button", id: `${prefix}-sql-prev`, textContent: "Previous page" });
  const next = element("button", { type: "button", id: `${prefix}-sql-next`, textContent: "Next page" });
  const where = element("span", { className: "runner-sql-where", id: `${prefix}-sql-where` });
  where.setAttribute("aria-live", "polite");
  let page = 0;
  const pages = Math.ceil(rows.length / PAGE_ROWS);
  const draw = () => {
    clear(body);
    const first = page * PAGE_ROWS;
    for (const row of rows.slice(first, first + PAGE_ROWS)) body.append(element("tr", {}, columns.map((c) => cell(row[c]))));
    where.textContent = `Rows ${first + 1}–${Math.min(rows.length, first + PAGE_ROWS)} of ${rows.length}`;
    prev.disabled = page === 0;
    next.disabled = page >= pages - 1;
  };
  prev.addEventListener("click", () => {
    page = Math.max(0, page - 1);
    draw();
  });
  next.addEventListener("click", () => {
    page = Math.min(pages - 1, page + 1);
    draw();
  });
  draw();
  box.append(table, element("div", { className: "runner-pager" }, [prev, where, next]));
  return box;
}
