import { describe, expect, it } from "vitest";
import { MAX_SHOWN, ToastQueue, countedText } from "./toast-queue";

describe("ToastQueue", () => {
  it("shows the same words once, with a count", () => {
    const q = new ToastQueue();
    const first = q.add("error", "Could not save a.md.");
    q.add("error", "Could not save a.md.");
    const third = q.add("error", "Could not save a.md.");
    expect(q.all).toHaveLength(1);
    expect("added" in first.change).toBe(true);
    expect("repeated" in third.change).toBe(true);
    expect(countedText(q.all[0]!)).toBe("Could not save a.md. (×3)");
  });

  it("keeps words of another tone apart", () => {
    const q = new ToastQueue();
    q.add("error", "Same words.");
    q.add("warning", "Same words.");
    expect(q.all.map((s) => s.tone)).toEqual(["error", "warning"]);
  });

  it("drops the oldest past the limit", () => {
    const q = new ToastQueue();
    const dropped: string[] = [];
    for (let i = 0; i <= MAX_SHOWN + 1; i++) dropped.push(...q.add("error", `Failure ${i}.`).dropped.map((s) => s.text));
    expect(q.all).toHaveLength(MAX_SHOWN);
    expect(dropped).toEqual(["Failure 0.", "Failure 1."]);
    expect(q.all[0]!.text).toBe("Failure 2.");
  });

  it("offers Dismiss all from two toasts on, and clears them all", () => {
    const q = new ToastQueue();
    q.add("error", "One.");
    expect(q.offersDismissAll).toBe(false);
    q.add("info", "Two.");
    expect(q.offersDismissAll).toBe(true);
    expect(q.clear().map((s) => s.text)).toEqual(["One.", "Two."]);
    expect(q.all).toHaveLength(0);
    expect(q.offersDismissAll).toBe(false);
  });

  it("forgets a dismissed toast, so the same words show anew", () => {
    const q = new ToastQueue();
    const { change } = q.add("error", "Again.");
    q.remove("added" in change ? change.added.id : -1);
    expect("added" in q.add("error", "Again.").change).toBe(true);
  });
});
