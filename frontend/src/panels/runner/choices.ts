// What a select of a run's form starts at: the user's last choice for that tavvel, else its
// default, except that a language choice never starts at the language the text is written in
// (a translation into the text's own language is not what anyone asks for first).

// The languages the core's output-language directive knows.
export const DIRECTIVE_LANGUAGES = ["English", "German", "Spanish", "French", "Italian", "Polish"] as const;

// A few words each language uses in nearly every paragraph, and hardly the others.
const MARKERS: Record<(typeof DIRECTIVE_LANGUAGES)[number], string[]> = {
  English: ["the", "and", "of", "to", "is", "that", "with"],
  German: ["der", "die", "und", "das", "ist", "nicht", "mit"],
  Spanish: ["el", "los", "las", "que", "del", "por", "una"],
  French: ["le", "les", "des", "est", "une", "pour", "dans"],
  Italian: ["il", "che", "della", "per", "una", "sono", "gli"],
  Polish: ["i", "w", "nie", "się", "na", "jest", "że"],
};

// The directive language the text reads as, or null when none stands out.
export function guessLanguage(text: string): string | null {
  const words = text.slice(0, 20_000).toLowerCase().match(/\p{L}+/gu) ?? [];
  if (words.length < 5) return null;
  const counts = new Map<string, number>();
  for (const w of words) counts.set(w, (counts.get(w) ?? 0) + 1);
  let best: string | null = null;
  let bestScore = 0;
  for (const [language, markers] of Object.entries(MARKERS)) {
    const score = markers.reduce((sum, m) => sum + (counts.get(m) ?? 0), 0);
    if (score > bestScore) [best, bestScore] = [language, score];
  }
  return bestScore * 20 >= words.length ? best : null;
}

// Whether a select's choices are all languages the directive knows.
export function isLanguageChoice(options: readonly string[]): boolean {
  return options.length > 0 && options.every((o) => (DIRECTIVE_LANGUAGES as readonly string[]).includes(o));
}

// The value a select starts at.
export function initialChoice(options: readonly string[], fallback: string | undefined, remembered: string | null, textLanguage: string | null): string | undefined {
  if (remembered !== null && options.includes(remembered)) return remembered;
  if (isLanguageChoice(options) && textLanguage !== null && (fallback ?? options[0]) === textLanguage) {
    return options.find((o) => o !== textLanguage);
  }
  return fallback;
}

const key = (tavvelId: string, name: string) => `tavvel.choice.${tavvelId}.${name}`;

export function rememberedChoice(tavvelId: string, name: string): string | null {
  try {
    return localStorage.getItem(key(tavvelId, name));
  } catch {
    return null;
  }
}

export function rememberChoice(tavvelId: string, name: string, value: string): void {
  try {
    localStorage.setItem(key(tavvelId, name), value);
  } catch {
    // A page without storage simply starts at the defaults next time.
  }
}
