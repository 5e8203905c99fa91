// A new document from a template: a fresh id, the keys the template passes on, its body.
import type { InstantiatedTemplate } from "../../core/api/templates";

// "doc_" and 12 lower-case hex digits, as every document id.
export function newDocumentId(random: (bytes: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  const bytes = random(new Uint8Array(6));
  return `doc_${[...bytes].map((b) => b.toString(16).padStart(2, "0")).join("")}`;
}

export function composeDocument(template: InstantiatedTemplate, id: string): string {
  let extra = template.extra_frontmatter ?? "";
  if (extra && !extra.endsWith("\n")) extra += "\n";
  return `---\nid: ${id}\n${extra}---\n\n${template.body}`;
}

// A file name for the template's name: the characters a file name can't hold become "-".
export function fileNameFor(name: string, kind: InstantiatedTemplate["kind"]): string {
  // eslint-disable-next-line no-control-regex
  const stem = name.replace(/[\u0000-\u001f\u007f"*/:<>?\\|]+/g, "-").replace(/^[\s.-]+|[\s.-]+$/g, "") || "Untitled";
  return `${stem}${kind === "playbook" ? ".playbook.md" : ".md"}`;
}
