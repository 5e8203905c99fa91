// The palette's list: with nothing typed, the recently run tavvels first (when the settings
// show them) and then all by name; with a query, the tavvels whose name (or id) holds its
// letters in order, the closest first: the name's start, then a word's start, then anywhere
// in one piece, then scattered with the fewest gaps.
import type { CommandPaletteSettings } from "../../../core/api/tavvels-ui";

export interface PaletteEntry<T> {
  item: T;
  recent: boolean;
}

interface Named {
  id: string;
  name: string;
}

const WORD_START = /[\s\-_./]/;

// How well `query` (lower case, no blanks at the ends) matches `text`; null for no match.
export function matchScore(query: string, text: string): number | null {
  const t = text.toLowerCase();
  if (!query) return 0;
  const at = t.indexOf(query);
  if (at === 0) return 4000 - t.length;
  if (at > 0) {
    // The earliest occurrence at a word's start counts above one inside a word.
    for (let i = at; i >= 0; i = t.indexOf(query, i + 1)) {
      if (WORD_START.test(t[i - 1] ?? "")) return 3000 - i;
    }
    return 2000 - at;
  }
  // The letters in order, each at its earliest place; gaps between them cost.
  let pos = -1;
  let gaps = 0;
  for (const ch of query) {
    const next = t.indexOf(ch, pos + 1);
    if (next < 0) return null;
    if (pos >= 0 && next > pos + 1) gaps += next - pos - 1;
    pos = next;
  }
  return 1000 - gaps;
}

export function paletteEntries<T extends Named>(
  items: readonly T[],
  query: string,
  recentIds: readonly string[],
  settings: Pick<CommandPaletteSettings, "show_recent" | "recent_limit">,
): PaletteEntry<T>[] {
  const byName = (a: T, b: T) => a.name.localeCompare(b.name) || a.id.localeCompare(b.id);
  const shownRecent = settings.show_recent ? recentIds.slice(0, Math.max(0, settings.recent_limit)) : [];
  const recentRank = new Map(shownRecent.map((id, i) => [id, i]));
  const q = query.trim().toLowerCase();
  if (!q) {
    const recent = shownRecent.flatMap((id) => items.filter((t) => t.id === id).slice(0, 1));
    const rest = items.filter((t) => !recentRank.has(t.id)).sort(byName);
    return [...recent.map((item) => ({ item, recent: true })), ...rest.map((item) => ({ item, recent: false }))];
  }
  const scored: { item: T; score: number }[] = [];
  for (const item of items) {
    const name = matchScore(q, item.name);
    const id = matchScore(q, item.id);
    // The id counts a little less: the user reads the name.
    const score = Math.max(name ?? -Infinity, id === null ? -Infinity : id - 1);
    if (score > -Infinity) scored.push({ item, score });
  }
  scored.sort(
    (a, b) =>
      b.score - a.score ||
      (recentRank.get(a.item.id) ?? Infinity) - (recentRank.get(b.item.id) ?? Infinity) ||
      byName(a.item, b.item),
  );
  return scored.map(({ item }) => ({ item, recent: recentRank.has(item.id) }));
}

// The recent list after running `id`: it first, each id once, at most `keep` long.
export function recentAfterRun(recent: readonly string[], id: string, keep: number): string[] {
  return [id, ...recent.filter((r) => r !== id)].slice(0, Math.max(0, keep));
}
