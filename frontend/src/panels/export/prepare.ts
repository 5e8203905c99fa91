// What an export takes from a document: the body without its front matter, a title, and the
// pictures that lie below the document's folder, each carried in the call under an id the
// text then refers to. Nothing here reads a file; the dialog does.
import { frontMatterLineCount } from "../editor/frontmatter";
import type { ExportImage } from "../../core/api/export";

export interface Parts {
  frontMatter: string;
  body: string;
}

export function splitDocument(text: string): Parts {
  const lines = frontMatterLineCount(text);
  if (lines === 0) return { frontMatter: "", body: text };
  let at = 0;
  for (let i = 0; i < lines; i++) at = text.indexOf("\n", at) + 1 || text.length;
  return { frontMatter: text.slice(0, at), body: text.slice(at).replace(/^(\r?\n)+/, "") };
}

function unquote(value: string): string {
  const v = value.trim();
  if (v.length >= 2 && ((v.startsWith('"') && v.endsWith('"')) || (v.startsWith("'") && v.endsWith("'")))) return v.slice(1, -1);
  return v;
}

// The front matter's title, else the first level-one heading, else the file's name.
export function documentTitle(text: string, path: string): string {
  const { frontMatter, body } = splitDocument(text);
  const titled = /^title:[ \t]*(\S.*?)[ \t]*\r?$/m.exec(frontMatter);
  if (titled) {
    const title = unquote(titled[1]!);
    if (title) return title;
  }
  const heading = /^# +(\S.*?)[ \t#]*\r?$/m.exec(body);
  if (heading) return heading[1]!;
  return stem(path);
}

export function stem(path: string): string {
  const name = path.split("/").pop() ?? path;
  const playbook = /\.playbook\.md$/i.exec(name);
  if (playbook) return name.slice(0, playbook.index);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

// One image of the text, by its place (UTF-16 offsets) and its destination as written.
interface ImageRef {
  from: number;
  to: number;
  alt: string;
  destination: string;
}

const IMAGE = /!\[((?:\\.|[^\]\\\n])*)\]\([ \t]*(<[^>\n]*>|[^\s()]+)(?:[ \t]+(?:"[^"\n]*"|'[^'\n]*'|\([^)\n]*\)))?[ \t]*\)/g;
const FENCE = /^ {0,3}(`{3,}|~{3,})/;

// Images outside fenced code, in text order.
function imageRefs(body: string): ImageRef[] {
  const refs: ImageRef[] = [];
  let fence: string | null = null;
  let offset = 0;
  for (const line of body.split("\n")) {
    const open = FENCE.exec(line);
    if (fence !== null) {
      if (open && open[1]![0] === fence[0] && open[1]!.length >= fence.length && line.trim() === open[1]) fence = null;
    } else if (open) {
      fence = open[1]!;
    } else {
      for (const m of line.matchAll(IMAGE)) {
        refs.push({ from: offset + m.index, to: offset + m.index + m[0].length, alt: m[1]!, destination: m[2]! });
      }
    }
    offset += line.length + 1;
  }
  return refs;
}

// The picture's path below the document's folder, or why it is left out.
export function localPicture(destination: string): { relative: string } | { reason: string } {
  let d = destination.startsWith("<") && destination.endsWith(">") ? destination.slice(1, -1) : destination;
  if (/^[a-z][a-z0-9+.-]*:/i.test(d)) return { reason: "not a file in the document's folder" };
  if (d.startsWith("/") || d.includes("\\")) return { reason: "not below the document's folder" };
  try {
    d = decodeURIComponent(d);
  } catch {
    return { reason: "not a file name" };
  }
  const parts = d.split("/").filter((p) => p !== "" && p !== ".");
  if (parts.length === 0 || parts.includes("..") || d.includes("\0")) return { reason: "not below the document's folder" };
  if (!/\.(png|jpe?g)$/i.test(d)) return { reason: "only PNG and JPEG pictures go into a PDF" };
  return { relative: parts.join("/") };
}

export interface Picture {
  id: string;
  relative: string;
}

export interface PicturePlan {
  pictures: Picture[];
  // Destinations as written, each with why it stays out.
  left: { destination: string; reason: string }[];
}

// The pictures to carry, one id per file however often the text shows it.
export function planPictures(body: string): PicturePlan {
  const pictures = new Map<string, Picture>();
  const left: PicturePlan["left"] = [];
  for (const ref of imageRefs(body)) {
    const local = localPicture(ref.destination);
    if ("reason" in local) {
      left.push({ destination: ref.destination, reason: local.reason });
    } else if (!pictures.has(local.relative)) {
      pictures.set(local.relative, { id: pictureId(pictures.size + 1), relative: local.relative });
    }
  }
  return { pictures: [...pictures.values()], left };
}

// 16 lower-case letters and digits, as the export wants them.
function pictureId(n: number): string {
  return `picture${String(n).padStart(9, "0")}`;
}

// The body with each carried picture's image pointing at its id; the others stay as written
// (the export puts their descriptions in their place).
export function withPictureIds(body: string, carried: readonly Picture[]): string {
  const ids = new Map(carried.map((p) => [p.relative, p.id]));
  let out = "";
  let at = 0;
  for (const ref of imageRefs(body)) {
    const local = localPicture(ref.destination);
    const id = "relative" in local ? ids.get(local.relative) : undefined;
    if (id === undefined) continue;
    out += body.slice(at, ref.from) + `![${ref.alt}](export-image:${id})`;
    at = ref.to;
  }
  return out + body.slice(at);
}

// The file's type by its first bytes; null for anything but PNG and JPEG.
export function pictureType(bytes: Uint8Array): ExportImage["mime"] | null {
  const png = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (bytes.length >= 8 && png.every((b, i) => bytes[i] === b)) return "image/png";
  if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return "image/jpeg";
  return null;
}

export function base64(bytes: Uint8Array): string {
  let text = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) text += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(text);
}
