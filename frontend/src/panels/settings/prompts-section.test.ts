import { describe, expect, it } from "vitest";
import { missingPlaceholders } from "./prompts-section";

describe("the placeholders a prompt override must keep", () => {
  it.each([
    ["kept in three braces", "The outputs: {{{sections}}}", []],
    ["kept in two braces with spaces", "The outputs: {{ sections }}", []],
    ["named but not in braces", "No sections here.", ["sections"]],
    ["gone", "Merge them.", ["sections"]],
  ])("%s", (_name, text, expected) => {
    expect(missingPlaceholders(text, ["sections"])).toEqual(expected);
  });
});
