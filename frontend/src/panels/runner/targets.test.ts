import { describe, expect, it } from "vitest";
import { findTarget } from "./targets";

const doc = [
  "---",
  "title: Terms",
  "# not a heading",
  "---",
  "# Terms",
  "",
  "## Liability",
  "The seller is liable for",
  "   all  damages.",
  "",
  "```",
  "## Payment",
  "```",
  "## Payment  ",
  "Pay within 30 days.",
].join("\n");

const body = doc.indexOf("# Terms");
const at = (text: string) => ({ from: doc.indexOf(text), to: doc.indexOf(text) + text.length });

describe("finding a finding's target", () => {
  it.each([
    ["exact text", { type: "pattern", text: "Pay within 30 days." }, at("Pay within 30 days.")],
    // "Terms" is in the front matter too: the search starts at the body.
    ["the first exact match in the body", { type: "pattern", text: "Terms" }, { from: body + 2, to: body + 7 }],
    [
      "white space folded across a line break",
      { type: "pattern", text: "liable for all damages." },
      { from: doc.indexOf("liable for"), to: doc.indexOf("damages.") + "damages.".length },
    ],
    ["white space folded around the quote", { type: "pattern", text: "  Pay   within 30 days. " }, at("Pay within 30 days.")],
    ["a heading by the outline, its whole line", { type: "heading", text: "Liability" }, at("## Liability")],
    ["a heading given with its marks and another case", { type: "heading", text: "## liability" }, at("## Liability")],
    // The one in the code fence is not a heading; the real one keeps its trailing blanks.
    ["a heading outside code", { type: "heading", text: "Payment" }, at("## Payment  ")],
    ["a heading the outline lacks falls back to the text", { type: "heading", text: "The seller" }, at("The seller")],
  ] as const)("%s", (_name, target, span) => {
    expect(findTarget(doc, target, body)).toEqual(span);
  });

  it.each([
    ["a text the document does not hold", { type: "pattern", text: "force majeure" }],
    ["an empty quote", { type: "pattern", text: "   " }],
    ["a heading or text only in the front matter", { type: "heading", text: "not a heading" }],
  ] as const)("nothing for %s", (_name, target) => {
    expect(findTarget(doc, target, body)).toBeNull();
  });
});
