// The page follows the window's appearance, which the app sets from the editor theme
// setting; the web view reports it as the preferred colour scheme.

export type Theme = "light" | "dark";

const query = matchMedia("(prefers-color-scheme: dark)");
const listeners = new Set<(theme: Theme) => void>();

export function currentTheme(): Theme {
  return query.matches ? "dark" : "light";
}

function apply(): void {
  const theme = currentTheme();
  document.documentElement.dataset.theme = theme;
  for (const l of listeners) l(theme);
}

export function followTheme(): void {
  apply();
  query.addEventListener("change", apply);
}

export function onTheme(listener: (theme: Theme) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
