import { describe, expect, it } from "vitest";
import type { Marker } from "../../core/hub";
import { fixStep } from "./fix";

const text = "Intro.\nThe term is 10 years.\nThe term is 10 years.\n";
const fragment = "The term is 10 years.";
const first = text.indexOf(fragment);
const second = text.indexOf(fragment, first + 1);
const marker = (from: number, to = from + fragment.length, title = "Term"): Marker => ({ from, to, kind: "red", title });

describe("fixStep", () => {
  const cases: { name: string; text: string; markers: Marker[]; want: { from: number; to: number } | null }[] = [
    { name: "the fragment where it was", text, markers: [marker(first)], want: { from: first, to: first + fragment.length } },
    {
      name: "the fragment moved by an edit before it",
      text: "More intro.\n" + text,
      markers: [marker(first + 12)],
      want: { from: first + 12, to: first + 12 + fragment.length },
    },
    { name: "an edit inside the fragment", text: text.replace("10 years", "12 years"), markers: [marker(first)], want: null },
    { name: "the marker gone with its text", text: "Intro.\n", markers: [], want: null },
    { name: "another finding's marker only", text, markers: [marker(first, undefined, "Other")], want: null },
    {
      name: "of two equal fragments, the one nearest its old place",
      text,
      markers: [marker(first), marker(second)],
      want: { from: first, to: first + fragment.length },
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const step = fixStep(c.text, c.markers, { fragment, kind: "red", title: "Term", from: first }, "The term is 5 years.");
      expect(step).toEqual(c.want ? { ...c.want, insert: "The term is 5 years." } : null);
    });
  }
});
