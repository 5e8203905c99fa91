// The kinds of a failure as the page tells them apart. Kept out of errors.ts, which the
// bridge carries into the first paint; only the recognisers read the list.
import { wireKindOf } from "./errors";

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

function kindOf(name: unknown): ErrorKind {
  return (ERROR_KINDS as readonly unknown[]).includes(name) ? (name as ErrorKind) : "other";
}

// The kind of a failure; "other" for anything that is no command's failure.
export function errorKind(e: unknown): ErrorKind {
  return kindOf(wireKindOf(e));
}
