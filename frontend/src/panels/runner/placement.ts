// Where a result goes when it comes back. The run's text was marked when it started and the
// marker moved with every edit made meanwhile: the result replaces that text where it is now,
// so no edit is overwritten; when the text itself changed (or went), it is only offered for
// insertion, after the text or at the cursor.
export interface Span {
  from: number;
  to: number;
}

export type Placement =
  | { mode: "replace"; from: number; to: number }
  | { mode: "insert"; at: number; why: string };

export const CHANGED = "The text the tavvel ran on changed during the run, so the result can only be inserted.";
export const GONE = "The text the tavvel ran on was deleted during the run, so the result can only be inserted at the cursor.";

// `ran` is the text the run was given; `now` the marked range in the document `text` today
// (null when its marker went); `cursor` where an insertion goes without one.
export function placeResult(ran: string, now: Span | null, text: string, cursor: number): Placement {
  if (!now) return { mode: "insert", at: cursor, why: GONE };
  if (text.slice(now.from, now.to) === ran) return { mode: "replace", from: now.from, to: now.to };
  return { mode: "insert", at: now.to, why: CHANGED };
}

// The result inserted at `at`: on a line of its own when it lands after text on a line.
export function insertion(text: string, at: number, result: string): string {
  const before = at > 0 ? text[at - 1] : "\n";
  const lead = before === "\n" ? "" : "\n\n";
  const after = at < text.length && text[at] !== "\n" && !result.endsWith("\n") ? "\n" : "";
  return lead + result + after;
}
