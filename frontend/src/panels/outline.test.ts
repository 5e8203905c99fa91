import { describe, expect, it } from "vitest";
import { headingsOf, outlineChange, type Heading } from "./outline";

const h = (text: string, line: number, level = 2): Heading => ({ level, text, line });

// The shown list with the change made, as the panel makes it.
function applied(shown: Heading[], next: Heading[]): Heading[] {
  const c = outlineChange(shown, next);
  return [...shown.slice(0, c.from), ...c.inserted, ...shown.slice(c.from + c.removed)];
}

const same = (list: Heading[]) => list.map((x) => `${x.level} ${x.text}`);

describe("the outline replaces only the headings that changed", () => {
  const many = Array.from({ length: 1900 }, (_, i) => h(`Section ${i}`, i * 10 + 1));
  const cases: { name: string; shown: Heading[]; next: Heading[]; from: number; removed: number; inserted: number }[] = [
    { name: "nothing changed", shown: many, next: many, from: 1900, removed: 0, inserted: 0 },
    { name: "a heading typed at the end", shown: many, next: [...many, h("Tail", 20000, 1)], from: 1900, removed: 0, inserted: 1 },
    {
      name: "a heading renamed in the middle",
      shown: many,
      next: many.map((x, i) => (i === 950 ? h("Renamed", x.line) : x)),
      from: 950,
      removed: 1,
      inserted: 1,
    },
    {
      name: "lines added above move the lines only",
      shown: many,
      next: many.map((x, i) => (i >= 3 ? h(x.text, x.line + 2) : x)),
      from: 1900,
      removed: 0,
      inserted: 0,
    },
    { name: "a heading removed at the start", shown: many, next: many.slice(1), from: 0, removed: 1, inserted: 0 },
    { name: "the level of one heading changed", shown: [h("A", 1), h("B", 3)], next: [h("A", 1), h("B", 3, 3)], from: 1, removed: 1, inserted: 1 },
    { name: "a repeated heading added", shown: [h("A", 1), h("A", 3)], next: [h("A", 1), h("A", 3), h("A", 5)], from: 2, removed: 0, inserted: 1 },
    { name: "another document", shown: [h("A", 1)], next: [h("B", 1), h("C", 4)], from: 0, removed: 1, inserted: 2 },
    { name: "no document any more", shown: [h("A", 1), h("B", 2)], next: [], from: 0, removed: 2, inserted: 0 },
  ];
  it.each(cases)("$name", ({ shown, next, from, removed, inserted }) => {
    const c = outlineChange(shown, next);
    expect({ from: c.from, removed: c.removed, inserted: c.inserted.length }).toEqual({ from, removed, inserted });
    expect(same(applied(shown, next))).toEqual(same(next));
  });

  it("gives the next list back from any shown list", () => {
    // A fixed sequence of pseudo-random edits over short lists of few distinct headings,
    // where prefix and tail overlap most easily.
    let seed = 7;
    const random = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2147483648) % n);
    const list = () => Array.from({ length: random(6) }, (_, i) => h("ABC"[random(3)]!, i + 1, 1 + random(2)));
    for (let run = 0; run < 500; run++) {
      const shown = list();
      const next = list();
      const c = outlineChange(shown, next);
      expect(c.from + c.removed).toBeLessThanOrEqual(shown.length);
      expect(same(applied(shown, next))).toEqual(same(next));
    }
  });

  it("reads the headings of a document typed at its end", () => {
    const text = "# Notes\n\ntext\n\n## Later\n\nmore\n\n# Tail";
    expect(headingsOf(text)).toEqual([h("Notes", 1, 1), h("Later", 5), h("Tail", 9, 1)]);
  });
});
