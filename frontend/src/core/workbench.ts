// The workbench frame: named slots that panels mount into. A panel owns its slot's
// content; panels talk to each other only through the hub below, never by reaching
// into one another's DOM.
import { element } from "./dom";
import { mountMessages } from "./messages";

export type SlotName = "sidebar" | "centre" | "details" | "status" | "developer";

export interface Panel {
  // Stable id, also the DOM id of the panel's section.
  id: string;
  title: string;
  slot: SlotName;
  mount(host: HTMLElement, hub: Hub): void;
}

// What panels ask of one another: open a file in the editor, learn that one was opened.
export interface OpenRequest {
  path: string;
}

// The open document as the details panels see it.
export interface ActiveDocument {
  path: string;
  text: string;
}

export class Hub {
  private readonly openers = new Set<(request: OpenRequest) => void>();
  private readonly active = new Set<(doc: ActiveDocument | null) => void>();
  private readonly revealers = new Set<(line: number) => void>();

  onOpen(handler: (request: OpenRequest) => void): void {
    this.openers.add(handler);
  }
  open(request: OpenRequest): void {
    for (const h of this.openers) h(request);
  }
  // Called when the shown document changes, or its text does (after a pause in typing).
  onActiveDocument(handler: (doc: ActiveDocument | null) => void): void {
    this.active.add(handler);
  }
  activeDocument(doc: ActiveDocument | null): void {
    for (const h of this.active) h(doc);
  }
  // Moves the editor's cursor to a line (1-based) of the shown document.
  onReveal(handler: (line: number) => void): void {
    this.revealers.add(handler);
  }
  reveal(line: number): void {
    for (const h of this.revealers) h(line);
  }
}

export class Workbench {
  readonly hub = new Hub();
  private readonly slots: Record<SlotName, HTMLElement>;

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
    };
    const body = element("div", { className: "workbench-body" }, [
      this.slots.sidebar,
      this.slots.centre,
      this.slots.details,
    ]);
    const frame = element("div", { className: "workbench" }, [body, this.slots.developer, this.slots.status]);
    root.append(frame);
    mountMessages(root);
  }

  add(panel: Panel): HTMLElement {
    const host = element("section", { id: panel.id, className: "panel" });
    host.setAttribute("aria-label", panel.title);
    this.slots[panel.slot].append(host);
    panel.mount(host, this.hub);
    return host;
  }
}
