// The program itself: ending it, and the address opener of the desktop.
import { call, type CallOptions } from "../command";

// Ends the program the way its own Quit does (the session mark is cleared).
export function exitProgram(options?: CallOptions): Promise<null> {
  return call<null>("plugin:process|exit", { code: 0 }, { what: "Could not quit", ...options });
}

// The diagnostics a problem report carries: versions, platform, folders.
export function supportDiagnostics(options?: CallOptions): Promise<unknown> {
  return call<unknown>("support_diagnostics", {}, { what: "Could not gather the diagnostics", ...options });
}

// Opens an address in the desktop's browser; the shell takes only https addresses.
export function openAddress(address: string, options?: CallOptions): Promise<null> {
  return call<null>("plugin:shell|open", { path: address }, { what: "Could not open the link", ...options });
}
