// The marker layer of a document: ranges drawn over the text for their owner (the runner's
// findings, the chat's markers), kept in the document's state so that every edit moves them
// and each tab keeps its own. A marker whose text is deleted whole goes with it.
import { StateEffect, StateField, type EditorState, type Extension } from "@codemirror/state";
import { Decoration, EditorView, type DecorationSet } from "@codemirror/view";
import type { Marker } from "../../core/hub";

interface Spec {
  owner: string;
  kind: string;
  title: string;
}

const setMarkers = StateEffect.define<{ owner: string; markers: readonly Marker[] }>();
const clearMarkers = StateEffect.define<string>();

// A kind reaches the page only as part of a class name.
function kindOf(kind: string): string {
  return /^[a-z][a-z-]{0,30}$/.test(kind) ? kind : "note";
}

function decoration(owner: string, marker: Marker): Decoration {
  const kind = kindOf(marker.kind);
  return Decoration.mark({
    class: `cm-marker cm-marker-${kind}`,
    attributes: { title: marker.title, "data-marker-owner": owner },
    owner,
    kind,
    title: marker.title,
  } as Parameters<typeof Decoration.mark>[0] & Spec);
}

const field = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(set, tr) {
    let next = set.map(tr.changes);
    for (const effect of tr.effects) {
      if (effect.is(clearMarkers) || effect.is(setMarkers)) {
        const owner = effect.is(clearMarkers) ? effect.value : effect.value.owner;
        next = next.update({ filter: (_f, _t, d) => (d.spec as Spec).owner !== owner });
      }
      if (effect.is(setMarkers)) {
        const length = tr.state.doc.length;
        const added = effect.value.markers
          .map((m) => ({ from: Math.max(0, Math.min(m.from, length)), to: Math.max(0, Math.min(m.to, length)), m }))
          .filter((r) => r.to > r.from)
          .sort((a, b) => a.from - b.from || a.to - b.to)
          .map((r) => decoration(effect.value.owner, r.m).range(r.from, r.to));
        next = next.update({ add: added, sort: true });
      }
    }
    return next;
  },
  provide: (f) => EditorView.decorations.from(f),
});

export function markerField(): Extension {
  return field;
}

export function setMarkersEffect(owner: string, markers: readonly Marker[]): StateEffect<unknown> {
  return setMarkers.of({ owner, markers });
}

export function clearMarkersEffect(owner: string): StateEffect<unknown> {
  return clearMarkers.of(owner);
}

// The owner's markers where they are now, in document order.
export function markersOf(state: EditorState, owner: string): Marker[] {
  const out: Marker[] = [];
  const set = state.field(field, false);
  if (!set) return out;
  set.between(0, state.doc.length, (from, to, d) => {
    const spec = d.spec as Spec;
    if (spec.owner === owner) out.push({ from, to, kind: spec.kind, title: spec.title });
  });
  return out;
}

// Whether a state carries any of the owner's markers.
export function hasMarkers(state: EditorState, owner: string): boolean {
  return markersOf(state, owner).length > 0;
}
