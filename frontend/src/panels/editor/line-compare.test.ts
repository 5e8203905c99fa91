import { describe, expect, it } from "vitest";
import { COMPARE_CONTEXT, COMPARE_MAX_ROWS, compareLines, lineEdits, type CompareRow } from "./line-compare";

// A row as text: "=" unchanged, "≠" changed, "…n" n unchanged lines left out; then the two sides.
function shown(rows: CompareRow[]): string[] {
  return rows.map((r) => (r.skipped ? `…${r.skipped}` : `${r.changed ? "≠" : "="} ${r.mine ?? "-"} | ${r.disk ?? "-"}`));
}

const numbered = (n: number, word = "line") => Array.from({ length: n }, (_, i) => `${word} ${i + 1}`);

describe("two texts side by side", () => {
  it.each([
    { name: "equal texts differ nowhere", mine: "a\nb", disk: "a\nb", rows: ["…2"] },
    { name: "one changed line is paired with its new text", mine: "a\nb\nc", disk: "a\nB\nc", rows: ["= a | a", "≠ b | B", "= c | c"] },
    { name: "a line only on disk has nothing beside it", mine: "a\nc", disk: "a\nb\nc", rows: ["= a | a", "≠ - | b", "= c | c"] },
    { name: "a line only in mine has nothing beside it", mine: "a\nb\nc", disk: "a\nc", rows: ["= a | a", "≠ b | -", "= c | c"] },
    {
      name: "far from a change the unchanged lines are left out",
      mine: numbered(10).join("\n"),
      disk: numbered(10).map((l, i) => (i === 5 ? "changed" : l)).join("\n"),
      rows: ["…3", "= line 4 | line 4", "= line 5 | line 5", "≠ line 6 | changed", "= line 7 | line 7", "= line 8 | line 8", "…2"],
    },
    {
      name: "the lines shared in the middle line up between two changes",
      mine: "x\nsame 1\nsame 2\ny",
      disk: "X\nsame 1\nsame 2\nY",
      rows: ["≠ x | X", "= same 1 | same 1", "= same 2 | same 2", "≠ y | Y"],
    },
  ])("$name", ({ mine, disk, rows }) => {
    expect(shown(compareLines(mine, disk).rows)).toEqual(rows);
  });

  it("numbers the lines of each side", () => {
    const row = compareLines("a\nb\nc", "a\nnew\nb\nc").rows.find((r) => r.changed)!;
    expect([row.mineLine, row.diskLine]).toEqual([null, 2]);
    const after = compareLines("a\nb\nc", "a\nnew\nb\nc").rows.find((r) => r.mine === "b")!;
    expect([after.mineLine, after.diskLine]).toEqual([2, 3]);
  });

  it("finds one change in a large file and keeps only its rows", () => {
    // About 2 MB of lines.
    const mine = numbered(90_000, "a fairly long line of prose in a large document");
    const disk = [...mine];
    disk[45_000] = "the other program's line";
    const c = compareLines(mine.join("\n"), disk.join("\n"));
    expect(mine.join("\n").length).toBeGreaterThan(2_000_000);
    expect(c.rough).toBe(false);
    expect(c.rows.filter((r) => r.changed).map((r) => [r.mine, r.disk])).toEqual([[mine[45_000], "the other program's line"]]);
    expect(c.rows.filter((r) => !r.changed && !r.skipped)).toHaveLength(2 * COMPARE_CONTEXT);
    expect([c.changedMine, c.changedDisk]).toEqual([1, 1]);
  });

  it("shows two wholly different large texts as one block, with a bounded number of rows", () => {
    const c = compareLines(numbered(50_000, "mine").join("\n"), numbered(50_000, "theirs").join("\n"));
    expect(c.rough).toBe(true);
    expect(c.rows).toHaveLength(COMPARE_MAX_ROWS);
    expect(c.omitted).toBe(50_000 - COMPARE_MAX_ROWS);
    expect(c.rows[0]).toMatchObject({ mine: "mine 1", disk: "theirs 1", changed: true });
  });
});

// The edits applied to `old`, each in the positions of `old`.
function applied(old: string, edits: { from: number; to: number; insert: string }[]): string {
  let out = old;
  for (const e of [...edits].reverse()) out = out.slice(0, e.from) + e.insert + out.slice(e.to);
  return out;
}

describe("the changes that take a tab to the disk's text", () => {
  it.each([
    { old: "a\nb\nc", next: "a\nB\nc" },
    { old: "a\nb", next: "a\nb\nc" },
    { old: "a\nb\nc", next: "a\nb" },
    { old: "a\nb\n", next: "a\nb" },
    { old: "a", next: "" },
    { old: "", next: "a\nb" },
    { old: "x\n1\n2\n3\ny", next: "X\n1\n2\n3\nY" },
    { old: "x\n1\n2\n3\ny", next: "1\n2\n3" },
  ])("turn $old into $next", ({ old, next }) => {
    expect(applied(old, lineEdits(old, next))).toBe(next);
  });

  it("leave the lines between two changes alone", () => {
    const old = ["top", ...Array.from({ length: 50 }, (_, i) => `kept ${i}`), "bottom"].join("\n");
    const next = old.replace("top", "TOP").replace("bottom", "BOTTOM");
    const edits = lineEdits(old, next);
    expect(edits.map((e) => e.insert)).toEqual(["TOP\n", "BOTTOM"]);
    expect(applied(old, edits)).toBe(next);
  });

  it("turn random texts into each other", () => {
    let seed = 7;
    const rand = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2147483648) % n);
    const text = () => Array.from({ length: rand(12) }, () => "abc"[rand(3)]!.repeat(rand(3))).join("\n");
    for (let k = 0; k < 500; ++k) {
      const old = text();
      const next = text();
      expect(applied(old, lineEdits(old, next))).toBe(next);
    }
  });
});
