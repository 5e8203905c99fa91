import { describe, expect, it } from "vitest";
import { CLOSED_KEPT, Tabs, neighbour, type Tab } from "./tabs";

// Editor states and disk texts are plain strings here: the model only stores them.
type Model = Tabs<string, string>;
type T = Tab<string, string>;

function open(m: Model, path: string, text = `text of ${path}`, modifiedMs: number | null = 1): T {
  return m.open(path, modifiedMs, () => ({ state: text, saved: text }));
}
function tab(m: Model, path: string): T {
  const t = m.find(path);
  if (!t) throw new Error(`no tab for ${path}`);
  return t;
}
// Opens the paths in order and shows the last.
function opened(...paths: string[]): Model {
  const m: Model = new Tabs();
  for (const p of paths) open(m, p);
  m.activate(tab(m, paths[paths.length - 1]!));
  return m;
}

function snapshot(m: Model) {
  const where = (f: (t: T) => boolean) => m.all.filter(f).map((t) => t.path);
  const each = <V>(f: (t: T) => V) => Object.fromEntries(m.all.map((t) => [t.path, f(t)]));
  return {
    paths: m.all.map((t) => t.path),
    names: m.all.map((t) => t.name),
    current: m.current?.path ?? null,
    closing: m.closing?.path ?? null,
    dirty: where((t) => t.dirty),
    conflict: where((t) => t.conflict),
    restored: where((t) => t.restored),
    saving: where((t) => t.saving),
    states: each((t) => t.state),
    saved: each((t) => t.saved),
    modifiedMs: each((t) => t.modifiedMs),
  };
}

interface Case {
  name: string;
  run(): Model;
  expect: Partial<ReturnType<typeof snapshot>>;
}

