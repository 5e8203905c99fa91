// Placeholders: finding them, filling a text or a new file, and a series of files from a
// table's rows, planned before anything is written.
import { invoke } from "../bridge";
import { call, type CallOptions } from "../command";
import { CommandError, errorText } from "../errors";

export type PlaceholderType = "text" | "date" | "money" | "number" | "choice";

// Offsets are UTF-8 bytes of the text that was sent.
export interface PlaceholderOccurrence {
  format: "handlebars" | "bracket";
  start: number;
  end: number;
}

export interface PlaceholderInfo {
  name: string;
  placeholderType: PlaceholderType;
  occurrences: PlaceholderOccurrence[];
  // A choice's options, as its placeholder lists them: [SIZE:choice(S|M|L)].
  options?: string[];
}

export interface GeneratedDocument {
  createdPath: string;
  filename: string;
}

// A row's planned name, or why it has none (then `filename` is empty).
export interface PlannedFile {
  filename: string;
  renamed: boolean;
  error: string | null;
}

export interface SeriesFailure {
  row: number;
  filename: string;
  error: string;
}

export interface SeriesResult {
  created: GeneratedDocument[];
  failed: SeriesFailure[];
}

export type Values = Record<string, string>;

export function extractPlaceholders(text: string, options?: CallOptions): Promise<PlaceholderInfo[]> {
  return call<PlaceholderInfo[]>("extract_placeholders", { text }, { what: "Could not read the placeholders", ...options });
}

export function applyPlaceholders(text: string, values: Values, options?: CallOptions): Promise<string> {
  return call<string>("apply_placeholders", { text, values }, { what: "Could not fill the placeholders", ...options });
}

export function generateFilledDocument(
  sourceText: string,
  values: Values,
  directory: string,
  filename: string,
  options?: CallOptions,
): Promise<GeneratedDocument> {
  return call<GeneratedDocument>(
    "generate_filled_document",
    { sourceText, values, directory, filename },
    { what: "Could not make the filled document", ...options },
  );
}

// Whether a file of that name is already in the folder, and a name there that is free.
export function targetExists(directory: string, filename: string, options?: CallOptions): Promise<boolean> {
  return call<boolean>("placeholder_target_exists", { directory, filename }, { what: "Could not look into the folder", ...options });
}

export function suggestUniqueFilename(directory: string, filename: string, options?: CallOptions): Promise<string> {
  return call<string>("placeholder_suggest_unique_filename", { directory, filename }, { what: "Could not find a free name", ...options });
}

export function planFilledDocuments(directory: string, filename: string, rows: Values[], options?: CallOptions): Promise<PlannedFile[]> {
  return call<PlannedFile[]>("plan_filled_documents", { directory, filename, rows }, { what: "Could not plan the series", ...options });
}

export function generateFilledDocuments(
  sourceText: string,
  rows: Values[],
  directory: string,
  filenames: string[],
  options?: CallOptions,
): Promise<SeriesResult> {
  return call<SeriesResult>(
    "generate_filled_documents",
    { sourceText, rows, directory, filenames },
    { what: "Could not write the series", ...options },
  );
}

// Saves one exported file (PDF or HTML) as a new file; the bytes travel as they are, the
// folder and name in headers.
export async function writeFilledOutput(directory: string, filename: string, bytes: Uint8Array): Promise<GeneratedDocument> {
  try {
    return await invoke<GeneratedDocument>("write_filled_output", bytes, {
      headers: { directory: encodeURIComponent(directory), filename: encodeURIComponent(filename) },
    });
  } catch (e) {
    throw new CommandError("write_filled_output", errorText(e));
  }
}

// The desktop's folder dialog; null when the user cancelled.
export function pickOutputFolder(defaultDir: string | null, options?: CallOptions): Promise<string | null> {
  const args: Record<string, unknown> = {};
  if (defaultDir) args.defaultDir = defaultDir;
  return call<string | null>("pick_output_folder", args, { what: "Could not open the folder dialog", ...options });
}

// The desktop's dialog for a CSV table; null when the user cancelled.
export function pickTable(defaultDir: string | null, options?: CallOptions): Promise<string | null> {
  const args: Record<string, unknown> = { kind: "table", filters: [{ name: "CSV table", extensions: ["csv", "CSV"] }] };
  if (defaultDir) args.defaultDir = defaultDir;
  return call<string | null>("pick_open_path", args, { what: "Could not open the dialog", ...options });
}

export function exportPdf(content: string, title: string, options?: CallOptions): Promise<Uint8Array> {
  return call<Uint8Array | number[]>("export_to_pdf", { content, title, includeMetadata: false }, { what: "Could not export the PDF", ...options }).then(
    (bytes) => (bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes)),
  );
}

export function exportHtml(content: string, title: string, options?: CallOptions): Promise<string> {
  return call<string>("export_to_html", { content, title, includeMetadata: false }, { what: "Could not export the HTML", ...options });
}
