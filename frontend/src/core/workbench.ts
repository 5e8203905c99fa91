// The workbench frame: named slots that panels mount into. A panel owns its slot's
// content; panels talk to each other only through the hub (`hub.ts`), never by reaching
// into one another's DOM.
//
// The sidebar holds several views (files, search) of which one shows at a time, picked
// by a tab strip. Pages (models, settings) are whole screens that cover the documents
// while open; the header's buttons open them, Escape or "Back to documents" closes them.
import { element } from "./dom";
import { Hub } from "./hub";
import { mountMessages } from "./messages";

export type SlotName = "sidebar" | "centre" | "details" | "status" | "developer" | "page";

export interface Panel {
  // Stable id, also the DOM id of the panel's section.
  id: string;
  title: string;
  slot: SlotName;
  // A key that, with Ctrl+Shift, shows the panel (sidebar views and pages), e.g. "F".
  shortcut?: string;
  mount(host: HTMLElement, hub: Hub): void;
  // Called each time a sidebar view or page is shown (to focus its first field, refresh).
  shown?(): void;
}

// The chords the workbench answers itself (its screens' Ctrl+Shift+key, and those a panel
// adds), each with what it opens; no tavvel may take one of them.
export const workbenchKeys = new Map<string, string>();

// A view's or page's button names its chord, which the workbench then holds.
function keyed(panel: Panel, button: HTMLElement): void {
  if (!panel.shortcut) return;
  const chord = `Ctrl+Shift+${panel.shortcut}`;
  button.title = `${panel.title} (${chord})`;
  workbenchKeys.set(chord, panel.title);
}

interface Switchable {
  panel: Panel;
  host: HTMLElement;
  button: HTMLButtonElement;
}

export class Workbench {
  readonly hub = new Hub();
  private readonly slots: Record<SlotName, HTMLElement>;
  private readonly body: HTMLElement;
  private readonly viewTabs: HTMLElement;
  private readonly pageButtons: HTMLElement;
  private readonly views: Switchable[] = [];
  private readonly pages: Switchable[] = [];
  private openPage: Switchable | null = null;
  private returnFocus: HTMLElement | null = null;

  constructor(root: HTMLElement) {
    const slot = (name: SlotName, tag: "aside" | "main" | "footer" | "section", label: string) => {
      const node = element(tag, { className: `slot slot-${name}`, dataset: { slot: name } });
      node.setAttribute("aria-label", label);
      return node;
    };
    this.slots = {
      sidebar: slot("sidebar", "aside", "Workspace"),
      centre: slot("centre", "main", "Editor"),
      details: slot("details", "aside", "Details"),
      status: slot("status", "footer", "Status"),
      developer: slot("developer", "section", "Developer"),
      page: slot("page", "section", "Page"),
    };
    this.slots.page.hidden = true;
    this.viewTabs = element("div", { className: "view-tabs" });
    this.viewTabs.setAttribute("role", "tablist");
    this.viewTabs.setAttribute("aria-label", "Sidebar views");
    this.slots.sidebar.append(this.viewTabs);
    this.pageButtons = element("nav", { className: "page-buttons" });
    this.pageButtons.setAttribute("aria-label", "Screens");
    const header = element("header", { className: "workbench-header" }, [
      element("span", { className: "workbench-name", textContent: "Tavvel" }),
      this.pageButtons,
    ]);
    this.body = element("div", { className: "workbench-body" }, [
      this.slots.sidebar,
      this.slots.centre,
      this.slots.details,
    ]);
    const frame = element("div", { className: "workbench" }, [
      header,
      this.body,
      this.slots.page,
      this.slots.developer,
      this.slots.status,
    ]);
    root.append(frame);
    mountMessages(root);
    this.hub.on("show", (id) => this.show(id));
    this.hub.on("toggle-sidebar", () => this.setSidebar(this.slots.sidebar.hidden));
    document.addEventListener("keydown", (e) => this.onKey(e));
  }

  add(panel: Panel): HTMLElement {
    const host = element("section", { id: panel.id, className: "panel" });
    host.setAttribute("aria-label", panel.title);
    this.slots[panel.slot].append(host);
    if (panel.slot === "sidebar") this.addView(panel, host);
    if (panel.slot === "page") this.addPage(panel, host);
    panel.mount(host, this.hub);
    return host;
  }

