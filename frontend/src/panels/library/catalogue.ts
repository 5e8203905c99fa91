// The library's list: the tavvels that match the search, grouped by their category in the
// order the schema names the categories, an unknown category after those and the tavvels
// without one last. No DOM here.
import type { Tavvel } from "../../core/api/tavvels";

export const CATEGORIES = ["writing", "analysis", "metadata", "translation", "code", "advanced", "formatting"] as const;

export interface Group {
  // The category as stored; null for the tavvels that have none.
  category: string | null;
  title: string;
  tavvels: Tavvel[];
}

export function categoryTitle(category: string | null): string {
  if (category === null) return "Other";
  return category.charAt(0).toLocaleUpperCase() + category.slice(1);
}

const fold = (text: string) => text.toLocaleLowerCase();

// Every word of the query must be found in the tavvel's name, id, description, category or
// tags, in any case; an empty query matches all.
export function matches(tavvel: Tavvel, query: string): boolean {
  const words = fold(query).split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return true;
  const haystack = fold(
    [tavvel.name, tavvel.id, tavvel.description, tavvel.ui?.category ?? "", ...(tavvel.meta?.tags ?? [])].join("\n"),
  );
  return words.every((w) => haystack.includes(w));
}

// A blank category counts as none.
function categoryOf(tavvel: Tavvel): string | null {
  const c = tavvel.ui?.category?.trim();
  return c ? c : null;
}

function rank(category: string | null): number {
  if (category === null) return CATEGORIES.length + 1;
  const i = (CATEGORIES as readonly string[]).indexOf(category);
  return i >= 0 ? i : CATEGORIES.length;
}

// The groups in display order; within a group the tavvels keep the list's order (the core
// sorts by name). Empty groups are left out.
export function groupTavvels(list: readonly Tavvel[], query: string): Group[] {
  const groups = new Map<string | null, Tavvel[]>();
  for (const tavvel of list) {
    if (!matches(tavvel, query)) continue;
    const category = categoryOf(tavvel);
    let members = groups.get(category);
    if (!members) groups.set(category, (members = []));
    members.push(tavvel);
  }
  return [...groups.entries()]
    .sort(([a], [b]) => rank(a) - rank(b) || (a ?? "").localeCompare(b ?? ""))
    .map(([category, tavvels]) => ({ category, title: categoryTitle(category), tavvels }));
}
