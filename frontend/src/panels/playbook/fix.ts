// Where a chosen rewrite goes: in place of the flagged fragment, and only while the fragment
// still stands where its marker has moved to. Edits made since the check move the marker;
// an edit inside the fragment, or its deletion, leaves nothing to replace.
import type { Marker, TextStep } from "../../core/hub";

export interface Flagged {
  // The fragment's text as the document held it when the check marked it.
  fragment: string;
  kind: string;
  title: string;
  // Where it was then, to choose between markers of the same title.
  from: number;
}

// The marker of `flagged` among the owner's markers now, whose text is still the fragment.
export function standing(text: string, markers: readonly Marker[], flagged: Flagged): Marker | null {
  let best: Marker | null = null;
  for (const m of markers) {
    if (m.kind !== flagged.kind || m.title !== flagged.title) continue;
    if (text.slice(m.from, m.to) !== flagged.fragment) continue;
    if (!best || Math.abs(m.from - flagged.from) < Math.abs(best.from - flagged.from)) best = m;
  }
  return best;
}

// The one step that puts `replacement` in place of the fragment; null when it no longer stands.
export function fixStep(text: string, markers: readonly Marker[], flagged: Flagged, replacement: string): TextStep | null {
  const at = standing(text, markers, flagged);
  return at ? { from: at.from, to: at.to, insert: replacement } : null;
}

export interface Span {
  from: number;
  to: number;
}

// Block marks a sentence at the start of its paragraph leaves out: list items, headings,
// quotes.
const BLOCK_MARK = /^[ \t]*(?:[-*+][ \t]+|\d{1,9}[.)][ \t]+|#{1,6}[ \t]+|>[ \t]?)+/;

// The sentences of the paragraph around `span` that the span touches, as one span without the
// white space around it; the span itself when no sentence can be told.
export function sentenceAround(text: string, span: Span): Span {
  const blank = /\n[ \t]*\r?\n/g;
  let start = 0;
  let end = text.length;
  for (let m = blank.exec(text); m; m = blank.exec(text)) {
    if (m.index + m[0].length <= span.from) start = m.index + m[0].length;
    else if (m.index >= span.to) {
      end = m.index;
      break;
    }
  }
  const paragraph = text.slice(start, end);
  let from = span.from;
  let to = span.to;
  const segmenter = new Intl.Segmenter(undefined, { granularity: "sentence" });
  for (const s of segmenter.segment(paragraph)) {
    const a = start + s.index;
    const b = a + s.segment.length;
    if (b <= span.from || a >= span.to) continue;
    from = Math.min(from, a);
    to = Math.max(to, b);
  }
  while (to > span.to && /\s/.test(text[to - 1]!)) to -= 1;
  while (from < span.from && /\s/.test(text[from]!)) from += 1;
  if (from === start) {
    const mark = BLOCK_MARK.exec(text.slice(from, span.from));
    if (mark) from += mark[0].length;
  }
  return { from, to };
}

// One piece of a clause as shown before or after a rewrite.
export interface Piece {
  text: string;
  kind: "same" | "removed" | "added";
}

// The sentence before and after a rewrite: the fragment (or the whole sentence) struck out,
// and the rewrite in its place. `fragment` counts within `sentence`.
export function inPlace(sentence: string, fragment: Span, rewrite: string, wholeSentence: boolean): { before: Piece[]; after: Piece[] } {
  if (wholeSentence) return { before: [{ text: sentence, kind: "removed" }], after: [{ text: rewrite.trim(), kind: "added" }] };
  const head = sentence.slice(0, fragment.from);
  const tail = sentence.slice(fragment.to);
  const around = (middle: Piece): Piece[] =>
    [{ text: head, kind: "same" as const }, middle, { text: tail, kind: "same" as const }].filter((p) => p.text !== "");
  return {
    before: around({ text: sentence.slice(fragment.from, fragment.to), kind: "removed" }),
    after: around({ text: rewrite, kind: "added" }),
  };
}

// The step of a rewrite of the whole sentence: only while the fragment still stands and the
// sentence around it reads as it did when the rewrite was asked for.
export function sentenceStep(text: string, markers: readonly Marker[], flagged: Flagged, sentence: string, rewrite: string): TextStep | null {
  const at = standing(text, markers, flagged);
  if (!at) return null;
  const span = sentenceAround(text, at);
  if (text.slice(span.from, span.to) !== sentence) return null;
  return { from: span.from, to: span.to, insert: rewrite.trim() };
}
