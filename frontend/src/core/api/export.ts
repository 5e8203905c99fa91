// Exporting a document: the PDF and HTML commands, the save dialog for their file, and the
// save itself. The PDF's bytes go back to the core as the bridge's raw body, never as numbers.
import { invoke } from "../bridge";
import { call, type CallOptions } from "../command";
import { CommandError, errorText } from "../errors";

// The font families the export knows; absent means the format's default.
export type ExportFont = "lexend" | "atkinson" | "opendyslexic" | "liberation-sans";

// A picture the PDF shows, carried in the call: the text refers to it as "export-image:" + id.
export interface ExportImage {
  id: string;
  mime: "image/jpeg" | "image/png";
  data: string;
}

export interface ExportRequest {
  content: string;
  title: string;
  includeMetadata: boolean;
  fontFamily?: ExportFont;
}

export function exportToPdf(request: ExportRequest, images: ExportImage[], options?: CallOptions): Promise<Uint8Array> {
  const args: Record<string, unknown> = { ...request };
  if (images.length > 0) args.images = images;
  return call<Uint8Array>("export_to_pdf", args, { what: "Could not make the PDF", ...options });
}

export function exportToHtml(request: ExportRequest, options?: CallOptions): Promise<string> {
  return call<string>("export_to_html", { ...request }, { what: "Could not make the HTML page", ...options });
}

export function readBinaryFile(filePath: string, options?: CallOptions): Promise<Uint8Array> {
  return call<Uint8Array>("read_binary_file", { filePath }, { what: `Could not read ${filePath}`, ...options });
}

export type ExportKind = "export_pdf" | "export_html";

// The desktop's save dialog for an exported file; null when the user cancelled.
export function pickExportPath(kind: ExportKind, defaultName: string, defaultDir: string, options?: CallOptions): Promise<string | null> {
  const filters = kind === "export_pdf" ? [{ name: "PDF", extensions: ["pdf"] }] : [{ name: "HTML", extensions: ["html", "htm"] }];
  return call<string | null>("pick_save_path", { kind, defaultName, defaultDir, filters }, { what: "Could not open the dialog", ...options });
}

// Writes the bytes as the whole file; the path travels percent-encoded in a header.
export async function saveBinaryFile(filePath: string, bytes: Uint8Array): Promise<void> {
  try {
    await invoke("save_binary_file", bytes, { headers: { filePath: encodeURIComponent(filePath) } });
  } catch (e) {
    throw new CommandError("save_binary_file", errorText(e));
  }
}
