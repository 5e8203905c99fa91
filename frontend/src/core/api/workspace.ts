// Workspace roots, the files below them, and the settings recovery that concerns them.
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

// The answer of the folder dialog: the folder added, and what the user should know of it.
export interface PickedWorkspaceRoot {
  path: string;
  warning: string | null;
}

export interface AddedWorkspaceRoot {
  warning: string | null;
}

// A settings file that could not be read was put aside; the user may restore or dismiss it.
export interface ConfigRecoveryInfo {
  backup_path: string;
  error: string;
  salvageable_roots: number;
}

export interface ConfigRestoreResult {
  roots: WorkspaceRoot[];
  dropped_keys: string[];
  dropped_roots: string[];
  warning: string | null;
}

// One change the file watcher saw, as the fs:changes event carries it.
export interface FileChange {
  path: string;
  change_type: "created" | "modified" | "deleted" | "moved";
  from?: string;
  document_id?: string;
}

export function listWorkspaceRoots(options?: CallOptions): Promise<WorkspaceRoot[]> {
  return call<WorkspaceRoot[]>("list_workspace_roots", {}, { what: "Could not list the workspace folders", ...options });
}

// Opens the folder dialog; the chosen folder is added as a root (null when cancelled).
export function pickWorkspaceRoot(options?: CallOptions): Promise<PickedWorkspaceRoot | null> {
  return call<PickedWorkspaceRoot | null>("pick_workspace_root", {}, { what: "Could not add the folder", ...options });
}

// Adds a folder the user dropped on the window (any other path is refused by the core).
export function addWorkspaceRoot(path: string, options?: CallOptions): Promise<AddedWorkspaceRoot> {
  return call<AddedWorkspaceRoot>("add_workspace_root", { path }, { what: `Could not add ${path}`, ...options });
}

// Gives the new value of the root's indexing switch.
export function toggleRootIndexing(path: string, options?: CallOptions): Promise<boolean> {
  return call<boolean>("toggle_root_indexing", { path }, { what: "Could not switch the indexing of the folder", ...options });
}

export function removeWorkspaceRoot(path: string, options?: CallOptions): Promise<null> {
  return call<null>("remove_workspace_root", { path }, { what: "Could not remove the folder", ...options });
}

// Stores the roots in this order; every root must be named once.
export function reorderWorkspaceRoots(paths: string[], options?: CallOptions): Promise<null> {
  return call<null>("reorder_workspace_roots", { paths }, { what: "Could not reorder the folders", ...options });
}

// The files below a root, depth first; `note` says, when not null, that the listing stopped
// at the core's limit.
export interface FileListing {
  files: FileInfo[];
  note: string | null;
}

export function scanFilesForRoot(rootPath: string, options?: CallOptions): Promise<FileListing> {
  return call<FileListing>("scan_files_for_root", { rootPath }, { what: `Could not list ${rootPath}`, ...options });
}

// Every folder below the root, relative to it, parents first.
export function scanDirectoriesForRoot(rootPath: string, options?: CallOptions): Promise<string[]> {
  return call<string[]>("scan_directories_for_root", { rootPath }, { what: `Could not list ${rootPath}`, ...options });
}

export function getFileInfo(path: string, options?: CallOptions): Promise<FileInfo> {
  return call<FileInfo>("get_file_info", { path }, { what: `Could not read the details of ${path}`, ...options });
}

export function fileExists(filePath: string, options?: CallOptions): Promise<boolean> {
  return call<boolean>("file_exists", { filePath }, { what: `Could not look for ${filePath}`, ...options });
}

export function pathsAreDirectories(paths: string[], options?: CallOptions): Promise<boolean[]> {
  return call<boolean[]>("check_paths_are_directories", { paths }, { what: "Could not look at the dropped items", ...options });
}

// Writes a new file with `content`. The caller has made sure nothing is there yet.
export function writeNewFile(filePath: string, content: string, options?: CallOptions): Promise<null> {
  // Created without replacing: a file that appeared at the name meanwhile is kept.
  return call<null>("save_document_file", { filePath, content, createOnly: true }, { what: `Could not create ${filePath}`, ...options });
}

// Gives `relativePath` back once the folder exists below the root.
export function createFolder(rootPath: string, relativePath: string, options?: CallOptions): Promise<string> {
  return call<string>("create_folder", { rootPath, relativePath }, { what: `Could not create the folder ${relativePath}`, ...options });
}

// The index rows follow the file (rename_file keeps the folder, move_file may change it).
export function renameFile(from: string, to: string, options?: CallOptions): Promise<null> {
  return call<null>("rename_file", { from, to }, { what: `Could not rename ${from}`, ...options });
}

export function moveFile(from: string, to: string, options?: CallOptions): Promise<null> {
  return call<null>("move_file", { from, to }, { what: `Could not move ${from}`, ...options });
}

export function moveFolder(from: string, to: string, options?: CallOptions): Promise<null> {
  return call<null>("move_folder", { from, to }, { what: `Could not move ${from}`, ...options });
}

export function moveToTrash(path: string, options?: CallOptions): Promise<null> {
  return call<null>("move_to_trash", { path }, { what: `Could not move ${path} to the trash`, ...options });
}

export function revealInFileManager(path: string, options?: CallOptions): Promise<null> {
  return call<null>("reveal_in_finder", { path }, { what: `Could not show ${path} in the file manager`, ...options });
}

// Files the desktop or a second launch asked to open before the page listened.
export function drainPendingOpenFiles(options?: CallOptions): Promise<string[]> {
  return call<string[]>("drain_pending_open_files", {}, { what: "Could not take the files to open", ...options });
}

export function getConfigRecoveryState(options?: CallOptions): Promise<ConfigRecoveryInfo | null> {
  return call<ConfigRecoveryInfo | null>("get_config_recovery_state", {}, { what: "Could not read the settings recovery", ...options });
}

export function restoreConfigBackup(options?: CallOptions): Promise<ConfigRestoreResult> {
  return call<ConfigRestoreResult>("restore_config_backup", {}, { what: "Could not restore the settings", ...options });
}

export function dismissConfigRecovery(options?: CallOptions): Promise<null> {
  return call<null>("dismiss_config_recovery", {}, { what: "Could not dismiss the settings recovery", ...options });
}
