import { describe, expect, it } from "vitest";
import { CLOSED_KEPT, Tabs, neighbour, samePlace, type DiskFollow, type Lines, type Tab } from "./tabs";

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
    deleted: where((t) => t.deleted),
    recreating: where((t) => t.recreating),
    disk: each((t) => t.disk),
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

// A string by lines, as the editor's document gives them.
function lines(text: string): Lines {
  const starts = [0];
  for (let i = 0; i < text.length; ++i) if (text[i] === "\n") starts.push(i + 1);
  const line = (n: number) => {
    const from = starts[n - 1]!;
    const next = starts[n];
    return { number: n, from, length: (next === undefined ? text.length : next - 1) - from };
  };
  return {
    lines: starts.length,
    line,
    lineAt: (pos: number) => line(starts.filter((s) => s <= pos).length),
  };
}

// A clean tab of "one\ntwo\nthree" read at time 1, shown.
function onDisk(): { m: Model; a: T } {
  const m: Model = new Tabs();
  const a = open(m, "/n/a.md", "one\ntwo\nthree", 1);
  m.activate(a);
  return { m, a };
}

interface FollowCase {
  name: string;
  // Gives the last answer of the model to a change on disk (or null when none was asked).
  run(m: Model, a: T): DiskFollow | null;
  outcome: DiskFollow | null;
  expect: Partial<ReturnType<typeof snapshot>>;
}

