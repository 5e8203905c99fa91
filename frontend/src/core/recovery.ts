// The window loads the page again with a mark when its web process died: say so once, and
// drop the mark so a later reload does not repeat it.
export const RECOVERED_MARK = "#recovered";
export const RECOVERED_TEXT =
  "The window's page stopped unexpectedly and was loaded again. Unsaved text is kept as drafts.";

export function announceRecovery(
  where: Pick<Location, "hash" | "pathname" | "search">,
  replace: (url: string) => void,
  say: (text: string) => void,
): boolean {
  if (where.hash !== RECOVERED_MARK) return false;
  replace(where.pathname + where.search);
  say(RECOVERED_TEXT);
  return true;
}
