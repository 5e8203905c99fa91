// The words of a failure, whatever shape the transport rejected with, and its kind: the
// core's name for the failure, which is what the page tells failures apart by.

// The core's kinds by their wire names (ErrorKind in src/util/result.hpp). A name the page
// does not know reads as "other", so a kind added in the core never breaks a recogniser.
export const ERROR_KINDS = [
  "other",
  "cancelled",
  "changed_on_disk",
  "timed_out",
  "not_found",
  "not_regular_file",
  "refused",
  "foreign_key",
  "model_unavailable",
  "unreadable_redirect",
  "duplicate_key",
  "too_large",
  "permission_denied",
  "no_space",
  "already_exists",
  "read_only",
  "not_a_directory",
  "is_a_directory",
  "link_refused",
  "busy",
  "out_of_resources",
  "io",
  "unreachable",
] as const;

export type ErrorKind = (typeof ERROR_KINDS)[number];

export function kindOf(name: unknown): ErrorKind {
  return (ERROR_KINDS as readonly unknown[]).includes(name) ? (name as ErrorKind) : "other";
}

export class CommandError extends Error {
  readonly kind: ErrorKind;
  constructor(
    readonly command: string,
    readonly text: string,
    kind: unknown = "other",
  ) {
    super(text);
    this.name = "CommandError";
    this.kind = kindOf(kind);
  }
}

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (isKindedFailure(e)) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

// The kind of a failure; "other" for anything that is no command's failure.
export function errorKind(e: unknown): ErrorKind {
  if (e instanceof CommandError) return e.kind;
  return isKindedFailure(e) ? kindOf(e.kind) : "other";
}

// What the transport rejects with when asked for the kind: { message, kind }.
function isKindedFailure(e: unknown): e is { message: string; kind: unknown } {
  if (typeof e !== "object" || e === null || !("kind" in e)) return false;
  const words: unknown = (e as { message?: unknown }).message;
  return typeof words === "string";
}

// The transport's rejection of `command` as a CommandError, its words and kind kept.
export function commandError(command: string, e: unknown): CommandError {
  if (e instanceof CommandError) return e;
  return new CommandError(command, errorText(e), errorKind(e));
}
