// The tool results of a turn that the window acts on, read from their prefixes: the edit
// review, markers and annotations, the traffic light, the plan and its updates, and the
// questions for the user (the workspace-search consent among them, told apart by the core's
// token, never by what the question says).
import { stopOf, type StopKind } from "./stored-outcome";

export interface MarkerItem {
  label: string;
  color: string;
  comment: string;
  // Where it points: a quoted text, a character range, or byte ranges of pattern matches.
  textMatch?: string;
  charRange?: { from: number; to: number };
  byteRanges?: { from: number; to: number }[];
}

export interface PlanStep {
  id: string;
  description: string;
  status: "pending" | "in_progress" | "completed" | "skipped";
  result?: string;
}
export interface Plan {
  title?: string;
  steps: PlanStep[];
}

export interface ChoiceOption {
  value: string;
  label: string;
  description?: string;
}
export interface ChoicePrompt {
  id: string;
  question: string;
  type: string;
  options?: ChoiceOption[];
}
export interface Choice {
  context?: string;
  prompts: ChoicePrompt[];
}

export type Payload =
  | { kind: "edit_review"; editCount: number; summary: string }
  | { kind: "markers"; items: MarkerItem[] }
  | { kind: "traffic_light"; status: string; reason: string }
  | { kind: "plan"; plan: Plan }
  | { kind: "plan_update"; updates: { action: string; step_id?: string; status?: string; result?: string; description?: string; after_step_id?: string }[] }
  | { kind: "choice"; choice: Choice };

// The stops, told apart by their kind.
const STOPS: Record<StopKind, (data: never) => Payload | null> = {
  edit_review: (d: { editCount?: number; summary?: string }) => ({ kind: "edit_review", editCount: d.editCount ?? 0, summary: d.summary ?? "" }),
  choice: (d: Choice) => (Array.isArray(d.prompts) ? { kind: "choice", choice: d } : null),
};

// The results that do not stop the turn, read from their payload prefixes.
const PREFIXES: [string, (data: never) => Payload | null][] = [
  [
    "MARKERS_RESULT:",
    (d: { markers?: { text_match: string; color: string; comment: string; matched: boolean }[] }) => ({
      kind: "markers",
      items: (d.markers ?? []).filter((m) => m.matched).map((m) => ({ label: m.text_match, color: m.color, comment: m.comment, textMatch: m.text_match })),
    }),
  ],
  [
    "ANNOTATIONS_RESULT:",
    (d: { annotations?: { color: string; comment: string | null; target: { type: string; from?: number; to?: number; pattern?: string; matches?: { from: number; to: number }[] } }[] }) => ({
      kind: "markers",
      items: (d.annotations ?? []).map((a) => ({
        label: a.target.type === "pattern" ? (a.target.pattern ?? "") : `characters ${a.target.from}–${a.target.to}`,
        color: a.color,
        comment: a.comment ?? "",
        ...(a.target.type === "range" ? { charRange: { from: a.target.from ?? 0, to: a.target.to ?? 0 } } : { byteRanges: a.target.matches ?? [] }),
      })),
    }),
  ],
  ["TRAFFIC_LIGHT_RESULT:", (d: { status?: string; reason?: string }) => ({ kind: "traffic_light", status: d.status ?? "", reason: d.reason ?? "" })],
  ["PLAN_RESULT:", (d: Plan) => (Array.isArray(d.steps) ? { kind: "plan", plan: { ...(d.title ? { title: d.title } : {}), steps: d.steps } } : null)],
  ["PLAN_UPDATE:", (d: { updates?: [] }) => ({ kind: "plan_update", updates: d.updates ?? [] })],
];

// The payload of one tool result; null for a result the window only lists.
export function payloadOf(output: string): Payload | null {
  const stop = stopOf(output);
  if (stop) return readJson(stop.payload, STOPS[stop.kind]);
  for (const [prefix, read] of PREFIXES) {
    if (output.startsWith(prefix)) return readJson(output.slice(prefix.length), read);
  }
  return null;
}

function readJson(payload: string, read: (data: never) => Payload | null): Payload | null {
  // Compact JSON holds no line break; a summary for the model may follow on later lines.
  const json = payload.split("\n", 1)[0]!;
  try {
    return read(JSON.parse(json) as never);
  } catch {
    return null;
  }
}

// A plan with its updates made: steps changed, added after a step (or at the end), removed.
export function updatePlan(plan: Plan, updates: Extract<Payload, { kind: "plan_update" }>["updates"]): Plan {
  let steps = plan.steps.map((s) => ({ ...s }));
  for (const u of updates) {
    if (u.action === "update_step") {
      const step = steps.find((s) => s.id === u.step_id);
      if (!step) continue;
      if (u.status) step.status = u.status as PlanStep["status"];
      if (u.result !== undefined) step.result = u.result;
    } else if (u.action === "add_step" && u.description) {
      const id = `step_${steps.length + 1}`;
      const at = u.after_step_id ? steps.findIndex((s) => s.id === u.after_step_id) : -1;
      const step: PlanStep = { id, description: u.description, status: "pending" };
      if (at >= 0) steps.splice(at + 1, 0, step);
      else steps.push(step);
    } else if (u.action === "remove_step") {
      steps = steps.filter((s) => s.id !== u.step_id);
    }
  }
  return { ...plan, steps };
}

const CONSENT_ID = "semantic_search_all";

// The token of the core's own search consent when this tool result is that question: the
// model's prompt_user may ask anything under any id, but only the core's search stop comes
// with a token beside the reply.
export function consentTokenOf(call: { tool_name: string; output: string }, replyToken: string | undefined): string | null {
  if (!replyToken || call.tool_name !== "semantic_search") return null;
  const payload = payloadOf(call.output);
  return payload?.kind === "choice" && payload.choice.prompts.some((p) => p.id === CONSENT_ID) ? replyToken : null;
}

// The token an answer sends: only the allow of the core's consent grants the search.
export function consentAllowed(prompt: ChoicePrompt, option: ChoiceOption, consentToken: string | null): string | null {
  return consentToken !== null && prompt.id === CONSENT_ID && option.value === "allow" ? consentToken : null;
}

// The message that answers a choice: "User answered:" first, then one line per answer; the
// allow of the core's consent adds the line that tells the model the user allowed the search.
export function answerMessage(prompt: ChoicePrompt, option: ChoiceOption, consentToken: string | null = null): string {
  const lines = ["User answered:", `${prompt.question} ${option.label}`];
  if (consentAllowed(prompt, option, consentToken) !== null) lines.push("WORKSPACE_SEARCH_CONSENT: allow");
  return lines.join("\n");
}
