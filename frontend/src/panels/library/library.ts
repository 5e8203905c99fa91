// The Library page (Ctrl+Shift+T): the tavvels by category with a search, their built-in
// and broken marks (a broken one says why), and create, edit, duplicate, delete and reload.
// A failure is said where it happened: at the tavvel it concerns, or under the toolbar.
import "./library.css";
import { deleteTavvel, duplicateTavvel, listTavvels, reloadTavvels, type Tavvel } from "../../core/api/tavvels";
import { element } from "../../core/dom";
import { errorText } from "../../core/errors";
import type { Hub } from "../../core/hub";
import type { Panel } from "../../core/workbench";
import { groupTavvels } from "./catalogue";
import type { TavvelEditor } from "./editor";
import { GenerateView } from "./generate";

export function libraryPanel(): Panel {
  let page: LibraryPage | null = null;
  return {
    id: "library",
    title: "Library",
    slot: "page",
    shortcut: "T",
    mount(host, hub) {
      page = new LibraryPage(host, hub);
    },
    shown() {
      page?.shown();
    },
  };
}

const button = (className: string, text: string, label?: string) => {
  const b = element("button", { type: "button", className, textContent: text });
  if (label) b.setAttribute("aria-label", label);
  return b;
};

class LibraryPage {
  private readonly list = element("div", { className: "library-list", id: "library-list" });
  private readonly search = element("input", { id: "library-search", type: "search", autocomplete: "off" });
  private readonly status = element("p", { className: "library-status", id: "library-status" });
  private readonly groups = element("div", { className: "library-groups", id: "library-groups" });
  // The editor (CodeMirror, the YAML reader) loads the first time a tavvel is opened.
  private editor: Promise<TavvelEditor> | null = null;
  private tavvels: Tavvel[] = [];
  private readonly generator: GenerateView;
  private loads = 0;

  constructor(
    private readonly host: HTMLElement,
    private readonly hub: Hub,
  ) {
    host.classList.add("library-page");
    this.search.placeholder = "Name, description, category or tag";
    this.status.setAttribute("role", "status");
    const newButton = button("library-action", "New tavvel");
    newButton.id = "library-new";
    const generateButton = button("library-action", "New from a description…");
    generateButton.id = "library-generate-open";
    const reload = button("library-action", "Reload from the folder");
    reload.id = "library-reload";
    const close = button("library-secondary", "Back to documents");
    close.id = "library-close";
    close.addEventListener("click", () => hub.send("show", ""));
    newButton.addEventListener("click", () => this.edit(null));
    generateButton.addEventListener("click", () => {
      this.list.hidden = true;
      this.generator.open();
    });
    reload.addEventListener("click", () => void this.reload());
    this.search.addEventListener("input", () => this.draw());

    this.list.append(
      element("header", { className: "library-header" }, [element("h2", { textContent: "Tavvel library" })]),
      element("div", { className: "library-toolbar" }, [
        element("label", { htmlFor: "library-search", textContent: "Search" }),
        this.search,
        newButton,
        generateButton,
        reload,
        close,
      ]),
      this.status,
      this.groups,
    );
    this.generator = new GenerateView({
      takenIds: () => new Set(this.tavvels.map((t) => t.id)),
      saved: (t) => {
        this.say(`Saved ${t.name} as ${t.id}.`);
        this.hub.send("tavvels-changed", null);
      },
      closed: () => {
        this.list.hidden = false;
        void this.load().then(() => this.search.focus());
      },
    });
    host.append(this.list, this.generator.node);
    // Another screen (the placements, the menu) changed tavvels: the list follows.
    hub.on("tavvels-changed", () => {
      if (!host.hidden) void this.load();
    });
  }

  shown(): void {
    // The frame focuses the page's first control, which is hidden while the editor is open.
    if (!this.host.contains(document.activeElement)) {
      if (this.list.hidden) this.host.querySelector<HTMLElement>("#tavvel-name")?.focus();
      else this.search.focus();
    }
    void this.load();
  }

  private edit(tavvel: Tavvel | null): void {
    this.editor ??= import("./editor").then(({ TavvelEditor }) => {
      const editor = new TavvelEditor(this.hub, {
        takenIds: () => new Set(this.tavvels.map((t) => t.id)),
        saved: () => void this.load(),
        closed: () => {
          this.list.hidden = false;
          void this.load().then(() => this.search.focus());
        },
      });
      this.host.append(editor.node);
      return editor;
    });
    this.editor.then(
      (editor) => {
        this.list.hidden = true;
        editor.open(tavvel);
      },
      (e: unknown) => {
        this.editor = null;
        this.say(`The editor could not be loaded: ${errorText(e)}`, "error");
      },
    );
  }

  // Whether the status holds a failure to read the list, which a listing that works clears.
  private listingFailed = false;

  private say(text: string, tone: "error" | "info" = "info", listing = false): void {
    this.listingFailed = listing;
    this.status.textContent = text;
    this.status.dataset.tone = tone;
    this.status.setAttribute("role", tone === "error" ? "alert" : "status");
  }

  // Reads the list; an answer overtaken by a newer read is dropped.
  private async load(): Promise<void> {
    const seq = ++this.loads;
    this.host.dataset.loaded = "false";
    try {
      const list = await listTavvels({ inline: true });
      if (seq !== this.loads) return;
      this.tavvels = list;
      // A listing that worked replaces the words of one that failed.
      if (this.listingFailed) this.say("");
      this.draw();
    } catch (e) {
      if (seq !== this.loads) return;
      this.say(`The tavvels could not be listed: ${errorText(e)}`, "error", true);
    }
    this.host.dataset.loaded = "true";
  }

