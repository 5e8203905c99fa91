// A legal document as the user reads it: its title and version, then its text, rendered
// from its Markdown by the page's one safe renderer (raw HTML stays text; only https links
// are links, and they open outside the window).
import type { LegalDocumentContent } from "../../core/api/legal";
import { openAddress } from "../../core/api/app";
import { element } from "../../core/dom";
import { markdownNodes } from "../../core/markdown-dom";

export function documentView(doc: LegalDocumentContent, id: string): HTMLElement {
  // Below the view's own title (h3): the document's first heading is an h4.
  const body = markdownNodes(doc.body_markdown.trim(), (address) => void openAddress(address).catch(() => undefined), "legal-text", {
    headingShift: 3,
  });
  body.id = id;
  body.tabIndex = 0;
  body.setAttribute("aria-label", doc.title);
  return element("section", { className: "legal-document", dataset: { document: doc.id } }, [
    element("h3", { textContent: `${doc.title} (version ${doc.version})` }),
    body,
  ]);
}
