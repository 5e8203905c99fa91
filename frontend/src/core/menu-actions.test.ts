import { describe, expect, it } from "vitest";
import model from "../../../resources/menu/app-menu.json";
import { Hub, type Channel, type Channels } from "./hub";
import { MENU_ACTIONS, NOT_YET_BUILT, TAVVEL_ITEM_PREFIX, mayQuit, quit, runMenuCommand, tavvelItems } from "./menu-actions";
import type { EditorAccess } from "./hub";
import { runTavvelNow } from "./tavvel-target";

interface Item {
  kind: string;
  id?: string;
  enabled?: boolean;
}

const commands = (model.submenus as { items: Item[] }[]).flatMap((s) => s.items).filter((i) => i.kind === "command");
const ids = commands.map((c) => c.id!);

// Every message the hub carried, as [channel, payload].
function recording(): { hub: Hub; sent: [Channel, unknown][] } {
  const hub = new Hub();
  const sent: [Channel, unknown][] = [];
  const send = hub.send.bind(hub);
  hub.send = <C extends Channel>(channel: C, payload: Channels[C]) => {
    sent.push([channel, payload]);
    send(channel, payload);
  };
  return { hub, sent };
}

describe("the menu's commands", () => {
  it("each have an action or are listed as not built yet, never both", () => {
    const unhandled = ids.filter((id) => !Object.hasOwn(MENU_ACTIONS, id) && !NOT_YET_BUILT.includes(id));
    const both = ids.filter((id) => Object.hasOwn(MENU_ACTIONS, id) && NOT_YET_BUILT.includes(id));
    expect(unhandled).toEqual([]);
    expect(both).toEqual([]);
  });

  it("name only ids the menu has", () => {
    const unknown = [...Object.keys(MENU_ACTIONS), ...NOT_YET_BUILT].filter((id) => !ids.includes(id));
    expect(unknown).toEqual([]);
  });

  it("are greyed out in the menu exactly when their feature is not built", () => {
    const greyed = commands.filter((c) => c.enabled === false).map((c) => c.id);
    expect([...greyed].sort()).toEqual([...NOT_YET_BUILT].sort());
  });

  it.each([
    ["view.settings", "show", "settings"],
    ["file.new", "document", "new"],
    ["file.open", "document", "open"],
    ["file.save", "document", "save"],
    ["file.saveAs", "document", "saveAs"],
    ["tab.close", "document", "close"],
    ["tab.reopenClosed", "document", "reopenClosed"],
    ["view.toggleSidebar", "toggle-sidebar", null],
    ["search.focusGlobal", "focus-search", null],
    ["help.openDocs", "help", "docs"],
    ["help.reportProblem", "help", "problem"],
    ["placeholders.fill", "show", "placeholders"],
    ["file.export", "export", null],
    ["file.newFromTemplate", "show", "templates"],
    ["file.saveAsTemplate", "save-as-template", null],
  ])("%s asks the hub's %s channel", (id, channel, payload) => {
    const { hub, sent } = recording();
    expect(runMenuCommand(hub, id)).toBe(true);
    expect(sent).toEqual([[channel, payload]]);
  });

  it("runs nothing for an id without an action", () => {
    const { hub, sent } = recording();
    for (const id of [...NOT_YET_BUILT, "tavvel:", "tavvels:one", "constructor", 7, undefined]) expect(runMenuCommand(hub, id)).toBe(false);
    expect(sent).toEqual([]);
  });
});

describe("the Tavvels menu's items", () => {
  // The editor's access with this selection; null for no document shown.
  const withSelection = (hub: Hub, selection: { from: number; to: number } | null) =>
    hub.send("editor-access", { selection: () => selection } as unknown as EditorAccess);

  it("carry the prefix the menu model names", () => {
    expect(model.tavvelsCommandPrefix).toBe(TAVVEL_ITEM_PREFIX);
  });

  it("do nothing before the tavvels are in the menu", () => {
    const { hub, sent } = recording();
    expect(runMenuCommand(hub, "tavvel:refine")).toBe(false);
    expect(sent).toEqual([]);
  });

  it.each([
    ["a selection", { from: 2, to: 9 }, [["run-tavvel", { id: "refine", target: { kind: "selection" } }]]],
    ["a cursor only", { from: 4, to: 4 }, [["run-tavvel", { id: "refine", target: { kind: "document" } }]]],
    ["no document", null, []],
  ])("run their tavvel on %s", (_what, selection, expected) => {
    const { hub, sent } = recording();
    withSelection(hub, selection);
    sent.length = 0;
    tavvelItems.run = (on, id) => runTavvelNow(on, id);
    expect(runMenuCommand(hub, "tavvel:refine")).toBe(true);
    delete tavvelItems.run;
    expect(sent).toEqual(expected);
  });
});

describe("quitting", () => {
  it("ends the program when nobody holds it, or everybody agrees", async () => {
    const hub = new Hub();
    expect(await mayQuit(hub)).toBe(true);
    hub.on("quit", (r) => r.hold(Promise.resolve(true)));
    expect(await mayQuit(hub)).toBe(true);
  });

  it("stays when one panel says to stay or its question failed", async () => {
    for (const answer of [Promise.resolve(false), Promise.reject(new Error("the save failed"))]) {
      const hub = new Hub();
      hub.on("quit", (r) => r.hold(Promise.resolve(true)));
      hub.on("quit", (r) => r.hold(answer));
      expect(await mayQuit(hub)).toBe(false);
    }
  });

  it("exits once for two Quits while the question is open, and not at all on Cancel", async () => {
    const hub = new Hub();
    let answer: (go: boolean) => void = () => {};
    hub.on("quit", (r) => r.hold(new Promise((resolve) => (answer = resolve))));
    let exits = 0;
    const exit = async () => void ++exits;
    const first = quit(hub, exit);
    const second = quit(hub, exit);
    answer(true);
    await Promise.all([first, second]);
    expect(exits).toBe(1);
    const third = quit(hub, exit);
    answer(false);
    await third;
    expect(exits).toBe(1);
  });
});