  private async reload(): Promise<void> {
    this.say("Reading the tavvels folder…");
    try {
      const count = await reloadTavvels({ inline: true });
      this.hub.send("tavvels-changed", null);
      await this.load();
      this.say(count === 1 ? "Read 1 tavvel from the folder." : `Read ${count} tavvels from the folder.`);
    } catch (e) {
      this.say(`The tavvels could not be read again: ${errorText(e)}`, "error", true);
    }
  }

  private draw(): void {
    const query = this.search.value;
    const groups = groupTavvels(this.tavvels, query);
    const focused = document.activeElement instanceof HTMLElement && this.groups.contains(document.activeElement)
      ? { id: document.activeElement.closest<HTMLElement>("[data-id]")?.dataset.id, cls: document.activeElement.className }
      : null;
    this.groups.replaceChildren(
      ...groups.map((g) => {
        const heading = element("h3", { textContent: `${g.title} (${g.tavvels.length})` });
        heading.id = `library-group-${g.category ?? "none"}`;
        const section = element("section", { className: "library-group" }, [
          heading,
          element("ul", { className: "library-items" }, g.tavvels.map((t) => this.item(t))),
        ]);
        section.setAttribute("aria-labelledby", heading.id);
        return section;
      }),
    );
    if (groups.length === 0) {
      this.groups.append(
        element("p", {
          className: "library-empty",
          textContent: this.tavvels.length === 0 ? "There are no tavvels yet." : `No tavvel matches "${query.trim()}".`,
        }),
      );
    }
    if (!this.status.textContent || this.status.dataset.tone !== "error") {
      const shown = groups.reduce((n, g) => n + g.tavvels.length, 0);
      this.say(query.trim() === "" ? `${this.tavvels.length} tavvels.` : `${shown} of ${this.tavvels.length} tavvels match.`);
    }
    if (focused?.id) {
      const item = this.groups.querySelector<HTMLElement>(`[data-id="${CSS.escape(focused.id)}"]`);
      const again = item?.querySelector<HTMLElement>(`.${focused.cls.split(" ")[0]}`);
      (again ?? item?.querySelector<HTMLElement>("button"))?.focus();
    }
  }

  private item(t: Tavvel): HTMLElement {
    const open = button("library-open", t.name, `Edit ${t.name}`);
    const marks = element("span", { className: "library-marks" });
    if (t.meta.builtin) marks.append(element("span", { className: "library-mark", textContent: "Built in" }));
    const broken = t.broken_reasons ?? [];
    if (broken.length) marks.append(element("span", { className: "library-mark library-broken", textContent: "Broken" }));
    const message = element("p", { className: "library-item-message", hidden: true });
    const actions = element("div", { className: "library-item-actions" });
    const duplicate = button("library-duplicate", "Duplicate", `Duplicate ${t.name}`);
    const remove = button("library-delete", "Delete", `Delete ${t.name}`);
    actions.append(duplicate, remove);
    const li = element("li", { className: "library-item", dataset: { id: t.id } }, [
      element("div", { className: "library-item-head" }, [open, marks]),
      t.description ? element("p", { className: "library-description", textContent: t.description }) : null,
      broken.length
        ? element("div", { className: "library-reasons" }, [
            element("p", { textContent: "It cannot run until this is fixed:" }),
            element("ul", {}, broken.map((r) => element("li", { textContent: r }))),
          ])
        : null,
      actions,
      message,
    ]);
    const sayHere = (text: string, tone: "error" | "info") => {
      message.textContent = text;
      message.dataset.tone = tone;
      message.setAttribute("role", tone === "error" ? "alert" : "status");
      message.hidden = text === "";
    };
    open.addEventListener("click", () => this.edit(t));
    duplicate.addEventListener("click", () => {
      void duplicateTavvel(t.id, { inline: true }).then(
        async (copy) => {
          this.hub.send("tavvels-changed", null);
          await this.load();
          this.say(`Duplicated ${t.name} as ${copy.id}.`);
          this.groups.querySelector<HTMLElement>(`[data-id="${CSS.escape(copy.id)}"] .library-open`)?.focus();
        },
        (e: unknown) => sayHere(`Not duplicated: ${errorText(e)}`, "error"),
      );
    });
    remove.addEventListener("click", () => {
      // Asked here, in the item, before anything is removed.
      const question = element("p", { textContent: `Delete ${t.name} and its file?` });
      const yes = button("library-delete-confirm", "Delete", `Delete ${t.name} for good`);
      const no = button("library-delete-cancel", "Keep", `Keep ${t.name}`);
      const restore = () => {
        actions.replaceChildren(duplicate, remove);
        remove.focus();
      };
      no.addEventListener("click", restore);
      yes.addEventListener("click", () => {
        void deleteTavvel(t.id, { inline: true }).then(
          async () => {
            this.hub.send("tavvels-changed", null);
            await this.load();
            this.say(`Deleted ${t.name}.`);
            this.search.focus();
          },
          (e: unknown) => {
            restore();
            sayHere(`Not deleted: ${errorText(e)}`, "error");
          },
        );
      });
      actions.replaceChildren(question, yes, no);
      no.focus();
    });
    return li;
  }
}