const follows: FollowCase[] = [
  {
    name: "a clean tab takes the disk's new text and time",
    run: (m, a) => m.changedOnDisk(a, "one\nTWO\nthree", 2, a.saved),
    outcome: "reload",
    expect: { saved: { "/n/a.md": "one\nTWO\nthree" }, modifiedMs: { "/n/a.md": 2 }, dirty: [], conflict: [] },
  },
  {
    name: "a tab with unsaved text shows the conflict, keeps its time and the disk's text for the comparison",
    run: (m, a) => {
      m.setDirty(a, true);
      return m.changedOnDisk(a, "theirs", 2, "mine");
    },
    outcome: "conflict",
    expect: { saved: { "/n/a.md": "one\ntwo\nthree" }, modifiedMs: { "/n/a.md": 1 }, dirty: ["/n/a.md"], conflict: ["/n/a.md"], disk: { "/n/a.md": "theirs" } },
  },
  {
    name: "a later change of the disk under the conflict replaces the text compared",
    run: (m, a) => {
      m.setDirty(a, true);
      m.changedOnDisk(a, "theirs", 2, "mine");
      return m.changedOnDisk(a, "theirs again", 3, "mine");
    },
    outcome: "conflict",
    expect: { conflict: ["/n/a.md"], disk: { "/n/a.md": "theirs again" }, modifiedMs: { "/n/a.md": 1 } },
  },
  {
    name: "the same text arriving again changes nothing",
    run: (m, a) => m.changedOnDisk(a, "one\ntwo\nthree", 1, a.saved),
    outcome: "none",
    expect: { saved: { "/n/a.md": "one\ntwo\nthree" }, modifiedMs: { "/n/a.md": 1 }, dirty: [], conflict: [], deleted: [], disk: { "/n/a.md": null } },
  },
  {
    name: "the same disk text arriving again under a conflict changes nothing",
    run: (m, a) => {
      m.setDirty(a, true);
      m.changedOnDisk(a, "theirs", 2, "mine");
      return m.changedOnDisk(a, "theirs", 2, "mine");
    },
    outcome: "none",
    expect: { conflict: ["/n/a.md"], dirty: ["/n/a.md"], disk: { "/n/a.md": "theirs" }, modifiedMs: { "/n/a.md": 1 } },
  },
  {
    name: "a touch of an unsaved tab's file takes the new time, and no conflict",
    run: (m, a) => {
      m.setDirty(a, true);
      return m.changedOnDisk(a, "one\ntwo\nthree", 4, "mine");
    },
    outcome: "none",
    expect: { conflict: [], dirty: ["/n/a.md"], modifiedMs: { "/n/a.md": 4 } },
  },
  {
    name: "the disk holding just the unsaved text leaves the tab clean",
    run: (m, a) => {
      m.setDirty(a, true);
      return m.changedOnDisk(a, "mine", 5, "mine");
    },
    outcome: "none",
    expect: { conflict: [], dirty: [], saved: { "/n/a.md": "mine" }, modifiedMs: { "/n/a.md": 5 } },
  },
  {
    name: "a change seen during a save is read again after it",
    run: (m, a) => {
      m.setSaving(a, true);
      return m.changedOnDisk(a, "theirs", 2, a.saved);
    },
    outcome: "later",
    expect: { saved: { "/n/a.md": "one\ntwo\nthree" }, conflict: [], modifiedMs: { "/n/a.md": 1 } },
  },
  {
    name: "a deleted file marks its tab deleted and drops the conflict",
    run: (m, a) => {
      m.setDirty(a, true);
      m.changedOnDisk(a, "theirs", 2, "mine");
      m.deletedOnDisk(a);
      return null;
    },
    outcome: null,
    expect: { deleted: ["/n/a.md"], conflict: [], dirty: ["/n/a.md"], disk: { "/n/a.md": null }, recreating: [] },
  },
  {
    name: "the save of a deleted tab asks before the file is made again",
    run: (m, a) => {
      m.deletedOnDisk(a);
      m.askRecreate(a);
      return null;
    },
    outcome: null,
    expect: { deleted: ["/n/a.md"], recreating: ["/n/a.md"] },
  },
  {
    name: "no is kept deleted, without the question",
    run: (m, a) => {
      m.deletedOnDisk(a);
      m.askRecreate(a);
      m.cancelRecreate(a);
      return null;
    },
    outcome: null,
    expect: { deleted: ["/n/a.md"], recreating: [] },
  },
  {
    name: "a file that is there asks nothing before its save",
    run: (m, a) => {
      m.askRecreate(a);
      return null;
    },
    outcome: null,
    expect: { deleted: [], recreating: [] },
  },
  {
    name: "a deleted tab made again is an ordinary saved tab",
    run: (m, a) => {
      m.deletedOnDisk(a);
      m.askRecreate(a);
      m.saved(a, "one\ntwo\nthree", 6, false);
      return null;
    },
    outcome: null,
    expect: { deleted: [], recreating: [], modifiedMs: { "/n/a.md": 6 } },
  },
  {
    name: "a deleted file put back by another program with other text reloads the clean tab",
    run: (m, a) => {
      m.deletedOnDisk(a);
      return m.changedOnDisk(a, "back", 7, a.saved);
    },
    outcome: "reload",
    expect: { deleted: [], saved: { "/n/a.md": "back" }, modifiedMs: { "/n/a.md": 7 } },
  },
  {
    name: "a deleted file put back under unsaved text is a conflict",
    run: (m, a) => {
      m.setDirty(a, true);
      m.deletedOnDisk(a);
      return m.changedOnDisk(a, "back", 7, "mine");
    },
    outcome: "conflict",
    expect: { deleted: [], conflict: ["/n/a.md"], disk: { "/n/a.md": "back" } },
  },
  {
    name: "the disk's version chosen under a conflict leaves the tab clean",
    run: (m, a) => {
      m.setDirty(a, true);
      m.changedOnDisk(a, "theirs", 2, "mine");
      m.tookDisk(a, "theirs", 2);
      return null;
    },
    outcome: null,
    expect: { conflict: [], dirty: [], disk: { "/n/a.md": null }, saved: { "/n/a.md": "theirs" }, modifiedMs: { "/n/a.md": 2 } },
  },
];

describe("tabs following their files on disk", () => {
  it.each(follows)("$name", ({ run, outcome, expect: expected }) => {
    const { m, a } = onDisk();
    expect(run(m, a)).toBe(outcome);
    expect(snapshot(m)).toMatchObject(expected);
  });

  it("says whether a deletion was news", () => {
    const { m, a } = onDisk();
    expect([m.deletedOnDisk(a), m.deletedOnDisk(a)]).toEqual([true, false]);
  });

  // The cursor of a reloaded clean tab: "one\ntwo\nthree" with the cursor on line 2.
  it.each([
    { name: "same line and column", head: 6, to: "one\nTWO!\nthree", at: 6 },
    { name: "column clamped to a shorter line", head: 7, to: "one\nt\nthree", at: 5 },
    { name: "line clamped to the last one", head: 13, to: "only", at: 4 },
    { name: "an empty text", head: 6, to: "", at: 0 },
    { name: "lines added above move the place with the line number", head: 4, to: "new\none\ntwo", at: 4 },
  ])("keeps the cursor: $name", ({ head, to, at }) => {
    expect(samePlace(lines("one\ntwo\nthree"), head, lines(to))).toBe(at);
  });
});
