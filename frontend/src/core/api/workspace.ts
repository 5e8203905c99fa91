// Workspace roots and the files below them.
import { call, type CallOptions } from "../command";

// One listing record of a file, as the root scans and get_file_info give it.
export interface FileInfo {
  path: string;
  name: string;
  size: number;
  // RFC 3339 with up to nanoseconds and a numeric offset.
  modifiedAt: string;
  isIndexed: boolean;
}

// A folder of the workspace and whether its documents are indexed.
export interface WorkspaceRoot {
  path: string;
  indexing: boolean;
}

export function listWorkspaceRoots(options?: CallOptions): Promise<WorkspaceRoot[]> {
  return call<WorkspaceRoot[]>("list_workspace_roots", {}, { what: "Could not list the workspace folders", ...options });
}

// Opens the folder dialog; the chosen folder is added as a root (null when cancelled).
export function pickWorkspaceRoot(options?: CallOptions): Promise<unknown> {
  return call("pick_workspace_root", {}, { what: "Could not add the folder", ...options });
}

export function toggleRootIndexing(path: string, options?: CallOptions): Promise<unknown> {
  return call("toggle_root_indexing", { path }, { what: "Could not switch the indexing of the folder", ...options });
}

export function removeWorkspaceRoot(path: string, options?: CallOptions): Promise<unknown> {
  return call("remove_workspace_root", { path }, { what: "Could not remove the folder", ...options });
}

// Every file below the root, depth first.
export function scanFilesForRoot(rootPath: string, options?: CallOptions): Promise<FileInfo[]> {
  return call<FileInfo[]>("scan_files_for_root", { rootPath }, { what: `Could not list ${rootPath}`, ...options });
}

// Every folder below the root, relative to it, parents first.
export function scanDirectoriesForRoot(rootPath: string, options?: CallOptions): Promise<string[]> {
  return call<string[]>("scan_directories_for_root", { rootPath }, { what: `Could not list ${rootPath}`, ...options });
}

export function getFileInfo(path: string, options?: CallOptions): Promise<FileInfo> {
  return call<FileInfo>("get_file_info", { path }, { what: `Could not read the details of ${path}`, ...options });
}
