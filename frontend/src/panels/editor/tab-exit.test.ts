import { describe, expect, it } from "vitest";
import { TabExit, type KeyPress } from "./tab-exit";

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  ctrlKey: false,
  altKey: false,
  metaKey: false,
  ...mods,
});

describe("TabExit", () => {
  const cases: { name: string; keys: KeyPress[]; leaves: boolean[] }[] = [
    { name: "a plain Tab indents", keys: [press("Tab"), press("Tab")], leaves: [false, false] },
    { name: "Escape then Tab leaves", keys: [press("Escape"), press("Tab")], leaves: [false, true] },
    { name: "Escape, Shift, then Shift+Tab leaves", keys: [press("Escape"), press("Shift"), press("Tab")], leaves: [false, false, true] },
    { name: "another key between disarms", keys: [press("Escape"), press("a"), press("Tab")], leaves: [false, false, false] },
    { name: "the way out is used once", keys: [press("Escape"), press("Tab"), press("Tab")], leaves: [false, true, false] },
    { name: "Ctrl+Tab is not the way out", keys: [press("Escape"), press("Tab", { ctrlKey: true })], leaves: [false, false] },
    { name: "Ctrl+Escape does not arm", keys: [press("Escape", { ctrlKey: true }), press("Tab")], leaves: [false, false] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const exit = new TabExit();
      expect(c.keys.map((k) => exit.leaves(k))).toEqual(c.leaves);
    });
  }

  it("a reset (the focus left, a click came) disarms", () => {
    const exit = new TabExit();
    exit.leaves(press("Escape"));
    exit.reset();
    expect(exit.leaves(press("Tab"))).toBe(false);
  });
});
