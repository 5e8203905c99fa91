import { describe, expect, it } from "vitest";
import { MAX_COLUMNS, MAX_RECORDS, MAX_TABLE_CHARS, parseCsv, rowValues, type Table } from "./csv";

const table = (text: string): Table => {
  const read = parseCsv(text);
  if (!read.ok) throw new Error(read.error);
  return read.table;
};

describe("reading a CSV table", () => {
  it.each([
    ["plain cells", "A,B\n1,2\n3,4\n", ["A", "B"], [["1", "2"], ["3", "4"]]],
    ["CRLF line ends and no line end at the close", "A,B\r\n1,2\r\n3,4", ["A", "B"], [["1", "2"], ["3", "4"]]],
    ["a byte-order mark before the header", "\uFEFFNAME,CITY\nAcme,Oslo\n", ["NAME", "CITY"], [["Acme", "Oslo"]]],
    ["a quoted cell holding the separator", 'A,B\n"Beta, Ltd",2\n', ["A", "B"], [["Beta, Ltd", "2"]]],
    ["doubled quotes inside a quoted cell", 'A\n"say ""hi"""\n', ["A"], [['say "hi"']]],
    ["a line break inside quotes, LF and CRLF", 'A,B\n"one\ntwo","x\r\ny"\n', ["A", "B"], [["one\ntwo", "x\r\ny"]]],
    ["an empty quoted cell and empty plain cells", 'A,B,C\n"",,\n', ["A", "B", "C"], [["", "", ""]]],
    ["a quote inside a plain cell is text", 'A\n5" nail\n', ["A"], [['5" nail']]],
    ["spaces kept inside cells, trimmed in the header", " A , B \n x , y \n", ["A", "B"], [[" x ", " y "]]],
    ["blank lines are no records", "A\n\n1\n\n\n2\n", ["A"], [["1"], ["2"]]],
    ["semicolons when the header has more of them", "A;B\n1,5;2\n", ["A", "B"], [["1,5", "2"]]],
    ["commas when the header's semicolons are quoted", 'A,"B;C"\n1,2\n', ["A", "B;C"], [["1", "2"]]],
  ])("%s", (_, text, columns, rows) => {
    const t = table(text);
    expect(t.columns).toEqual(columns);
    expect(t.rows).toEqual(rows);
  });

  it("tells the separator it took", () => {
    expect(table("A;B\n1;2\n").separator).toBe(";");
    expect(table("A,B\n1,2\n").separator).toBe(",");
  });

  it("pads a short record, cuts a long one, and says so with the line", () => {
    const t = table('A,B,C\n1\n"two\nlines",2,3,4\n5,6,7\n');
    expect(t.rows).toEqual([
      ["1", "", ""],
      ["two\nlines", "2", "3"],
      ["5", "6", "7"],
    ]);
    expect(t.notes).toEqual([
      "Line 2 has 1 of 3 cells; the missing ones are taken as empty.",
      "Line 3 has 4 cells, more than the 3 columns; the extra ones are left out.",
    ]);
  });

  it.each([
    ["an empty file", "", "The table is empty: its first line should name the columns."],
    ["a header without names", ",,\n1,2,3\n", "The first line of the table names no column."],
    ["a column named twice", "A,B,A\n1,2,3\n", "The column “A” is named twice in the first line."],
    ["a quote left open", 'A\n"open\n\nmore', "The table ends inside a quoted cell that begins on line 2."],
    ["text after a closing quote", 'A,B\n"x"y,2\n', "Line 2: a quoted cell must end at a comma or at the end of the line."],
    ["text after a closing quote, semicolons", 'A;B\n1;"x" ;2\n', "Line 2: a quoted cell must end at a semicolon or at the end of the line."],
  ])("refuses %s in words", (_, text, error) => {
    expect(parseCsv(text)).toEqual({ ok: false, error });
  });

  it("holds to its bounds", () => {
    expect(parseCsv("A\n" + "x".repeat(MAX_TABLE_CHARS))).toEqual({ ok: false, error: "The table is larger than 8 MB; split the file." });
    expect(parseCsv("A\n" + ",".repeat(MAX_COLUMNS) + "\n")).toEqual({ ok: false, error: `Line 2 has more than ${MAX_COLUMNS} cells.` });
    expect(parseCsv("A\n" + ",".repeat(MAX_COLUMNS - 1) + "\n").ok).toBe(true);
    expect(parseCsv("A\n" + "1\n".repeat(MAX_RECORDS + 1))).toEqual({ ok: false, error: `The table has more than ${MAX_RECORDS} rows.` });
    expect(table("A\n" + "1\n".repeat(MAX_RECORDS)).rows).toHaveLength(MAX_RECORDS);
  });
});

describe("a record's values", () => {
  it("keep each named column's cell and leave out empty cells and unnamed columns", () => {
    const t = table("CLIENT,,AMOUNT,DUE\nAcme,note,,2026-01-31\n");
    expect(rowValues(t, t.rows[0]!)).toEqual({ CLIENT: "Acme", DUE: "2026-01-31" });
  });
});