  // Shows the sidebar view or opens the page with this panel id; "" closes the open page.
  show(id: string): void {
    if (id === "") return this.closePage();
    const view = this.views.find((v) => v.panel.id === id);
    if (view) {
      this.closePage();
      this.setSidebar(true);
      this.selectView(view);
      return;
    }
    const page = this.pages.find((p) => p.panel.id === id);
    if (page) this.showPage(page);
  }

  // Shows or hides the sidebar; the focus leaves it when it hides.
  private setSidebar(shown: boolean): void {
    const sidebar = this.slots.sidebar;
    if (sidebar.hidden === !shown) return;
    if (!shown && sidebar.contains(document.activeElement)) (document.activeElement as HTMLElement).blur();
    sidebar.hidden = !shown;
    this.body.classList.toggle("sidebar-hidden", !shown);
  }

  private addView(panel: Panel, host: HTMLElement): void {
    const button = element("button", {
      className: "view-tab",
      id: `view-tab-${panel.id}`,
      textContent: panel.title,
      type: "button",
    });
    button.setAttribute("role", "tab");
    button.setAttribute("aria-controls", panel.id);
    keyed(panel, button);
    host.setAttribute("role", "tabpanel");
    host.setAttribute("aria-labelledby", button.id);
    const view = { panel, host, button };
    button.addEventListener("click", () => this.selectView(view));
    button.addEventListener("keydown", (e) => {
      if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
      const i = this.views.indexOf(view);
      const next = this.views[(i + (e.key === "ArrowRight" ? 1 : this.views.length - 1)) % this.views.length];
      this.selectView(next);
      next.button.focus();
      e.preventDefault();
    });
    this.viewTabs.append(button);
    this.views.push(view);
    this.viewTabs.hidden = this.views.length < 2;
    if (this.views.length === 1) this.selectView(view, false);
    else host.hidden = true;
  }

  private selectView(view: Switchable, notify = true): void {
    for (const v of this.views) {
      const selected = v === view;
      v.host.hidden = !selected;
      v.button.setAttribute("aria-selected", String(selected));
      v.button.tabIndex = selected ? 0 : -1;
      v.button.dataset.selected = String(selected);
    }
    if (notify) view.panel.shown?.();
  }

  private addPage(panel: Panel, host: HTMLElement): void {
    const button = element("button", {
      className: "page-button",
      id: `page-button-${panel.id}`,
      textContent: panel.title,
      type: "button",
    });
    keyed(panel, button);
    button.setAttribute("aria-controls", panel.id);
    button.setAttribute("aria-pressed", "false");
    const page = { panel, host, button };
    button.addEventListener("click", () => (this.openPage === page ? this.closePage() : this.showPage(page)));
    this.pageButtons.append(button);
    host.hidden = true;
    this.pages.push(page);
  }

  private showPage(page: Switchable): void {
    if (!this.openPage) {
      const focused = document.activeElement;
      this.returnFocus = focused instanceof HTMLElement ? focused : null;
    }
    for (const p of this.pages) {
      p.host.hidden = p !== page;
      p.button.setAttribute("aria-pressed", String(p === page));
    }
    this.openPage = page;
    this.slots.page.hidden = false;
    this.body.hidden = true;
    this.slots.page.setAttribute("aria-label", page.panel.title);
    page.panel.shown?.();
    if (!page.host.contains(document.activeElement)) {
      const first = page.host.querySelector<HTMLElement>("button, input, select, textarea, [tabindex='0']");
      (first ?? page.button).focus();
    }
  }

  private closePage(): void {
    if (!this.openPage) return;
    this.openPage.host.hidden = true;
    this.openPage.button.setAttribute("aria-pressed", "false");
    this.openPage = null;
    this.slots.page.hidden = true;
    this.body.hidden = false;
    this.returnFocus?.focus();
    this.returnFocus = null;
  }

  private onKey(e: KeyboardEvent): void {
    if (e.key === "Escape" && this.openPage && !e.defaultPrevented) {
      this.closePage();
      e.preventDefault();
      return;
    }
    if (!e.ctrlKey || !e.shiftKey || e.altKey || e.metaKey) return;
    const key = e.key.length === 1 ? e.key.toUpperCase() : e.key;
    const target = [...this.views, ...this.pages].find((s) => s.panel.shortcut === key);
    if (!target) return;
    this.show(target.panel.id);
    if (target.panel.slot === "sidebar") target.button.focus();
    e.preventDefault();
  }
}
