// What each command of the application menu does. The menu's clicks and shortcuts arrive as
// `menu:command` with the command's id; each id is handed, through the hub, to the panel
// that owns the action. Quit arrives as `quit-requested`: the panels that hold unsaved text
// ask first, and the program ends only when none of them said to stay.
import { exitProgram } from "./api/app";
import { ignoreShown } from "./command";
import { on } from "./events";
import type { Hub } from "./hub";

type Action = (hub: Hub) => void;

export const MENU_ACTIONS: Readonly<Record<string, Action>> = {
  "view.settings": (hub) => hub.send("show", "settings"),
  "file.new": (hub) => hub.send("document", "new"),
  "file.open": (hub) => hub.send("document", "open"),
  "file.save": (hub) => hub.send("document", "save"),
  "file.saveAs": (hub) => hub.send("document", "saveAs"),
  "tab.close": (hub) => hub.send("document", "close"),
  "tab.reopenClosed": (hub) => hub.send("document", "reopenClosed"),
  "view.toggleSidebar": (hub) => hub.send("toggle-sidebar", null),
  "search.focusGlobal": (hub) => hub.send("focus-search", null),
  "help.openDocs": (hub) => hub.send("help", "docs"),
  "help.reportProblem": (hub) => hub.send("help", "problem"),
  "placeholders.fill": (hub) => hub.send("show", "placeholders"),
  "file.export": (hub) => hub.send("export", null),
  "file.newFromTemplate": (hub) => hub.send("show", "templates"),
  "file.saveAsTemplate": (hub) => hub.send("save-as-template", null),
};

// Menu commands whose feature is not in this build. The menu shows them greyed out (their
// model items say "enabled": false) until the feature lands and its action is added above.
export const NOT_YET_BUILT: readonly string[] = [
  "view.toggleRightPanel",
  "view.focusOmnibox",
  "help.suggestIdea",
];

// The ids of the Tavvels submenu's items: this prefix, then the tavvel's id. Whoever puts
// the items into the menu says what runs them.
export const TAVVEL_ITEM_PREFIX = "tavvel:";
export const tavvelItems: { run?: (hub: Hub, id: string) => void } = {};

// Runs the action of a menu command; false when the id has none.
export function runMenuCommand(hub: Hub, id: unknown): boolean {
  if (typeof id === "string" && id.startsWith(TAVVEL_ITEM_PREFIX) && tavvelItems.run) {
    tavvelItems.run(hub, id.slice(TAVVEL_ITEM_PREFIX.length));
    return true;
  }
  if (typeof id !== "string" || !Object.hasOwn(MENU_ACTIONS, id)) return false;
  MENU_ACTIONS[id]!(hub);
  return true;
}

// Asks every panel that holds something; true when none of them said to stay.
export async function mayQuit(hub: Hub): Promise<boolean> {
  const answers: Promise<boolean>[] = [];
  hub.send("quit", { hold: (answer) => void answers.push(answer) });
  const settled = await Promise.allSettled(answers);
  return settled.every((a) => a.status === "fulfilled" && a.value);
}

let quitting = false;

// Quit: once the panels agree the program ends; a second Quit while they ask is dropped.
export async function quit(hub: Hub, exit: () => Promise<unknown> = exitProgram): Promise<void> {
  if (quitting) return;
  quitting = true;
  try {
    if (await mayQuit(hub)) await exit();
  } finally {
    quitting = false;
  }
}

// While something must be answered first (the legal documents at first start), the menu's
// commands wait; Quit still works.
let held = false;
export function holdMenu(hold: boolean): void {
  held = hold;
}

export function installMenuActions(hub: Hub): void {
  on<{ id?: unknown }>("menu:command", (payload) => void (!held && runMenuCommand(hub, payload?.id)));
  on<null>("quit-requested", () => void quit(hub).catch(ignoreShown));
}
