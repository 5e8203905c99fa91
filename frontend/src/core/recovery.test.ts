import { describe, expect, it } from "vitest";
import { announceRecovery, RECOVERED_TEXT } from "./recovery";

describe("the page loaded again after a crash", () => {
  const cases: { hash: string; search: string; said: string[]; url: string[] }[] = [
    { hash: "#recovered", search: "", said: [RECOVERED_TEXT], url: ["/index.html"] },
    { hash: "#recovered", search: "?a=1", said: [RECOVERED_TEXT], url: ["/index.html?a=1"] },
    { hash: "", search: "", said: [], url: [] },
    { hash: "#recovered-not", search: "", said: [], url: [] },
  ];
  it.each(cases)("hash $hash", ({ hash, search, said, url }) => {
    const saidNow: string[] = [];
    const urls: string[] = [];
    const shown = announceRecovery(
      { hash, pathname: "/index.html", search },
      (u) => urls.push(u),
      (t) => saidNow.push(t),
    );
    expect(shown).toBe(said.length > 0);
    expect(saidNow).toEqual(said);
    expect(urls).toEqual(url);
  });
});