const cases: Case[] = [
  {
    name: "a new tab goes at the end, clean, and shows once activated",
    run: () => opened("/n/a.md", "/n/b.md"),
    expect: { paths: ["/n/a.md", "/n/b.md"], names: ["a.md", "b.md"], current: "/n/b.md", dirty: [], conflict: [] },
  },
  {
    name: "opening a path twice keeps one tab with the text first read",
    run: () => {
      const m = opened("/n/a.md");
      m.open("/n/a.md", 9, () => ({ state: "again", saved: "again" }));
      return m;
    },
    expect: { paths: ["/n/a.md"], states: { "/n/a.md": "text of /n/a.md" }, modifiedMs: { "/n/a.md": 1 } },
  },
  {
    name: "activating another tab keeps the live state of the one it leaves",
    run: () => {
      const m = opened("/n/a.md", "/n/b.md");
      m.activate(tab(m, "/n/a.md"), "b as typed");
      return m;
    },
    expect: { current: "/n/a.md", states: { "/n/a.md": "text of /n/a.md", "/n/b.md": "b as typed" } },
  },
  {
    name: "a closed tab is not activated again",
    run: () => {
      const m = opened("/n/a.md", "/n/b.md");
      const b = tab(m, "/n/b.md");
      m.activate(tab(m, "/n/a.md"));
      m.close(b);
      m.activate(b);
      return m;
    },
    expect: { paths: ["/n/a.md"], current: "/n/a.md" },
  },
  {
    name: "closing the shown tab shows the one after it",
    run: () => {
      const m = opened("/n/a.md", "/n/b.md", "/n/c.md");
      m.activate(tab(m, "/n/b.md"));
      m.close(tab(m, "/n/b.md"));
      return m;
    },
    expect: { paths: ["/n/a.md", "/n/c.md"], current: "/n/c.md" },
  },
  {
    name: "closing the shown tab at the end shows the one before it",
    run: () => {
      const m = opened("/n/a.md", "/n/b.md", "/n/c.md");
      m.close(tab(m, "/n/c.md"));
      return m;
    },
    expect: { paths: ["/n/a.md", "/n/b.md"], current: "/n/b.md" },
  },
  {
    name: "closing a hidden tab keeps the shown one",
    run: () => {
      const m = opened("/n/a.md", "/n/b.md", "/n/c.md");
      m.activate(tab(m, "/n/a.md"));
      m.close(tab(m, "/n/b.md"));
      return m;
    },
    expect: { paths: ["/n/a.md", "/n/c.md"], current: "/n/a.md" },
  },
  {
    name: "closing the last tab leaves none",
    run: () => {
      const m = opened("/n/a.md");
      const a = tab(m, "/n/a.md");
      m.close(a);
      m.close(a);
      return m;
    },
    expect: { paths: [], current: null, closing: null },
  },
  {
    name: "the close question waits on its tab",
    run: () => {
      const m = opened("/n/a.md", "/n/b.md");
      m.askClose(tab(m, "/n/b.md"));
      return m;
    },
    expect: { closing: "/n/b.md", paths: ["/n/a.md", "/n/b.md"] },
  },
  {
    name: "showing another tab drops the close question",
    run: () => {
      const m = opened("/n/a.md", "/n/b.md");
      m.askClose(tab(m, "/n/b.md"));
      m.activate(tab(m, "/n/a.md"));
      return m;
    },
    expect: { closing: null, current: "/n/a.md" },
  },
  {
    name: "showing the same tab again keeps the close question",
    run: () => {
      const m = opened("/n/a.md", "/n/b.md");
      m.askClose(tab(m, "/n/b.md"));
      m.activate(tab(m, "/n/b.md"));
      return m;
    },
    expect: { closing: "/n/b.md" },
  },
  {
    name: "the close question goes when it is answered or its tab closes",
    run: () => {
      const m = opened("/n/a.md", "/n/b.md");
      m.askClose(tab(m, "/n/b.md"));
      m.cancelClose();
      m.askClose(tab(m, "/n/a.md"));
      m.close(tab(m, "/n/a.md"));
      return m;
    },
    expect: { closing: null, paths: ["/n/b.md"], current: "/n/b.md" },
  },
  {
    name: "a renamed file's tab follows the new path and name",
    run: () => {
      const m = opened("/n/a.md", "/n/b.md");
      m.rename("/n/a.md", "/n/c.md");
      return m;
    },
    expect: { paths: ["/n/c.md", "/n/b.md"], names: ["c.md", "b.md"], current: "/n/b.md" },
  },
  {
    name: "the tabs below a moved folder follow it, a sibling with the same prefix does not",
    run: () => {
      const m = opened("/n/sub/a.md", "/n/sub/deep/b.md", "/n/subway.md");
      m.rename("/n/sub", "/m/dir");
      return m;
    },
    expect: {
      paths: ["/m/dir/a.md", "/m/dir/deep/b.md", "/n/subway.md"],
      names: ["a.md", "b.md", "subway.md"],
    },
  },
  {
    name: "a rename to the same or an empty path changes nothing",
    run: () => {
      const m = opened("/n/a.md");
      m.rename("/n/a.md", "/n/a.md");
      m.rename("", "/x");
      m.rename("/n/a.md", "");
      return m;
    },
    expect: { paths: ["/n/a.md"] },
  },
  {
    name: "typing marks the tab dirty and typing it back marks it clean",
    run: () => {
      const m = opened("/n/a.md", "/n/b.md");
      m.setDirty(tab(m, "/n/a.md"), true);
      m.setDirty(tab(m, "/n/b.md"), true);
      m.setDirty(tab(m, "/n/b.md"), false);
      return m;
    },
    expect: { dirty: ["/n/a.md"] },
  },
  {
    name: "a tab is marked saving while its save runs",
    run: () => {
      const m = opened("/n/a.md", "/n/b.md");
      m.setSaving(tab(m, "/n/a.md"), true);
      return m;
    },
    expect: { saving: ["/n/a.md"] },
  },
  {
    name: "a save refused for a change on disk keeps the tab's text and marks the conflict",
    run: () => {
      const m = opened("/n/a.md");
      const a = tab(m, "/n/a.md");
      m.keep(a, "mine");
      m.setDirty(a, true);
      m.conflicted(a);
      return m;
    },
    expect: {
      dirty: ["/n/a.md"],
      conflict: ["/n/a.md"],
      states: { "/n/a.md": "mine" },
      saved: { "/n/a.md": "text of /n/a.md" },
      modifiedMs: { "/n/a.md": 1 },
    },
  },
  {
    name: "a dirty tab takes the disk's text only when the user reloads it",
    run: () => {
      const m = opened("/n/a.md");
      const a = tab(m, "/n/a.md");
      m.keep(a, "mine");
      m.setDirty(a, true);
      m.conflicted(a);
      m.restored(a, true);
      m.reloaded(a, { state: "disk now", saved: "disk now" }, 7);
      return m;
    },
    expect: {
      dirty: [],
      conflict: [],
      restored: [],
      states: { "/n/a.md": "disk now" },
      saved: { "/n/a.md": "disk now" },
      modifiedMs: { "/n/a.md": 7 },
    },
  },
  {
    name: "a saved tab is clean, out of conflict and carries the time of the write",
    run: () => {
      const m = opened("/n/a.md");
      const a = tab(m, "/n/a.md");
      m.setDirty(a, true);
      m.conflicted(a);
      m.restored(a, true);
      m.saved(a, "mine", 5, false);
      return m;
    },
    expect: { dirty: [], conflict: [], restored: [], saved: { "/n/a.md": "mine" }, modifiedMs: { "/n/a.md": 5 } },
  },
  {
    name: "text typed during the save leaves the tab dirty",
    run: () => {
      const m = opened("/n/a.md");
      m.saved(tab(m, "/n/a.md"), "mine", 5, true);
      return m;
    },
    expect: { dirty: ["/n/a.md"], saved: { "/n/a.md": "mine" } },
  },
  {
    name: "restored text marks the tab restored, with the conflict when the file changed since",
    run: () => {
      const m = opened("/n/a.md", "/n/b.md");
      m.restored(tab(m, "/n/a.md"), true, true);
      m.restored(tab(m, "/n/b.md"), true, false);
      return m;
    },
    expect: { restored: ["/n/a.md", "/n/b.md"], dirty: ["/n/a.md", "/n/b.md"], conflict: ["/n/a.md"] },
  },
  {
    name: "restored text into an open tab leaves its conflict as it was",
    run: () => {
      const m = opened("/n/a.md");
      m.conflicted(tab(m, "/n/a.md"));
      m.restored(tab(m, "/n/a.md"), false);
      return m;
    },
    expect: { restored: ["/n/a.md"], dirty: [], conflict: ["/n/a.md"] },
  },
];

