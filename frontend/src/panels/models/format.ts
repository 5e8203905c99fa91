// Figures in words: sizes, speeds, times left and the memory badges.
import type { Badge, Compatibility } from "../../core/api/models";

export function bytesText(n: number): string {
  if (!Number.isFinite(n) || n < 0) return "unknown size";
  const units = ["bytes", "KB", "MB", "GB", "TB"];
  let value = n;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return unit === 0 ? `${n} bytes` : `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

export function durationText(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "unknown";
  if (seconds < 60) return `${Math.max(1, Math.round(seconds))} s`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

const BADGE_WORDS: Record<Badge, string> = {
  green: "Fits this machine",
  yellow: "Tight fit",
  orange: "Barely fits",
  red: "Too large for this machine",
};

// The badge as a labelled element: the words are shown, not only the colour.
export function badgeText(c: Compatibility): string {
  const words = BADGE_WORDS[c.badge] ?? BADGE_WORDS.red;
  return `${words} (needs about ${c.required_gb.toFixed(1)} GB of ${c.available_gb.toFixed(1)} GB)`;
}

export function badgeWords(badge: Badge): string {
  return BADGE_WORDS[badge] ?? BADGE_WORDS.red;
}
