// Where a validation fault belongs: the form field that holds its value, and the line of the
// YAML text that holds its key. The core names a fault by a JSON Pointer into the record
// (the line only for text that does not read as YAML); this finds that key in the text.
// No DOM here.
import { isMap, isScalar, isSeq, LineCounter, parseDocument, type Node } from "yaml";
import type { ValidationError } from "../../core/api/tavvels";

export type FieldName = "name" | "description" | "category" | "output" | "variables" | "mode" | "template" | "system";

// "/variables/tone" -> ["variables", "tone"]; the empty pointer is the whole record.
export function pointerKeys(path: string): string[] {
  if (path === "") return [];
  return path
    .replace(/^\//, "")
    .split("/")
    .map((k) => k.replace(/~1/g, "/").replace(/~0/g, "~"));
}

// A fault about the whole record that names a missing key is about that key.
function keysOf(fault: ValidationError): string[] {
  const keys = pointerKeys(fault.path);
  const missing = /^"((?:[^"\\]|\\.)*)" is a required property$/.exec(fault.message);
  if (missing) keys.push(missing[1]);
  return keys;
}

// The form field of a fault; null when the form does not show that value (the id follows
// the name, so its faults are the name's).
export function fieldOf(fault: ValidationError): FieldName | null {
  const [first, second] = keysOf(fault);
  switch (first) {
    case "id":
    case "name":
      return "name";
    case "description":
    case "variables":
    case "template":
    case "system":
      return first;
    case "output":
      return second === undefined || second === "type" ? "output" : null;
    case "params":
      return second === "mode" ? "mode" : null;
    case "ui":
      return second === "category" ? "category" : null;
    default:
      return null;
  }
}

// The 1-based line of the text where a fault lies: the line the core gave, else the line of
// the deepest key of its path that the text holds (a key the text lacks is at the mapping
// that should hold it); 1 when the text does not read.
export function lineOf(text: string, fault: ValidationError): number {
  if (fault.line !== undefined && fault.line >= 1) return fault.line;
  const counter = new LineCounter();
  const doc = parseDocument(text, { lineCounter: counter });
  if (doc.errors.length) return 1;
  let node: unknown = doc.contents;
  let offset = (doc.contents as Node | null)?.range?.[0] ?? 0;
  for (const key of pointerKeys(fault.path)) {
    if (isMap(node)) {
      const pair = node.items.find((p) => (isScalar(p.key) ? String(p.key.value) : p.key) === key);
      if (!pair) break;
      offset = (pair.key as Node | null)?.range?.[0] ?? offset;
      node = pair.value;
    } else if (isSeq(node)) {
      const item = node.items[Number(key)] as Node | undefined;
      if (!/^\d+$/.test(key) || !item) break;
      offset = item.range?.[0] ?? offset;
      node = item;
    } else {
      break;
    }
  }
  return counter.linePos(offset).line;
}

export interface Placed {
  fault: ValidationError;
  line: number;
  field: FieldName | null;
}

export function place(text: string, faults: readonly ValidationError[]): Placed[] {
  return faults.map((fault) => ({ fault, line: lineOf(text, fault), field: fieldOf(fault) }));
}

// The fault in words for the list above the form: where, then what.
export function describe(placed: Placed): string {
  const where = placed.fault.path === "" ? `Line ${placed.line}` : `Line ${placed.line}, ${placed.fault.path}`;
  return `${where}: ${placed.fault.message}`;
}
