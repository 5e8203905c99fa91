import { describe, expect, it } from "vitest";
import type { Tavvel, VariableDef } from "../../core/api/tavvels";
import {
  applyForm,
  blankTavvel,
  formOf,
  freeId,
  parseYaml,
  slugOf,
  tavvelOfValue,
  writeIntoYaml,
  yamlOf,
  type VariableRow,
} from "./record";

const now = new Date("2026-01-02T03:04:05Z");

// A record using every field the form does not show, so a mapping that drops one shows.
function full(): Tavvel {
  return {
    id: "review",
    name: "Review",
    description: "Checks a text",
    output: { type: "json", schema: { type: "object" } },
    batch: { shared_context: "definitions" },
    variables: {
      tone: { type: "select", options: ["formal", "casual"], default: "casual", label: "Tone" },
      words: { type: "slider", min: 10, max: 200, step: 5, default: 50 },
      strict: { type: "checkbox", default: true, description: "Be strict" },
      focus: { type: "text", default: "risks", placeholder: "what to look at" },
    },
    params: { temperature: 0.3, max_tokens: 900, mode: "quality", model: "small" },
    engine: "llm",
    template: "Review {{content}}\nin a {{variables.tone}} tone.\n",
    system: "You review.",
    meta: { builtin: false, author: "me", version: "2.0.0", tags: ["a"], created: "2024-05-01T08:00:00Z", updated: "2024-05-02T08:00:00Z" },
    ui: { icon: "star", category: "analysis" },
  };
}

describe("the form maps onto the record", () => {
  it("gives back the same record when nothing was changed", () => {
    const t = full();
    expect(applyForm(t, formOf(t))).toEqual({ tavvel: t, faults: [] });
  });

  const cases: { name: string; change: (f: ReturnType<typeof formOf>) => void; expect: (t: Tavvel) => void }[] = [
    {
      name: "an emptied category and system are left out",
      change: (f) => {
        f.category = "";
        f.system = "";
      },
      expect: (t) => {
        expect(t.ui).toEqual({ icon: "star" });
        expect("system" in t).toBe(false);
      },
    },
    {
      name: "the shown fields are taken, the rest kept",
      change: (f) => {
        f.name = "Renamed";
        f.output = "list";
        f.mode = "fast";
        f.template = "New";
        f.category = "code";
      },
      expect: (t) => {
        expect([t.name, t.output, t.params, t.template, t.ui]).toEqual([
          "Renamed",
          { type: "list", schema: { type: "object" } },
          { temperature: 0.3, max_tokens: 900, mode: "fast", model: "small" },
          "New",
          { icon: "star", category: "code" },
        ]);
        expect([t.id, t.batch, t.meta, t.engine]).toEqual([full().id, full().batch, full().meta, "llm"]);
      },
    },
    {
      name: "a variable changed to another kind loses what only the old kind had",
      change: (f) => {
        f.variables[0] = { name: "tone", type: "text", value: "dry", options: "" };
      },
      expect: (t) => expect(t.variables.tone).toEqual({ type: "text", default: "dry" }),
    },
    {
      name: "a renamed variable is a new one",
      change: (f) => {
        f.variables[3] = { ...f.variables[3], name: "angle" };
      },
      expect: (t) => {
        expect(Object.keys(t.variables).sort()).toEqual(["angle", "strict", "tone", "words"]);
        expect(t.variables.angle).toEqual({ type: "text", default: "risks" });
      },
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const form = formOf(full());
      c.change(form);
      const { tavvel, faults } = applyForm(full(), form);
      expect(faults).toEqual([]);
      c.expect(tavvel);
    });
  }
});

describe("a variable row becomes a definition or a fault in words", () => {
  const row = (type: VariableRow["type"], value: string, options = ""): VariableRow => ({ name: "v", type, value, options });
  const cases: { name: string; row: VariableRow; def?: VariableDef; fault?: string }[] = [
    { name: "text without a default", row: row("text", ""), def: { type: "text" } },
    { name: "text keeps its blanks", row: row("text", " a b "), def: { type: "text", default: " a b " } },
    { name: "select choices are trimmed", row: row("select", "b", " a , b,, "), def: { type: "select", options: ["a", "b"], default: "b" } },
    { name: "select without choices", row: row("select", "", " , "), fault: "Variable v: give its choices, separated by commas." },
    { name: "select default not a choice", row: row("select", "c", "a, b"), fault: 'Variable v: the default "c" is not one of its choices.' },
    { name: "slider with a step", row: row("slider", "3", "0, 10, 0.5"), def: { type: "slider", min: 0, max: 10, step: 0.5, default: 3 } },
    { name: "slider without a step or default", row: row("slider", "", "1,5"), def: { type: "slider", min: 1, max: 5, step: null } },
    { name: "slider range of one number", row: row("slider", "", "5"), fault: "Variable v: write its range as min, max and an optional step, such as 0, 10, 1." },
    { name: "slider range not numbers", row: row("slider", "", "a, b"), fault: "Variable v: write its range as min, max and an optional step, such as 0, 10, 1." },
    { name: "slider without a min", row: row("slider", "", ", 5"), fault: "Variable v: write its range as min, max and an optional step, such as 0, 10, 1." },
    { name: "slider default not a number", row: row("slider", "x", "0, 1"), fault: "Variable v: the default must be a number." },
    { name: "checkbox on", row: row("checkbox", "true"), def: { type: "checkbox", default: true } },
    { name: "checkbox blank is off", row: row("checkbox", ""), def: { type: "checkbox", default: false } },
    { name: "checkbox of another word", row: row("checkbox", "yes"), fault: "Variable v: the default of a checkbox is true or false." },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const base = blankTavvel(now);
      const { tavvel, faults } = applyForm(base, { ...formOf(base), variables: [c.row] });
      if (c.fault) {
        expect(faults).toEqual([{ field: "variables", message: c.fault }]);
        expect(tavvel.variables).toEqual(base.variables);
      } else {
        expect(faults).toEqual([]);
        expect(tavvel.variables).toEqual({ v: c.def });
      }
    });
  }

  it("refuses rows without a name and names given twice", () => {
    const base = blankTavvel(now);
    const rows: VariableRow[] = [
      { name: " ", type: "text", value: "", options: "" },
      { name: "a", type: "text", value: "", options: "" },
      { name: " a", type: "text", value: "", options: "" },
    ];
    expect(applyForm(base, { ...formOf(base), variables: rows }).faults.map((f) => f.message)).toEqual([
      "Each variable needs a name.",
      "Variable names must differ: a is given twice.",
    ]);
  });
});

