// A placement's ids as the tavvels to draw: in the stored order, each once, only those that
// exist and can run (the core stores ids without checking them); and a bar's split into the
// buttons shown and the rest under "More".
import type { Tavvel } from "../../../core/api/tavvels";
import type { PlacementSettings } from "../../../core/api/tavvels-ui";

export function placedTavvels(placement: PlacementSettings, tavvels: readonly Tavvel[]): Tavvel[] {
  if (!placement.enabled) return [];
  const byId = new Map(tavvels.filter((t) => !t.broken_reasons?.length).map((t) => [t.id, t]));
  const seen = new Set<string>();
  const out: Tavvel[] = [];
  for (const id of placement.items) {
    const t = byId.get(id);
    if (!t || seen.has(id)) continue;
    seen.add(id);
    out.push(t);
  }
  return out;
}

export interface BarSplit<T> {
  shown: T[];
  more: T[];
}

// The first `maxVisible` are shown; no limit shows them all.
export function splitBar<T>(items: readonly T[], maxVisible: number | null | undefined): BarSplit<T> {
  const limit = maxVisible === null || maxVisible === undefined ? items.length : Math.max(0, Math.trunc(maxVisible));
  return { shown: items.slice(0, limit), more: items.slice(limit) };
}

// The placement's items with `id` added at the end (where it was, when it is in already) or
// taken out.
export function withItem(items: readonly string[], id: string, on: boolean): string[] {
  if (on) return items.includes(id) ? [...items] : [...items, id];
  return items.filter((i) => i !== id);
}
