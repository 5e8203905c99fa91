// Path texts of the workspace as the core gives them: absolute, "/"-separated, no trailing
// "/" (except the file-system root itself).

function trimmed(path: string): string {
  return path.length > 1 ? path.replace(/\/+$/, "") : path;
}

export function baseName(path: string): string {
  const t = trimmed(path);
  const name = t.slice(t.lastIndexOf("/") + 1);
  return name || t;
}

export function parentOf(path: string): string {
  const t = trimmed(path);
  const i = t.lastIndexOf("/");
  return i <= 0 ? "/" : t.slice(0, i);
}

export function join(folder: string, name: string): string {
  return folder.endsWith("/") ? folder + name : `${folder}/${name}`;
}

// True when `path` lies strictly below `folder`.
export function isInside(path: string, folder: string): boolean {
  const base = folder.endsWith("/") ? folder : folder + "/";
  return path.startsWith(base);
}

// The path below `root`, "" for the root itself.
export function relativeTo(root: string, path: string): string {
  if (trimmed(path) === trimmed(root)) return "";
  return isInside(path, root) ? path.slice((root.endsWith("/") ? root : root + "/").length) : path;
}

// Why `name` cannot name a file or folder, or null when it can.
export function nameProblem(name: string): string | null {
  if (name.trim().length === 0) return "Type a name.";
  if (name.includes("/")) return "A name cannot contain “/”.";
  if (name === "." || name === "..") return "A name cannot be “.” or “..”.";
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(name)) return "A name cannot contain control characters.";
  if (new TextEncoder().encode(name).length > 255) return "The name is too long.";
  return null;
}

const DOCUMENT = /\.(md|markdown|txt)$/i;

export function isDocumentName(name: string): boolean {
  return DOCUMENT.test(name);
}

// A new document's file name: what the user typed, with ".md" when it names no document.
export function documentFileName(typed: string): string {
  const name = typed.trim();
  return isDocumentName(name) ? name : `${name}.md`;
}
