import { describe, expect, it } from "vitest";
import { templateFaults } from "./generate";

describe("the check of a generated template", () => {
  it.each([
    ["the content token", "Summarise:\n{{content}}", []],
    ["the token with spaces and three braces", "Summarise:\n{{{ content }}}", []],
    ["no content token", "Summarise the text.", ["{{content}}"]],
    ["an undeclared variable", "For {{variables.party}}:\n{{content}}", ["variables.party"]],
    ["a variable in a block helper", "{{#if variables.brief}}Briefly.{{/if}}\n{{content}}", ["variables.brief"]],
  ])("%s", (_name, template, expected) => {
    const faults = templateFaults(template).map((f) => f.message);
    expect(faults.length).toBe(expected.length);
    expected.forEach((word, i) => expect(faults[i]).toContain(word));
  });
});
