// Every command the workbench runs goes through `call`: a failure is shown to the user in
// words and then handed on as a CommandError, so no error answer ends in the console alone.
import { invoke } from "./bridge";
import { CommandError, commandError, errorText } from "./errors";
import { showError } from "./messages";

export interface CallOptions {
  // Said before the command's own words, e.g. "Could not save notes.md".
  what?: string;
  // The caller shows the error itself (inline); nothing is toasted.
  inline?: boolean;
}

export async function call<T>(
  cmd: string,
  args: Record<string, unknown> = {},
  options: CallOptions = {},
): Promise<T> {
  try {
    return await invoke<T>(cmd, args);
  } catch (e) {
    const text = errorText(e);
    if (!options.inline) showError(options.what ? `${options.what}: ${text}` : text);
    throw commandError(cmd, e);
  }
}

// For fire-and-forget calls whose failure has been shown already.
export function ignoreShown(e: unknown): void {
  if (!(e instanceof CommandError)) showError(errorText(e));
}
