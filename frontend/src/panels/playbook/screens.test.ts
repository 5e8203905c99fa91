// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { DocumentScreens, type DocumentScreen } from "./screens";

function screen(name: string): DocumentScreen & { disposed: number } {
  const box = document.createElement("div");
  box.id = "pbc-title";
  box.dataset.doc = name;
  return {
    box,
    disposed: 0,
    dispose() {
      this.disposed += 1;
    },
  };
}

describe("one check screen per document", () => {
  const setUp = () => {
    const host = document.createElement("section");
    document.body.replaceChildren(host);
    const screens = new DocumentScreens<ReturnType<typeof screen>>(host);
    const a = screens.ensure("/w/a.md", () => screen("a"));
    const b = screens.ensure("/w/b.md", () => screen("b"));
    return { host, screens, a, b };
  };
  const inPage = (host: HTMLElement) => [...host.children].map((c) => (c as HTMLElement).dataset.doc);

  it("puts only the shown document's screen in the page, and shows the host while it is open", () => {
    const { host, screens, a } = setUp();
    expect(host.hidden).toBe(true);
    screens.show("/w/a.md");
    expect(inPage(host)).toEqual(["a"]);
    expect(host.hidden).toBe(false);
    screens.show("/w/b.md");
    expect(inPage(host)).toEqual(["b"]);
    expect(document.querySelectorAll("#pbc-title")).toHaveLength(1);
    screens.show("/w/c.md");
    expect(inPage(host)).toEqual([]);
    expect(host.hidden).toBe(true);
    screens.show("/w/a.md");
    a.box.hidden = true;
    screens.place();
    expect(host.hidden).toBe(true);
    expect(screens.ensure("/w/a.md", () => screen("again"))).toBe(a);
  });

  it("closes a document's screen with it, shown or not, once", () => {
    const { host, screens, a, b } = setUp();
    screens.show("/w/a.md");
    screens.close("/w/b.md");
    expect(b.disposed).toBe(1);
    expect(inPage(host)).toEqual(["a"]);
    screens.close("/w/a.md");
    screens.close("/w/a.md");
    expect(a.disposed).toBe(1);
    expect(inPage(host)).toEqual([]);
    expect(host.hidden).toBe(true);
    expect(screens.paths()).toEqual([]);
    const fresh = screens.ensure("/w/a.md", () => screen("fresh"));
    expect(fresh).not.toBe(a);
    expect(inPage(host)).toEqual(["fresh"]);
  });
});
