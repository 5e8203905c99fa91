// The program's updater, through the shell's updater operations: whether a newer release is
// offered, its download (verified before it is kept), and its install, after which the
// program restarts. A build without an update key answers each with the words that say so.
import { call, type CallOptions } from "../command";

export interface UpdateOffer {
  version: string;
  currentVersion: string;
  notes: string | null;
  pubDate: string | null;
}

// Null when there is no newer release.
export function checkForUpdate(options?: CallOptions): Promise<UpdateOffer | null> {
  return call<UpdateOffer | null>("plugin:updater|check", {}, options);
}

export function downloadUpdate(options?: CallOptions): Promise<{ version: string; size: number }> {
  return call<{ version: string; size: number }>("plugin:updater|download", {}, options);
}

// Stops a download under way; the download then fails and keeps nothing.
export function cancelUpdateDownload(options?: CallOptions): Promise<{ cancelled: boolean }> {
  return call<{ cancelled: boolean }>("plugin:updater|cancel", {}, options);
}

// Installs the downloaded release; the program then restarts.
export function installUpdate(options?: CallOptions): Promise<{ version: string }> {
  return call<{ version: string }>("plugin:updater|install", {}, options);
}

// The progress of a download and an install.
export const UPDATER_PROGRESS = "updater:progress";

export type UpdateProgress =
  | { phase: "started"; version: string; contentLength: number | null }
  | { phase: "progress"; chunkLength: number; downloaded: number }
  | { phase: "finished"; version: string }
  | { phase: "cancelled"; version: string }
  | { phase: "installing"; version: string }
  | { phase: "installed"; version: string };
