// A table's bytes as text: UTF-8 and declared UTF-16 are read, anything else is refused with
// words that name the character set problem and the way to save the table as UTF-8.
import { describe, expect, it } from "vitest";
import { tableText } from "./table-text";

const SAVE =
  "Save it again as UTF-8: in your spreadsheet program choose Save As, pick the CSV format and set the character set to UTF-8 (often listed as “CSV UTF-8”), then choose the table again.";
const bytes = (...parts: (number[] | string)[]) =>
  Uint8Array.from(parts.flatMap((p) => (typeof p === "string" ? [...new TextEncoder().encode(p)] : p)));
const utf16 = (text: string, little: boolean) => {
  const out = [little ? 0xff : 0xfe, little ? 0xfe : 0xff];
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    out.push(...(little ? [c & 0xff, c >> 8] : [c >> 8, c & 0xff]));
  }
  return Uint8Array.from(out);
};

describe("reading a table's bytes", () => {
  it.each([
    ["UTF-8", bytes("NAME,CITY\nBožena,Brno\n"), "NAME,CITY\nBožena,Brno\n"],
    ["UTF-8 with its byte-order mark", bytes([0xef, 0xbb, 0xbf], "A\n1\n"), "A\n1\n"],
    ["UTF-16 LE declared by its mark", utf16("NAME\nBožena\n", true), "NAME\nBožena\n"],
    ["UTF-16 BE declared by its mark", utf16("NAME\nŁódź\n", false), "NAME\nŁódź\n"],
    ["an empty file", bytes(), ""],
  ])("reads %s", (_label, input, want) => {
    expect(tableText(input)).toEqual({ ok: true, text: want });
  });

  it.each([
    // "Božena" in Windows-1250: ž is 0x9E.
    [
      "Windows-1250 text",
      bytes("NAME,CITY\nBo", [0x9e], "ena,Brno\n"),
      `It is not saved as UTF-8: the byte 0x9E on line 2 belongs to another character set, such as Windows-1250 or Windows-1252. ${SAVE}`,
    ],
    [
      "a lone lead byte at the end",
      bytes("A\n", [0xc5]),
      `It is not saved as UTF-8: the byte 0xC5 on line 2 belongs to another character set, such as Windows-1250 or Windows-1252. ${SAVE}`,
    ],
    [
      "an overlong form",
      bytes([0xc0, 0xaf]),
      `It is not saved as UTF-8: the byte 0xC0 on line 1 belongs to another character set, such as Windows-1250 or Windows-1252. ${SAVE}`,
    ],
    [
      "a NUL byte",
      bytes("A\n1", [0], "2\n"),
      `It holds a NUL byte on line 2, so it is not a text table (a UTF-16 table without its byte-order mark looks like this). ${SAVE}`,
    ],
    ["UTF-16 cut in a character", Uint8Array.from([0xff, 0xfe, 0x41]), `It declares UTF-16 but ends in the middle of a character. ${SAVE}`],
    ["UTF-16 with a lone surrogate", Uint8Array.from([0xff, 0xfe, 0x00, 0xd8, 0x41, 0x00]), `It declares UTF-16 but is not well-formed UTF-16. ${SAVE}`],
    ["UTF-16 holding a NUL", Uint8Array.from([0xff, 0xfe, 0x41, 0x00, 0x00, 0x00]), `It holds a NUL character, which no text table has. ${SAVE}`],
  ])("refuses %s in words", (_label, input, want) => {
    expect(tableText(input)).toEqual({ ok: false, error: want });
  });
});
