import { describe, expect, it } from "vitest";
import type { Marker } from "../../core/hub";
import { fixStep, inPlace, sentenceAround, sentenceStep } from "./fix";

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

describe("sentenceAround", () => {
  const cases: { name: string; text: string; fragment: string; want: string }[] = [
    {
      name: "the tail of a sentence, its stop kept",
      text: "# Liability\n\nNothing else applies. Liability under this Agreement shall not exceed the fees paid. Then more.\n",
      fragment: "shall not exceed the fees paid",
      want: "Liability under this Agreement shall not exceed the fees paid.",
    },
    { name: "a list item without its mark", text: "- The term is 10 years. It renews.\n", fragment: "10 years", want: "The term is 10 years." },
    { name: "never past a blank line", text: "First part\n\nof it here. Next.", fragment: "of it", want: "of it here." },
    { name: "Polish", text: "Umowa obowiązuje 2 lata. Kupujący płaci w ciągu 90 dni. Koniec.", fragment: "w ciągu 90 dni", want: "Kupujący płaci w ciągu 90 dni." },
    { name: "Japanese", text: "本契約は二年間有効とする。買主は九十日以内に支払う。以上。", fragment: "九十日以内", want: "買主は九十日以内に支払う。" },
    { name: "a fragment that opens its sentence", text: "First one. The term is 10 years. Last.", fragment: "The term", want: "The term is 10 years." },
    { name: "a fragment over two sentences", text: "One two. Three four. Five.", fragment: "two. Three", want: "One two. Three four." },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const from = c.text.indexOf(c.fragment);
      const span = sentenceAround(c.text, { from, to: from + c.fragment.length });
      expect(c.text.slice(span.from, span.to)).toBe(c.want);
    });
  }
});

describe("a rewrite in place", () => {
  const sentence = "Liability under this Agreement shall not exceed the fees paid.";
  const part = "shall not exceed the fees paid";
  const at = { from: sentence.indexOf(part), to: sentence.indexOf(part) + part.length };
  it("of the fragment keeps the rest of its sentence around it", () => {
    expect(inPlace(sentence, at, "is capped at twice the fees", false)).toEqual({
      before: [
        { text: "Liability under this Agreement ", kind: "same" },
        { text: part, kind: "removed" },
        { text: ".", kind: "same" },
      ],
      after: [
        { text: "Liability under this Agreement ", kind: "same" },
        { text: "is capped at twice the fees", kind: "added" },
        { text: ".", kind: "same" },
      ],
    });
  });
  it("of the sentence replaces it whole", () => {
    expect(inPlace(sentence, at, " Each Party's liability is capped. ", true)).toEqual({
      before: [{ text: sentence, kind: "removed" }],
      after: [{ text: "Each Party's liability is capped.", kind: "added" }],
    });
  });

  const doc = `Intro.\n\n${sentence} The rest.\n`;
  const from = doc.indexOf(part);
  const flagged = { fragment: part, kind: "red", title: "Cap", from };
  const mark = (text: string): Marker[] => {
    const f = text.indexOf(part);
    return f < 0 ? [] : [{ from: f, to: f + part.length, kind: "red", title: "Cap" }];
  };
  const rewrite = "Each Party's total liability shall not exceed the fees paid in the year of the claim.";
  const steps: { name: string; text: string; want: string | null }[] = [
    { name: "the sentence as it was", text: doc, want: `Intro.\n\n${rewrite} The rest.\n` },
    { name: "moved by an edit before it", text: `More.\n${doc}`, want: `More.\nIntro.\n\n${rewrite} The rest.\n` },
    { name: "its sentence edited outside the fragment", text: doc.replace("under this", "under the"), want: null },
    { name: "the fragment edited", text: doc.replace("fees paid", "fees due"), want: null },
  ];
  for (const c of steps) {
    it(`replaces ${c.name}`, () => {
      const step = sentenceStep(c.text, mark(c.text), flagged, sentence, ` ${rewrite}\n`);
      const out = step ? c.text.slice(0, step.from) + step.insert + c.text.slice(step.to) : null;
      expect(out).toBe(c.want);
    });
  }
});
