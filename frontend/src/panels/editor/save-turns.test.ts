import { describe, expect, it } from "vitest";
import { SaveTurns } from "./save-turns";

// A save the test ends by hand, recording what it was asked to write.
function gate() {
  const calls: { overwrite: boolean; text: string; finish: (error?: Error) => void }[] = [];
  let text = "a";
  const save = (overwrite: boolean) =>
    new Promise<void>((resolve, reject) => {
      calls.push({ overwrite, text, finish: (error) => (error ? reject(error) : resolve()) });
    });
  return { calls, save, type: (t: string) => (text = t) };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("SaveTurns", () => {
  it("a save asked for during one runs after it, with the text of then", async () => {
    const turns = new SaveTurns<string>();
    const g = gate();
    const first = turns.run("doc", false, g.save);
    g.type("b");
    const second = turns.run("doc", false, g.save);
    await settle();
    expect(g.calls.map((c) => c.text)).toEqual(["a"]);
    g.calls[0].finish();
    await first;
    await settle();
    expect(g.calls.map((c) => c.text)).toEqual(["a", "b"]);
    g.calls[1].finish();
    await second;
    expect(turns.busy("doc")).toBe(false);
  });

  it("asks while one waits join it, and an overwrite among them holds", async () => {
    const turns = new SaveTurns<string>();
    const g = gate();
    turns.run("doc", false, g.save);
    const asks = [turns.run("doc", false, g.save), turns.run("doc", true, g.save), turns.run("doc", false, g.save)];
    g.calls[0].finish();
    await settle();
    expect(g.calls.map((c) => c.overwrite)).toEqual([false, true]);
    g.calls[1].finish();
    await Promise.all(asks);
    expect(g.calls).toHaveLength(2);
  });

  it("after a failed save the one waiting fails with it and is not written", async () => {
    const turns = new SaveTurns<string>();
    const g = gate();
    const first = turns.run("doc", false, g.save);
    const second = turns.run("doc", false, g.save);
    g.calls[0].finish(new Error("The file changed on disk."));
    await expect(first).rejects.toThrow("changed on disk");
    await expect(second).rejects.toThrow("changed on disk");
    expect(g.calls).toHaveLength(1);
    expect(turns.busy("doc")).toBe(false);
    // The next ask starts at once.
    turns.run("doc", false, g.save);
    expect(g.calls).toHaveLength(2);
  });

  it("documents save apart", async () => {
    const turns = new SaveTurns<string>();
    const g = gate();
    turns.run("one", false, g.save);
    turns.run("two", false, g.save);
    expect(g.calls).toHaveLength(2);
  });
});
