// A run's answer read by its output type. The structured types come back as JSON (the local
// engine is held to their schema; a batch merges them); anything else is said in words.
import type { Target } from "./targets";

export interface Assessment {
  status: string;
  target: Target;
  reason: string;
  category: string;
  severity: number | null;
}

export interface TrafficLight {
  overall_status: "green" | "yellow" | "red";
  summary: string;
  assessments: Assessment[];
  missing_clauses: { clause: string; reason: string }[];
}

export interface Annotation {
  target: Target;
  note: string;
}

export type Read<T> = { ok: true; value: T } | { ok: false; error: string };

// One JSON value, also when the model wrapped it in a code fence.
export function parseJsonAnswer(text: string): Read<unknown> {
  let body = text.trim();
  const fence = /^```[\w-]*\n([\s\S]*?)\n?```$/.exec(body);
  if (fence) body = fence[1]!.trim();
  try {
    return { ok: true, value: JSON.parse(body) as unknown };
  } catch (e) {
    return { ok: false, error: `The answer is not JSON (${e instanceof Error ? e.message : String(e)}).` };
  }
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown) => (typeof v === "string" ? v : "");

function targetOf(v: unknown): Target | null {
  if (!isObject(v) || typeof v.text !== "string") return null;
  return { type: v.type === "heading" ? "heading" : "pattern", text: v.text };
}

export function readTrafficLight(text: string): Read<TrafficLight> {
  const parsed = parseJsonAnswer(text);
  if (!parsed.ok) return parsed;
  const v = parsed.value;
  if (!isObject(v) || !["green", "yellow", "red"].includes(str(v.overall_status))) {
    return { ok: false, error: "The answer has no overall status of green, yellow or red." };
  }
  const assessments: Assessment[] = [];
  for (const a of Array.isArray(v.assessments) ? v.assessments : []) {
    const target = isObject(a) ? targetOf(a.target) : null;
    if (!isObject(a) || !target) continue;
    assessments.push({
      status: str(a.status) || "yellow",
      target,
      reason: str(a.reason),
      category: str(a.category),
      severity: typeof a.severity === "number" ? a.severity : null,
    });
  }
  const missing = (Array.isArray(v.missing_clauses) ? v.missing_clauses : [])
    .filter(isObject)
    .map((m) => ({ clause: str(m.clause), reason: str(m.reason) }));
  return {
    ok: true,
    value: { overall_status: v.overall_status as TrafficLight["overall_status"], summary: str(v.summary), assessments, missing_clauses: missing },
  };
}

export function readAnnotations(text: string): Read<Annotation[]> {
  const parsed = parseJsonAnswer(text);
  if (!parsed.ok) return parsed;
  const v = parsed.value;
  if (!isObject(v) || !Array.isArray(v.annotations)) return { ok: false, error: "The answer has no list of annotations." };
  const out: Annotation[] = [];
  for (const a of v.annotations) {
    const target = isObject(a) ? targetOf(a.target) : null;
    if (isObject(a) && target) out.push({ target, note: str(a.note) });
  }
  return { ok: true, value: out };
}

export function readList(text: string): Read<string[]> {
  const parsed = parseJsonAnswer(text);
  if (!parsed.ok) return parsed;
  const v = parsed.value;
  const items = Array.isArray(v) ? v : isObject(v) && Array.isArray(v.items) ? v.items : null;
  if (!items) return { ok: false, error: "The answer is not a list." };
  return { ok: true, value: items.map((i) => (typeof i === "string" ? i : JSON.stringify(i))) };
}
