// The answer of a Playbook Check read into positions with their evidence, and what each
// piece of evidence becomes in the editor. Nothing of it is trusted for its shape: a value of
// the wrong kind makes the whole answer unreadable rather than half shown.

export type Verdict = "aligned" | "fallback" | "deviation";
export type Outcome = "evidence" | "missing" | "not_present" | "incomplete";

export interface Evidence {
  quote: string;
  reason: string;
  verdict: Verdict;
}

export interface CheckedPosition {
  id: string;
  title: string;
  priority: string;
  required: boolean;
  preferred: string;
  acceptable: string[];
  unacceptable: string | null;
  outcome: Outcome;
  coverage: "full" | "partial";
  evidence: Evidence[];
}

export interface CheckResult {
  complete: boolean;
  documentHash: string;
  dropped: number;
  playbook: { path: string; fileName: string; hash: string; name: string };
  positions: CheckedPosition[];
}

const VERDICTS: readonly string[] = ["aligned", "fallback", "deviation"];
const OUTCOMES: readonly string[] = ["evidence", "missing", "not_present", "incomplete"];

type Read<T> = { ok: true; value: T } | { ok: false; error: string };

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown): v is string => typeof v === "string";

function position(v: unknown): CheckedPosition | null {
  if (!isObject(v)) return null;
  const { id, title, priority, required, preferred, acceptable, unacceptable, outcome, coverage, evidence } = v;
  if (!text(id) || !text(title) || !text(priority) || typeof required !== "boolean" || !text(preferred)) return null;
  if (!Array.isArray(acceptable) || !acceptable.every(text)) return null;
  if (unacceptable !== null && !text(unacceptable)) return null;
  if (!text(outcome) || !OUTCOMES.includes(outcome) || (coverage !== "full" && coverage !== "partial")) return null;
  if (!Array.isArray(evidence)) return null;
  const items: Evidence[] = [];
  for (const e of evidence) {
    if (!isObject(e) || !text(e.quote) || !text(e.reason) || !text(e.verdict) || !VERDICTS.includes(e.verdict)) return null;
    items.push({ quote: e.quote, reason: e.reason, verdict: e.verdict as Verdict });
  }
  return {
    id,
    title,
    priority,
    required,
    preferred,
    acceptable: acceptable as string[],
    unacceptable: unacceptable as string | null,
    outcome: outcome as Outcome,
    coverage,
    evidence: items,
  };
}

export function readCheck(content: string): Read<CheckResult> {
  const bad = { ok: false as const, error: "The check's answer could not be read." };
  let v: unknown;
  try {
    v = JSON.parse(content);
  } catch {
    return bad;
  }
  if (!isObject(v) || typeof v.complete !== "boolean" || !text(v.document_hash) || typeof v.dropped !== "number") return bad;
  const book = v.playbook;
  if (!isObject(book) || !text(book.path) || !text(book.file_name) || !text(book.hash) || !text(book.name)) return bad;
  if (!Array.isArray(v.positions)) return bad;
  const positions: CheckedPosition[] = [];
  for (const p of v.positions) {
    const read = position(p);
    if (!read) return bad;
    positions.push(read);
  }
  return {
    ok: true,
    value: {
      complete: v.complete,
      documentHash: v.document_hash,
      dropped: v.dropped,
      playbook: { path: book.path, fileName: book.file_name, hash: book.hash, name: book.name },
      positions,
    },
  };
}

// The marker kind of a verdict: the editor's traffic-light colours.
export function markerKind(verdict: Verdict): "green" | "yellow" | "red" {
  return verdict === "aligned" ? "green" : verdict === "fallback" ? "yellow" : "red";
}

export const VERDICT_WORDS: Record<Verdict, string> = {
  aligned: "Meets the preferred position",
  fallback: "Meets an acceptable fallback",
  deviation: "Deviates from the playbook",
};

export const OUTCOME_WORDS: Record<Outcome, string> = {
  evidence: "Found in the document",
  missing: "Required, but not found in the document",
  not_present: "Not found in the document",
  incomplete: "Not every section could be checked for this position",
};

// The marker's title: the position, what was found and why.
export function markerTitle(p: CheckedPosition, e: Evidence): string {
  return [p.title, VERDICT_WORDS[e.verdict], e.reason].filter((w) => w !== "").join(" · ");
}
