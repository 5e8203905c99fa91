// What the user reads before approving a playbook version: its positions, the warnings and
// the errors that block approval, what changed since the approved version, and the hash of
// exactly this version. Every text of the file goes in as text.
import type { FieldValue, PlaybookDiff, PlaybookInspection, PlaybookPosition } from "../../core/api/playbooks";
import { element } from "../../core/dom";

const valueWords = (v: FieldValue): string =>
  v === null ? "(none)" : typeof v === "boolean" ? (v ? "yes" : "no") : Array.isArray(v) ? (v.length ? v.join("; ") : "(none)") : v === "" ? "(empty)" : v;

function positionItem(p: PlaybookPosition): HTMLElement {
  const rows: [string, string | null][] = [
    ["Required", p.required ? "yes" : "no"],
    ["Priority", p.priority],
    ["Preferred", p.preferred],
    ["Acceptable", p.acceptable.length > 0 ? p.acceptable.join("; ") : null],
    ["Unacceptable", p.unacceptable],
    ["Model wording", p.model_wording],
    ["Note", p.note],
  ];
  return element("li", { className: "pbc-book-position", dataset: { id: p.id } }, [
    element("h5", { textContent: p.title }),
    element(
      "dl",
      {},
      rows.filter(([, v]) => v !== null).flatMap(([k, v]) => [element("dt", { textContent: k }), element("dd", { textContent: v ?? "" })]),
    ),
  ]);
}

function issueWords(issue: { kind: string; field: string | null; line: number | null; position_id: string | null }): string {
  const where = [issue.line !== null ? `line ${issue.line}` : null, issue.position_id ? `position ${issue.position_id}` : null, issue.field ? `field ${issue.field}` : null]
    .filter((w) => w !== null)
    .join(", ");
  const kind = issue.kind.replace(/_/g, " ");
  return where ? `${kind} (${where})` : kind;
}

// The changes since the approved version, one line each.
export function diffLines(diff: PlaybookDiff): string[] {
  const lines: string[] = [];
  if (diff.name) lines.push(`Name: ${valueWords(diff.name.old)} → ${valueWords(diff.name.new)}`);
  if (diff.description) lines.push(`Description: ${valueWords(diff.description.old)} → ${valueWords(diff.description.new)}`);
  for (const h of diff.header) lines.push(`${h.field.replace(/_/g, " ")}: ${valueWords(h.old)} → ${valueWords(h.new)}`);
  for (const a of diff.added) lines.push(`Added position ${a.index}: ${a.title}`);
  for (const r of diff.removed) lines.push(`Removed position ${r.index}: ${r.title}`);
  for (const m of diff.moved) lines.push(`Moved: ${m.title}, from place ${m.from} to ${m.to}`);
  for (const c of diff.changed) {
    for (const f of c.fields) lines.push(`${c.title}, ${f.field.replace(/_/g, " ")}: ${valueWords(f.old)} → ${valueWords(f.new)}`);
  }
  return lines;
}

export interface ApprovalView {
  box: HTMLElement;
  approve: HTMLButtonElement;
  cancel: HTMLButtonElement;
  error: HTMLElement;
}

export function approvalView(inspection: PlaybookInspection): ApprovalView {
  const { playbook, trust } = inspection;
  const box = element("section", { className: "pbc-approval", id: "pbc-approval" });
  box.setAttribute("aria-label", "Approve the playbook");
  const why =
    trust.state === "changed"
      ? "This playbook changed since you approved it. Read the changes, then approve this version to check with it."
      : "This playbook has not been approved on this computer. Read it, then approve this version to check with it.";
  box.append(
    element("h3", { textContent: playbook.name || inspection.file_name }),
    element("p", { className: "pbc-why", id: "pbc-approval-why", textContent: why }),
  );
  if (playbook.description) box.append(element("p", { className: "pbc-description", textContent: playbook.description }));
  const header: [string, string | null][] = [
    ["Agreement type", playbook.header.agreement_type],
    ["Our side", playbook.header.our_side],
    ["Governing law", playbook.header.governing_law],
  ];
  box.append(element("dl", { className: "pbc-header" }, header.filter(([, v]) => v !== null).flatMap(([k, v]) => [element("dt", { textContent: k }), element("dd", { textContent: v ?? "" })])));
  if (inspection.diff) {
    const lines = diffLines(inspection.diff);
    box.append(
      element("h4", { textContent: "Changes since the approved version" }),
      element("ul", { className: "pbc-diff", id: "pbc-diff" }, lines.length ? lines.map((l) => element("li", { textContent: l })) : [element("li", { textContent: "No changes in the positions." })]),
    );
  }
  if (playbook.errors.length > 0) {
    const errors = element("div", { className: "pbc-errors", id: "pbc-book-errors" }, [
      element("h4", { textContent: "Errors: fix these in the file before approving" }),
      element("ul", {}, playbook.errors.map((e) => element("li", { textContent: issueWords(e) }))),
    ]);
    errors.setAttribute("role", "alert");
    box.append(errors);
  }
  if (playbook.warnings.length > 0) {
    box.append(
      element("h4", { textContent: "Warnings" }),
      element("ul", { className: "pbc-warnings", id: "pbc-book-warnings" }, playbook.warnings.map((w) => element("li", { textContent: issueWords(w) }))),
    );
  }
  box.append(
    element("h4", { textContent: `Positions (${playbook.positions.length})` }),
    element("ol", { className: "pbc-book-positions", id: "pbc-book-positions" }, playbook.positions.map(positionItem)),
    element("p", { className: "pbc-hash", id: "pbc-approval-hash", textContent: `This version: ${inspection.hash}` }),
  );
  const approve = element("button", { type: "button", id: "pbc-approve", textContent: "Approve this version and check" });
  approve.disabled = playbook.errors.length > 0;
  const cancel = element("button", { type: "button", id: "pbc-approval-cancel", textContent: "Cancel" });
  const error = element("p", { className: "pbc-error", id: "pbc-approval-error", hidden: true });
  error.setAttribute("role", "alert");
  box.append(element("div", { className: "pbc-buttons" }, [approve, cancel]), error);
  return { box, approve, cancel, error };
}
