import { describe, expect, it } from "vitest";
import type { PlaceholderInfo } from "../../core/api/placeholders";
import { applySteps, fillSteps, rebase, utf16Offsets } from "./fill-steps";

const bytes = (s: string) => new TextEncoder().encode(s).length;

// The placeholders of `text` by name as the core reports them (UTF-8 byte offsets).
function found(text: string, ...names: string[]): PlaceholderInfo[] {
  return names.map((name) => {
    const occurrences = [];
    const re = new RegExp(`\\[${name}(?::[a-z]+)?\\]|\\{\\{${name}(?::[a-z]+)?\\}\\}`, "gu");
    for (const m of text.matchAll(re)) {
      const start = bytes(text.slice(0, m.index));
      occurrences.push({ format: m[0].startsWith("[") ? ("bracket" as const) : ("handlebars" as const), start, end: start + bytes(m[0]) });
    }
    return { name, placeholderType: "text" as const, occurrences };
  });
}

describe("byte offsets in editor offsets", () => {
  it("count two, three and four bytes as the characters they are", () => {
    const text = "aé€😀b";
    // a=1 byte, é=2, €=3, 😀=4 (two UTF-16 units).
    expect(utf16Offsets(text, [0, 1, 3, 6, 10, 11])).toEqual([0, 1, 2, 3, 5, 6]);
    expect(utf16Offsets(text, [11, 0])).toEqual([6, 0]);
  });
});

describe("the fill of the open document", () => {
  const text = "Café {{CLIENT}} owes [AMOUNT:money] 😀 to [CLIENT].\n";
  const placeholders = found(text, "CLIENT", "AMOUNT");

  it("replaces each occurrence of a name that has a value, in document order", () => {
    const steps = fillSteps(text, placeholders, { CLIENT: "Acme" });
    expect(steps.map((s) => s.was)).toEqual(["{{CLIENT}}", "[CLIENT]"]);
    expect(applySteps(text, steps)).toBe("Café Acme owes [AMOUNT:money] 😀 to Acme.\n");
    const all = fillSteps(text, placeholders, { CLIENT: "Acme", AMOUNT: "" });
    expect(applySteps(text, all)).toBe("Café Acme owes  😀 to Acme.\n");
  });

  const steps = fillSteps(text, placeholders, { CLIENT: "Acme", AMOUNT: "5 €" });
  const transacted = (now: string, s: ReturnType<typeof rebase>) => {
    // Each step counts in the text the steps before it left, as the editor's transaction.
    let out = now;
    for (const step of s!) out = out.slice(0, step.from) + step.insert + out.slice(step.to);
    return out;
  };

  it.each([
    ["nothing typed meanwhile", text, "Café Acme owes 5 € 😀 to Acme.\n"],
    ["a line typed before every placeholder", "New line\n" + text, "New line\nCafé Acme owes 5 € 😀 to Acme.\n"],
    ["a word typed between two placeholders", text.replace("owes", "still owes"), "Café Acme still owes 5 € 😀 to Acme.\n"],
    ["text typed at the end", text + "More.\n", "Café Acme owes 5 € 😀 to Acme.\nMore.\n"],
    ["text typed right against a placeholder", text.replace(" to [", " to X["), "Café Acme owes 5 € 😀 to XAcme.\n"],
  ])("is made around %s", (_, now, result) => {
    expect(transacted(now, rebase(text, now, steps))).toBe(result);
  });

  it.each([
    ["a placeholder's name changed", text.replace("[AMOUNT:money]", "[AMOUNTS:money]")],
    ["a placeholder deleted", text.replace("{{CLIENT}}", "")],
    ["a typed change spanning a placeholder", text.replace("owes [AMOUNT:money] 😀", "pays")],
    ["text typed inside a placeholder", text.replace("{{CLIENT}}", "{{CLI ENT}}")],
  ])("is refused whole when %s", (_, now) => {
    expect(rebase(text, now, steps)).toBeNull();
  });
});
