// A table file's bytes as text. UTF-8 is read (its byte-order mark dropped), and so is UTF-16
// when a byte-order mark declares it; anything else is refused in words that say which
// character set is wanted and how to save the table in it, never guessed at.

export type TableText = { ok: true; text: string } | { ok: false; error: string };

const SAVE_AS_UTF8 =
  "Save it again as UTF-8: in your spreadsheet program choose Save As, pick the CSV format and set the character set to UTF-8 (often listed as “CSV UTF-8”), then choose the table again.";

// The line (from 1) of the byte at `at`.
function lineOf(bytes: Uint8Array, at: number): number {
  let line = 1;
  for (let i = 0; i < at; i++) if (bytes[i] === 0x0a) line++;
  return line;
}

// The first byte at which `bytes` stops being UTF-8, or -1 when all of it is.
function firstNonUtf8(bytes: Uint8Array): number {
  for (let i = 0; i < bytes.length; ) {
    const b = bytes[i]!;
    if (b < 0x80) {
      i++;
      continue;
    }
    const len = b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
    if (len === 0 || i + len > bytes.length) return i;
    for (let k = 1; k < len; k++) if ((bytes[i + k]! & 0xc0) !== 0x80) return i;
    const b1 = bytes[i + 1]!;
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((b === 0xe0 && b1 < 0xa0) || (b === 0xed && b1 > 0x9f) || (b === 0xf0 && b1 < 0x90) || (b === 0xf4 && b1 > 0x8f)) return i;
    i += len;
  }
  return -1;
}

const hex = (b: number) => `0x${b.toString(16).toUpperCase().padStart(2, "0")}`;

export function tableText(bytes: Uint8Array): TableText {
  if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) bytes = bytes.subarray(3);
  else if ((bytes[0] === 0xff && bytes[1] === 0xfe) || (bytes[0] === 0xfe && bytes[1] === 0xff)) {
    const little = bytes[0] === 0xff;
    if (bytes.length % 2 !== 0) return { ok: false, error: `It declares UTF-16 but ends in the middle of a character. ${SAVE_AS_UTF8}` };
    try {
      const text = new TextDecoder(little ? "utf-16le" : "utf-16be", { fatal: true, ignoreBOM: false }).decode(bytes);
      if (text.includes("\0")) return { ok: false, error: `It holds a NUL character, which no text table has. ${SAVE_AS_UTF8}` };
      return { ok: true, text };
    } catch {
      return { ok: false, error: `It declares UTF-16 but is not well-formed UTF-16. ${SAVE_AS_UTF8}` };
    }
  }
  const nul = bytes.indexOf(0);
  if (nul >= 0) {
    return {
      ok: false,
      error: `It holds a NUL byte on line ${lineOf(bytes, nul)}, so it is not a text table (a UTF-16 table without its byte-order mark looks like this). ${SAVE_AS_UTF8}`,
    };
  }
  const bad = firstNonUtf8(bytes);
  if (bad >= 0) {
    return {
      ok: false,
      error: `It is not saved as UTF-8: the byte ${hex(bytes[bad]!)} on line ${lineOf(bytes, bad)} belongs to another character set, such as Windows-1250 or Windows-1252. ${SAVE_AS_UTF8}`,
    };
  }
  return { ok: true, text: new TextDecoder("utf-8").decode(bytes) };
}
