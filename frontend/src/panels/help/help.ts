// The help page: how the workbench is used and its shortcuts (read from the menu model, so
// they are the ones the menu carries), what a problem report should hold, and the legal
// documents with the program's version.
import model from "../../../../resources/menu/app-menu.json";
import { supportDiagnostics } from "../../core/api/app";
import { LEGAL_DOCUMENTS, legalDocument } from "../../core/api/legal";
import { ignoreShown } from "../../core/command";
import { clear, element } from "../../core/dom";
import type { HelpTopic, Hub } from "../../core/hub";
import type { Panel } from "../../core/workbench";
import { documentView } from "../legal/document-view";
import "../legal/legal.css";
import "./help.css";

interface MenuItem {
  kind: string;
  label?: string;
  accelerator?: string | null;
  enabled?: boolean;
}

// The menu's shortcuts as this desktop writes them ("Cmd+Shift+S" is Ctrl+Shift+S).
export function shortcuts(submenus: readonly { items: readonly MenuItem[] }[]): [string, string][] {
  const out: [string, string][] = [["Quit", "Ctrl+Q"]];
  for (const item of submenus.flatMap((s) => s.items)) {
    if (item.kind !== "command" || !item.accelerator || item.enabled === false) continue;
    const keys = item.accelerator
      .split("+")
      .map((t) => t.trim())
      .map((t) => (t === "Cmd" ? "Ctrl" : t))
      .join("+");
    out.push([item.label!.replace(/…$/, ""), keys]);
  }
  return out;
}

export function helpPanel(): Panel {
  let page: HelpPage | null = null;
  return {
    id: "help",
    title: "Help",
    slot: "page",
    mount(host, hub) {
      page = new HelpPage(host, hub);
    },
    shown() {
      page?.shown();
    },
  };
}

class HelpPage {
  private readonly diagnostics = element("pre", { id: "help-diagnostics", className: "legal-text" });
  private readonly legalList = element("div", { className: "help-legal-list" });
  private readonly legalShown = element("div", { id: "help-legal-document" });
  private readonly sections: Record<HelpTopic, HTMLElement>;

  constructor(host: HTMLElement, hub: Hub) {
    const table = element(
      "table",
      { className: "help-shortcuts", id: "help-shortcuts" },
      shortcuts(model.submenus as { items: MenuItem[] }[]).map(([what, keys]) =>
        element("tr", {}, [element("td", { textContent: what }), element("td", {}, [element("kbd", { textContent: keys })])]),
      ),
    );
    const section = (id: string, title: string, children: (Node | string)[]) => {
      const heading = element("h2", { textContent: title, tabIndex: -1 });
      return element("section", { id, className: "help-section" }, [heading, ...children]);
    };
    this.sections = {
      docs: section("help-docs", "Using Tavvel", [
        element("p", {
          textContent:
            "Add a folder of Markdown documents under Files, open a document from the tree or with Open Document, " +
            "and write. Unsaved text is kept as a draft while you type and offered back if the program ends before you save. " +
            "Search finds text and, with semantic search on, meaning across the workspace folders.",
        }),
        element("h3", { textContent: "Shortcuts" }),
        table,
      ]),
      problem: section("help-problem", "Report a problem", [
        element("p", {
          textContent:
            "Say what you did, what you expected and what happened instead, and add the details below: they name the program's version, the system and the folders it uses, and nothing of your documents.",
        }),
        this.diagnostics,
      ]),
      legal: section("help-legal", "About Tavvel and legal documents", [this.legalList, this.legalShown]),
    };
    host.append(
      element("header", { className: "panel-header" }, [element("h2", { textContent: "Help" })]),
      this.sections.docs,
      this.sections.problem,
      this.sections.legal,
    );
    for (const id of LEGAL_DOCUMENTS) {
      const b = element("button", { type: "button", className: "secondary", id: `help-legal-${id}`, textContent: id });
      b.addEventListener("click", () => void this.showDocument(id).catch(ignoreShown));
      this.legalList.append(b);
    }
    // The buttons carry the documents' own titles once they are known.
    for (const id of LEGAL_DOCUMENTS)
      void legalDocument(id, { inline: true }).then((d) => {
        const b = this.legalList.querySelector(`#help-legal-${id}`);
        if (b) b.textContent = d.title;
      }, () => undefined);
    hub.on("help", (topic) => {
      hub.send("show", "help");
      const heading = this.sections[topic].querySelector("h2");
      heading?.scrollIntoView({ block: "start" });
      heading?.focus();
    });
  }

  shown(): void {
    void supportDiagnostics({ inline: true }).then(
      (d) => (this.diagnostics.textContent = JSON.stringify(d, null, 2)),
      (e: unknown) => (this.diagnostics.textContent = `The details could not be gathered: ${String(e)}`),
    );
  }

  private async showDocument(id: string): Promise<void> {
    const doc = await legalDocument(id);
    clear(this.legalShown);
    this.legalShown.append(documentView(doc, "help-legal-text"));
  }
}
