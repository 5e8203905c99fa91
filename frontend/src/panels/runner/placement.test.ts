// A result placed where the edits made during the run moved the text it ran on, through the
// editor's own marker layer: the mapping is CodeMirror's, the decision the runner's.
import { EditorState } from "@codemirror/state";
import { describe, expect, it } from "vitest";
import { markerField, markersOf, setMarkersEffect } from "../editor/markers";
import { CHANGED, GONE, insertion, placeResult } from "./placement";

const doc = "# Notes\n\nThe seller delivers.\nA penalty of 5% applies.\n";
const ran = "A penalty of 5% applies.";
const from = doc.indexOf(ran);

// The document with the run's text marked, then the edits made while the run went on.
function afterEdits(edits: { from: number; to?: number; insert?: string }[]) {
  let state = EditorState.create({ doc, extensions: [markerField()] });
  state = state.update({ effects: setMarkersEffect("run", [{ from, to: from + ran.length, kind: "target", title: "" }]) }).state;
  for (const e of edits) state = state.update({ changes: { from: e.from, to: e.to ?? e.from, insert: e.insert ?? "" } }).state;
  const text = state.doc.toString();
  const now = markersOf(state, "run")[0] ?? null;
  return { text, now, placed: placeResult(ran, now, text, 3) };
}

describe("placing a result after edits made during the run", () => {
  it.each([
    ["no edit", [], 0],
    ["a line typed above", [{ from: 0, insert: "Draft\n" }], 6],
    ["a word deleted above", [{ from: doc.indexOf("seller "), to: doc.indexOf("seller ") + 7 }], -7],
    ["text typed after it", [{ from: doc.length, insert: "Signed.\n" }], 0],
    ["text typed right before it", [{ from, insert: "Note: " }], 6],
  ])("replaces the text where %s left it", (_name, edits, shift) => {
    const { text, placed } = afterEdits(edits);
    expect(placed).toEqual({ mode: "replace", from: from + shift, to: from + shift + ran.length });
    if (placed.mode === "replace") expect(text.slice(placed.from, placed.to)).toBe(ran);
  });

  it("offers the result for insertion only, after the text, when the text itself changed", () => {
    const at5 = from + ran.indexOf("5%");
    const { text, now, placed } = afterEdits([{ from: at5, to: at5 + 1, insert: "7" }]);
    expect(now).not.toBeNull();
    expect(placed).toEqual({ mode: "insert", at: now!.to, why: CHANGED });
    expect(text.slice(0, now!.to).endsWith("A penalty of 7% applies.")).toBe(true);
  });

  it("offers it at the cursor when the text was deleted whole", () => {
    const { now, placed } = afterEdits([{ from, to: from + ran.length + 1 }]);
    expect(now).toBeNull();
    expect(placed).toEqual({ mode: "insert", at: 3, why: GONE });
  });
});

describe("the inserted text", () => {
  it.each([
    ["at the end of a line, after text", "ab\ncd", 2, "X", "\n\nX"],
    ["at the start of a line", "ab\ncd", 3, "X", "X\n"],
    ["at the end of the document after a line break", "ab\n", 3, "X", "X"],
    ["a result that ends its own line", "ab\ncd", 3, "X\n", "X\n"],
  ])("%s", (_name, text, at, result, expected) => {
    expect(insertion(text, at, result)).toBe(expected);
  });
});
