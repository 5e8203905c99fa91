// The question before the program ends: a quit asks about quitting, the restart of an update
// about restarting, with buttons that say what each choice does.
// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { QuitQuestion, quitWords, type QuitAnswer } from "./quit-question";

describe("the question about unsaved text", () => {
  it.each([
    [["a.md"], false, "a.md has unsaved changes. Quit anyway?"],
    [["a.md", "b.md"], false, "2 documents have unsaved changes. Quit anyway?"],
    [["a.md"], true, "Restart to install the update? a.md has unsaved changes: save it, or keep it as drafts to be offered again after the restart."],
    [["a.md", "b.md", "c.md"], true, "Restart to install the update? 3 documents have unsaved changes: save them, or keep them as drafts to be offered again after the restart."],
  ])("for %j (restart %s)", (names, restart, want) => {
    expect(quitWords(names, restart)).toBe(want);
  });

  it("names its buttons after the restart and answers with the choice", () => {
    const answers: QuitAnswer[] = [];
    const q = new QuitQuestion((a) => answers.push(a));
    q.render(["a.md", "b.md"], true);
    const labels = [...q.element.querySelectorAll("button")].map((b) => b.textContent);
    expect(labels).toEqual(["Save all and restart", "Keep as drafts and restart", "Cancel"]);
    expect(q.element.getAttribute("aria-label")).toBe("Restart with unsaved changes");
    expect(q.element.textContent).not.toContain("Quit");
    q.element.querySelector<HTMLButtonElement>("#editor-quit-cancel")!.click();
    q.render(["a.md"]);
    expect([...q.element.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Save all", "Keep as drafts", "Cancel"]);
    q.element.querySelector<HTMLButtonElement>("#editor-quit-drafts")!.click();
    expect(answers).toEqual(["cancel", "drafts"]);
  });
});
