// The one reader of the text form in which the core writes a tool result that stops the turn
// (an edit review, a question for the user): the form of live replies and of the turns stored
// by every earlier version alike. Everything else in the window asks for the kind.

export type StopKind = "edit_review" | "choice";

const STOP_FORMS: [string, StopKind][] = [
  ["AGENT_STOP:EDIT_REVIEW:", "edit_review"],
  ["AGENT_STOP:CHOICE_RESULT:", "choice"],
];

// The stop a result text holds, with its payload text; null for any other result.
export function stopOf(output: string): { kind: StopKind; payload: string } | null {
  for (const [prefix, kind] of STOP_FORMS) {
    if (output.startsWith(prefix)) return { kind, payload: output.slice(prefix.length) };
  }
  return null;
}
