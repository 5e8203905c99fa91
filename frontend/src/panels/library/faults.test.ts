import { describe, expect, it } from "vitest";
import type { ValidationError } from "../../core/api/tavvels";
import { describe as words, fieldOf, lineOf, place, pointerKeys } from "./faults";

const text = [
  "id: My Task", // 1
  "name: Review",
  "params:",
  "  mode: fast",
  "  temperature: 5", // 5
  "variables:",
  "  tone:",
  "    type: select",
  "    options: []",
  "  a/b~c: { type: text }", // 10
  "meta: { version: '1.0', tags: [x, 7] }",
  "template: |",
  "  Hello",
  "",
].join("\n");

const fault = (path: string, message = "m", line?: number): ValidationError => ({
  path,
  message,
  ...(line !== undefined ? { line } : {}),
});

describe("a fault is shown at the line of its key", () => {
  const cases: { name: string; fault: ValidationError; line: number }[] = [
    { name: "a top-level key", fault: fault("/id"), line: 1 },
    { name: "a nested key", fault: fault("/params/temperature"), line: 5 },
    { name: "a variable", fault: fault("/variables/tone"), line: 7 },
    { name: "a key with an escaped slash and tilde", fault: fault("/variables/a~1b~0c"), line: 10 },
    { name: "a key inside a flow mapping", fault: fault("/meta/version"), line: 11 },
    { name: "an item of a list", fault: fault("/meta/tags/1"), line: 11 },
    { name: "a key the text lacks is at the mapping that should hold it", fault: fault("/params/max_tokens"), line: 3 },
    { name: "a missing top-level key is at the start", fault: fault("", '"system" is a required property'), line: 1 },
    { name: "the core's own line wins", fault: fault("", "Invalid YAML: x", 9), line: 9 },
  ];
  for (const c of cases) it(c.name, () => expect(lineOf(text, c.fault)).toBe(c.line));

  it("puts a fault at the first line when the text does not read", () => {
    expect(lineOf("a: [\n", fault("/a"))).toBe(1);
  });

  it("starts a text after leading comments at its first key", () => {
    expect(lineOf("# note\n\nid: x\n", fault(""))).toBe(3);
  });
});

describe("a fault is shown at its field", () => {
  const cases: [ValidationError, ReturnType<typeof fieldOf>][] = [
    [fault("/id"), "name"],
    [fault("/name"), "name"],
    [fault("", '"name" is a required property'), "name"],
    [fault("", '"template" is a required property'), "template"],
    [fault("/template", "Template validation failed"), "template"],
    [fault("/system"), "system"],
    [fault("/description"), "description"],
    [fault("/variables/tone"), "variables"],
    [fault("/output"), "output"],
    [fault("/output/type"), "output"],
    [fault("/output/schema"), null],
    [fault("/params/mode"), "mode"],
    [fault("/params/temperature"), null],
    [fault("/ui/category"), "category"],
    [fault("/ui/icon"), null],
    [fault("/meta/version"), null],
    [fault("", '"a" is not of type "object"'), null],
  ];
  for (const [f, field] of cases) {
    it(`${f.path || "(whole)"} ${f.message} -> ${field}`, () => expect(fieldOf(f)).toBe(field));
  }
});

describe("the faults in words", () => {
  it("say the line and the key, then the core's message", () => {
    const placed = place(text, [fault("/params/temperature", "5 is greater than the maximum of 2"), fault("", "Invalid YAML: bad", 4)]);
    expect(placed.map(words)).toEqual([
      "Line 5, /params/temperature: 5 is greater than the maximum of 2",
      "Line 4: Invalid YAML: bad",
    ]);
    expect(placed.map((p) => p.field)).toEqual([null, null]);
  });

  it("read JSON Pointers", () => {
    expect(pointerKeys("")).toEqual([]);
    expect(pointerKeys("/")).toEqual([""]);
    expect(pointerKeys("/a~1b/~01")).toEqual(["a/b", "~1"]);
  });
});
