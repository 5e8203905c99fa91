// The tavvels run lately, newest first, for the palette's recent list; kept in the page's
// storage, beyond what the palette shows, so a larger limit in the settings has them at once.
import { recentAfterRun } from "./palette-filter";

const RECENT_KEY = "tavvel.palette.recent";
const RECENT_KEPT = 20;

export function readRecent(): string[] {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(RECENT_KEY) ?? "[]");
    return Array.isArray(parsed) ? parsed.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

export function remember(id: string): void {
  try {
    localStorage.setItem(RECENT_KEY, JSON.stringify(recentAfterRun(readRecent(), id, RECENT_KEPT)));
  } catch {
    // Without storage the palette has no recent list; the run itself goes on.
  }
}
