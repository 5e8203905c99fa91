// The words of a failure, whatever shape the transport rejected with, and the kind the core
// named beside them (read through error-kinds.ts, which the first paint need not carry).

export class CommandError extends Error {
  // The wire name as the core sent it; errorKind() tells whether the page knows it.
  readonly wireKind: unknown;
  constructor(
    readonly command: string,
    readonly text: string,
    kind: unknown = "other",
  ) {
    super(text);
    this.name = "CommandError";
    this.wireKind = kind;
  }
}

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

// The kind the core named for a failure, as it came; undefined for anything else.
export function wireKindOf(e: unknown): unknown {
  return e instanceof CommandError ? e.wireKind : undefined;
}

// The transport's rejection of `command` as a CommandError, its words and kind kept: asked for
// the kind, the transport rejects with { message, kind }.
export function commandError(command: string, e: unknown): CommandError {
  if (e instanceof CommandError) return e;
  const kinded = e as { message?: unknown; kind?: unknown } | null;
  const words = kinded?.message;
  if (typeof words === "string" && kinded?.kind !== undefined) return new CommandError(command, words, kinded.kind);
  return new CommandError(command, errorText(e));
}
