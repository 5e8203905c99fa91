// Importing a document written elsewhere: the conversion, the pictures placed beside the saved
// Markdown file, the original shown as HTML, and which Markdown file came from which source.
import { call, type CallOptions } from "../command";

// The unsaved document an import gives.
export interface ConversionResult {
  title: string;
  content: string;
  frontmatter: string;
  source_format: string;
  source_path: string;
  warnings: string[];
  document_id: string;
  suggested_target_path: string;
  import_id: string | null;
  // The pictures it brings, each under "assets/" beside the saved file; `data` is the picture
  // as a data address, null past the preview's budget.
  pictures: { name: string; data: string | null }[];
}

// The extensions an import takes, lower case.
export const IMPORT_EXTENSIONS: readonly string[] = ["docx", "odt", "rtf", "html", "htm", "pdf"];
// Those whose original can be shown beside the Markdown.
export const PREVIEW_FORMATS: readonly string[] = ["rtf", "odt"];

export function isImportable(name: string): boolean {
  const dot = name.lastIndexOf(".");
  return dot > 0 && IMPORT_EXTENSIONS.includes(name.slice(dot + 1).toLowerCase());
}

// The desktop's dialog for a file to import; null when the user cancelled.
export function pickImportSource(defaultDir: string | null, options?: CallOptions): Promise<string | null> {
  const args: Record<string, unknown> = {
    kind: "import",
    filters: [{ name: "Documents to import", extensions: [...IMPORT_EXTENSIONS] }],
  };
  if (defaultDir) args.defaultDir = defaultDir;
  return call<string | null>("pick_open_path", args, { what: "Could not open the dialog", ...options });
}

// The Markdown file an earlier import of `sourcePath` made beside it, or null.
export function findConvertedMarkdown(sourcePath: string, options?: CallOptions): Promise<string | null> {
  return call<string | null>("find_converted_markdown", { sourcePath }, options);
}

// The suggested name is free in `targetFolder`, which the core takes only inside a workspace
// folder; without one it is free beside the source.
export function convertForImport(path: string, targetFolder: string | null, options?: CallOptions): Promise<ConversionResult> {
  const args: Record<string, unknown> = { path };
  if (targetFolder !== null) args.targetFolder = targetFolder;
  return call<ConversionResult>("convert_for_import", args, options);
}

// Fills what the saved import's front matter lacks from the cloud model's reading of it.
export function classifyImportedDocument(path: string, authToken: string, options?: CallOptions): Promise<null> {
  return call<null>("classify_imported_document", { path, authToken }, options);
}

// The original as a whole HTML page; it goes into the page only through the sanitiser.
export function convertToHtmlPreview(path: string, options?: CallOptions): Promise<string> {
  return call<string>("convert_to_html_preview", { path }, options);
}

// Copies the staged pictures into "assets" beside the saved file; the number written.
export function commitImportAssets(importId: string, mdPath: string, options?: CallOptions): Promise<number> {
  return call<number>("commit_import_assets", { importId, mdPath }, options);
}

// Every (source file name, Markdown path) pair of one folder.
export async function listSourcePairs(folder: string, options?: CallOptions): Promise<[string, string][]> {
  const pairs = await call<unknown>("list_source_pairs", { folder }, options);
  if (!Array.isArray(pairs)) return [];
  return pairs.filter(
    (p): p is [string, string] => Array.isArray(p) && p.length === 2 && typeof p[0] === "string" && typeof p[1] === "string",
  );
}
