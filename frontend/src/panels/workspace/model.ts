// The tree the sidebar shows: roots, their folders and files, from the two root scans.
import type { FileInfo, WorkspaceRoot } from "../../core/api/workspace";
import { baseName, join, relativeTo } from "./paths";

export type NodeKind = "root" | "folder" | "file";

export interface TreeNode {
  kind: NodeKind;
  path: string;
  name: string;
  // The root the node lies in (its own path for a root).
  root: string;
  children: TreeNode[];
  file?: FileInfo;
  // Roots only: whether the root's documents are indexed.
  indexing?: boolean;
  // Roots only: why the root could not be listed.
  error?: string;
}

const byName = (a: TreeNode, b: TreeNode) =>
  a.kind === b.kind ? a.name.localeCompare(b.name) : a.kind === "folder" ? -1 : 1;

function sortDeep(node: TreeNode): void {
  node.children.sort(byName);
  for (const child of node.children) sortDeep(child);
}

// `folders` are relative to the root (as scan_directories_for_root gives them); `files`
// carry absolute paths. Files outside the root are left out: they cannot be placed.
export function buildRoot(root: WorkspaceRoot, files: FileInfo[], folders: string[]): TreeNode {
  const top: TreeNode = { kind: "root", path: root.path, name: baseName(root.path), root: root.path, children: [], indexing: root.indexing };
  const byPath = new Map<string, TreeNode>([["", top]]);
  const folderAt = (relative: string): TreeNode => {
    const known = byPath.get(relative);
    if (known) return known;
    const cut = relative.lastIndexOf("/");
    const parent = folderAt(cut < 0 ? "" : relative.slice(0, cut));
    const node: TreeNode = { kind: "folder", path: join(root.path, relative), name: relative.slice(cut + 1), root: root.path, children: [] };
    parent.children.push(node);
    byPath.set(relative, node);
    return node;
  };
  for (const folder of folders) {
    const clean = folder.split("/").filter((p) => p.length > 0 && p !== ".").join("/");
    if (clean && !clean.split("/").includes("..")) folderAt(clean);
  }
  for (const file of files) {
    const relative = relativeTo(root.path, file.path);
    if (relative === file.path || relative === "") continue;
    const cut = relative.lastIndexOf("/");
    const parent = folderAt(cut < 0 ? "" : relative.slice(0, cut));
    parent.children.push({ kind: "file", path: file.path, name: file.name || baseName(file.path), root: root.path, children: [], file });
  }
  sortDeep(top);
  return top;
}

export function failedRoot(root: WorkspaceRoot, error: string): TreeNode {
  return { kind: "root", path: root.path, name: baseName(root.path), root: root.path, children: [], indexing: root.indexing, error };
}

// Every folder of the tree, the roots included, parents before children.
export function foldersOf(roots: TreeNode[]): TreeNode[] {
  const out: TreeNode[] = [];
  const walk = (node: TreeNode) => {
    if (node.kind === "file") return;
    out.push(node);
    node.children.forEach(walk);
  };
  roots.forEach(walk);
  return out;
}