describe("the editor's tabs", () => {
  it.each(cases)("$name", ({ run, expect: expected }) => {
    expect(snapshot(run())).toMatchObject(expected);
  });

  it("gives the tab already open for a path and makes no second state", () => {
    const m: Model = new Tabs();
    const made: T[] = [];
    const first = m.open("/n/a.md", 1, (t) => {
      made.push(t);
      return { state: "s", saved: "s" };
    });
    const second = m.open("/n/a.md", 2, (t) => {
      made.push(t);
      return { state: "x", saved: "x" };
    });
    expect(second).toBe(first);
    expect(made).toEqual([first]);
  });

  it("says whether the dirty mark changed", () => {
    const m = opened("/n/a.md");
    const a = tab(m, "/n/a.md");
    expect([m.setDirty(a, true), m.setDirty(a, true), m.setDirty(a, false)]).toEqual([true, false, true]);
  });

  it("gives closed tabs back newest first, skipping files open again, renamed ones at their new path", () => {
    const m = opened("/n/a.md", "/n/b.md", "/n/sub/c.md");
    for (const p of ["/n/a.md", "/n/sub/c.md", "/n/b.md"]) m.close(tab(m, p));
    m.rename("/n/sub", "/n/top");
    m.open("/n/b.md", 1, () => ({ state: "s", saved: "s" }));
    expect([m.takeClosed(), m.takeClosed(), m.takeClosed()]).toEqual(["/n/top/c.md", "/n/a.md", null]);
  });

  it("keeps only the newest closed tabs", () => {
    const paths = Array.from({ length: CLOSED_KEPT + 2 }, (_, i) => `/n/${i}.md`);
    const m = opened(...paths);
    for (const p of paths) m.close(tab(m, p));
    const back: (string | null)[] = [];
    for (let p = m.takeClosed(); p !== null; p = m.takeClosed()) back.push(p);
    expect(back).toEqual(paths.slice(2).reverse());
  });

  it("gives the tabs a rename moved", () => {
    const m = opened("/n/sub/a.md", "/n/b.md", "/n/sub/c.md");
    expect(m.rename("/n/sub", "/n/top").map((t) => t.path)).toEqual(["/n/top/a.md", "/n/top/c.md"]);
  });
});

describe("stepping along the tabs", () => {
  const list = ["a", "b", "c"];
  it.each([
    { from: "a", step: 1, to: "b" },
    { from: "c", step: 1, to: "a" },
    { from: "a", step: -1, to: "c" },
    { from: "b", step: -1, to: "a" },
    { from: null, step: 1, to: "a" },
    { from: "gone", step: -1, to: "a" },
  ])("from $from by $step gives $to", ({ from, step, to }) => {
    expect(neighbour(list, from, step)).toBe(to);
  });
  it("gives nothing when no tab is open", () => {
    expect(neighbour([], null, 1)).toBeNull();
    expect(new Tabs<string, string>().neighbour(1)).toBeNull();
  });
  it("starts from the shown tab", () => {
    const m = opened("/n/a.md", "/n/b.md", "/n/c.md");
    m.activate(tab(m, "/n/b.md"));
    expect([m.neighbour(1)?.path, m.neighbour(-1)?.path]).toEqual(["/n/c.md", "/n/a.md"]);
  });
});
