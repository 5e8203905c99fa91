// A legal document as the user reads it: its title and version, then its text. The text is
// Markdown shown as it is written (plain text, never parsed as HTML).
import type { LegalDocumentContent } from "../../core/api/legal";
import { element } from "../../core/dom";

export function documentView(doc: LegalDocumentContent, id: string): HTMLElement {
  const body = element("pre", { className: "legal-text", id, textContent: doc.body_markdown.trim() });
  body.tabIndex = 0;
  body.setAttribute("aria-label", doc.title);
  return element("section", { className: "legal-document", dataset: { document: doc.id } }, [
    element("h3", { textContent: `${doc.title} (version ${doc.version})` }),
    body,
  ]);
}
