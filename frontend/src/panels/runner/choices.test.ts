import { describe, expect, it } from "vitest";
import { DIRECTIVE_LANGUAGES, guessLanguage, initialChoice } from "./choices";

const languages = [...DIRECTIVE_LANGUAGES];

describe("the language a text reads as", () => {
  it.each([
    ["English", "The seller delivers the goods to the buyer and the buyer pays the price that is agreed with the seller."],
    ["German", "Der Verkäufer liefert die Ware und der Käufer zahlt den Preis, der mit dem Verkäufer vereinbart ist und nicht mehr."],
    ["Polish", "Sprzedawca dostarcza towar i kupujący płaci cenę, która jest ustalona w umowie i nie może się zmienić."],
    [null, "Lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor."],
  ])("%s", (expected, text) => {
    expect(guessLanguage(text)).toBe(expected);
  });
});

describe("the value a choice starts at", () => {
  it.each([
    ["the last choice wins", "Italian", "English", "Italian"],
    ["a last choice no longer offered is ignored", "Japanese", null, "English"],
    ["an English text is not translated into English", null, "English", "German"],
    ["a German text keeps the default English", null, "German", "English"],
    ["an unknown language keeps the default", null, null, "English"],
  ])("%s", (_name, remembered, textLanguage, expected) => {
    expect(initialChoice(languages, "English", remembered, textLanguage)).toBe(expected);
  });
  it("leaves a choice of other things alone", () => {
    expect(initialChoice(["formal", "neutral"], "neutral", null, "English")).toBe("neutral");
  });
});
