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
