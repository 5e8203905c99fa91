import { describe, expect, it } from "vitest";
import type { EditorSettings } from "./api/settings";
import { Hub, type ActiveDocument, type OpenRequest } from "./hub";

const settings = (font_size: number) => ({ font_size }) as EditorSettings;

describe("the hub", () => {
  it("hands each handler of a channel what was sent on it, and nothing of other channels", () => {
    const hub = new Hub();
    const opened: OpenRequest[] = [];
    const shown: (ActiveDocument | null)[] = [];
    const renamed: string[] = [];
    hub.on("open", (r) => opened.push(r));
    hub.on("open", (r) => opened.push({ ...r, path: `${r.path} again` }));
    hub.on("active-document", (d) => shown.push(d));
    hub.on("renamed", ({ from, to }) => renamed.push(`${from} -> ${to}`));
    hub.send("open", { path: "/n/a.md", line: 3 });
    hub.send("active-document", null);
    hub.send("renamed", { from: "/n/a.md", to: "/n/b.md" });
    expect(opened).toEqual([
      { path: "/n/a.md", line: 3 },
      { path: "/n/a.md again", line: 3 },
    ]);
    expect(shown).toEqual([null]);
    expect(renamed).toEqual(["/n/a.md -> /n/b.md"]);
  });

  it("stops handing messages to a handler once it unsubscribed", () => {
    const hub = new Hub();
    const lines: number[] = [];
    const kept: number[] = [];
    const off = hub.on("reveal", (line) => lines.push(line));
    hub.on("reveal", (line) => kept.push(line));
    hub.send("reveal", 1);
    off();
    off();
    hub.send("reveal", 2);
    expect(lines).toEqual([1]);
    expect(kept).toEqual([1, 2]);
  });

  it("gives a late handler the last editor settings at once, and no other channel's past", () => {
    const hub = new Hub();
    hub.send("editor-settings", settings(12));
    hub.send("editor-settings", settings(14));
    hub.send("show", "settings");
    const got: number[] = [];
    const shown: string[] = [];
    hub.on("editor-settings", (s) => got.push(s.font_size));
    hub.on("show", (id) => shown.push(id));
    hub.send("editor-settings", settings(16));
    expect(got).toEqual([14, 16]);
    expect(shown).toEqual([]);
  });

  it("checks payloads against their channel", () => {
    const hub = new Hub();
    const lines: unknown[] = [];
    hub.on("reveal", (line) => lines.push(line));
    // @ts-expect-error a line is a number
    hub.send("reveal", "3");
    // @ts-expect-error an open request has a path
    hub.send("open", { line: 1 });
    // @ts-expect-error no such channel
    hub.send("opne", { path: "/n/a.md" });
    // @ts-expect-error a rename's handler gets one message with both paths
    hub.on("renamed", (from: string, to: string) => [from, to]);
    expect(lines).toEqual(["3"]);
  });
});