describe("a new tavvel's id follows its name as the core derives it", () => {
  const cases: [string, string][] = [
    ["Zażółć gęślą jaźń", "zazolc-gesla-jazn"],
    ["  Review: NDA / Version 2  ", "review-nda-version-2"],
    ["Résumé", "r-sum"],
    ["ŁÓDŹ", "lodz"],
    ["!!!", "tavvel"],
    ["日本語", "tavvel"],
    ["Summarize", "summarize"],
  ];
  for (const [name, id] of cases) it(`${name} gives ${id}`, () => expect(slugOf(name)).toBe(id));

  it("takes the first id no stored tavvel holds", () => {
    expect(freeId("a", new Set())).toBe("a");
    expect(freeId("a", new Set(["a", "a-2", "b"]))).toBe("a-3");
  });
});

describe("the YAML text and the record", () => {
  it("reads back the record it was written from", () => {
    const t = { ...full(), broken_reasons: ["Template references undeclared variable 'x'"] };
    const text = yamlOf(t);
    expect(text).not.toContain("broken_reasons");
    expect(text.indexOf("id:")).toBeLessThan(text.indexOf("template:"));
    const parsed = parseYaml(text);
    expect(parsed.ok && tavvelOfValue(parsed.value, now)).toEqual(full());
  });

  it("fills what a short text leaves out as the core does", () => {
    const parsed = parseYaml("id: a\nname: A\ntemplate: T\noutput:\nsystem: ~\n");
    expect(parsed.ok && tavvelOfValue(parsed.value, now)).toEqual({ ...blankTavvel(now), id: "a", name: "A", template: "T" });
  });

  const faulty: { name: string; text: string; message: RegExp; line?: number }[] = [
    { name: "a syntax fault names its line", text: "id: a\nname: [\ntemplate: x\n", message: /./, line: 3 },
    { name: "a key given twice", text: "id: a\nid: b\n", message: /unique/i, line: 2 },
    { name: "a list", text: "- a\n- b\n", message: /^The text must be one mapping/ },
    { name: "a plain word", text: "hello\n", message: /^The text must be one mapping/ },
  ];
  for (const c of faulty) {
    it(`refuses ${c.name}`, () => {
      const parsed = parseYaml(c.text);
      expect(parsed.ok).toBe(false);
      if (parsed.ok) return;
      expect(parsed.message).toMatch(c.message);
      expect(parsed.line).toBe(c.line);
    });
  }

  it("writes the form's changes in place and keeps comments and the other keys", () => {
    const text = "# mine\nid: a\nname: A # the name\nparams: { mode: fast, temperature: 5 }\nsystem: S\ntemplate: |\n  one\n  two\n";
    const parsed = parseYaml(text);
    if (!parsed.ok) throw new Error(parsed.message);
    const t = tavvelOfValue(parsed.value, now);
    const { tavvel } = applyForm(t, { ...formOf(t), name: "B", system: "", mode: "quality" });
    expect(writeIntoYaml(text, tavvel)).toBe(
      "# mine\nid: a\nname: B # the name\nparams: { mode: quality, temperature: 5 }\ntemplate: |\n  one\n  two\n",
    );
  });

  it("quotes a changed value as it needs, and keeps a block of lines one", () => {
    const text = 'id: a\nname: ""\ndescription: "{{x}}"\ntemplate: |\n  one\n  two\n';
    const parsed = parseYaml(text);
    if (!parsed.ok) throw new Error(parsed.message);
    const t = tavvelOfValue(parsed.value, now);
    const { tavvel } = applyForm(t, { ...formOf(t), name: "Plain words", description: "{{y}}", template: "one\nthree\n" });
    expect(writeIntoYaml(text, tavvel)).toBe('id: a\nname: Plain words\ndescription: "{{y}}"\ntemplate: |\n  one\n  three\n');
  });

  it("writes a text that does not read anew from the record", () => {
    expect(writeIntoYaml("name: [", full())).toBe(yamlOf(full()));
  });
});
