// A CSV table as RFC 4180 writes it, with what spreadsheets add: a byte-order mark, a
// semicolon in place of the comma (told from the header line), LF as well as CRLF line ends.
// The first record names the columns. Every bound is checked while reading, so a large or
// hostile file ends in a message rather than in a page that holds it all.

export const MAX_TABLE_CHARS = 8 * 1024 * 1024;
export const MAX_COLUMNS = 500;
export const MAX_RECORDS = 10_000;

export interface Table {
  separator: "," | ";";
  // The header's names, trimmed; an empty name marks a column that is left out.
  columns: string[];
  // One array per record after the header, as long as `columns` (a short record is padded
  // with empty cells, a long one cut).
  rows: string[][];
  // What was set right while reading, in words (a record of another length than the header).
  notes: string[];
}

export type TableResult = { ok: true; table: Table } | { ok: false; error: string };

// The separator of the header line: the one of "," and ";" that occurs more often outside
// quotes; a comma when they tie.
function separatorOf(text: string): "," | ";" {
  let commas = 0;
  let semicolons = 0;
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') quoted = !quoted;
    else if (!quoted && (c === "\n" || c === "\r")) break;
    else if (!quoted && c === ",") commas++;
    else if (!quoted && c === ";") semicolons++;
  }
  return semicolons > commas ? ";" : ",";
}

// The records of the text, each a list of cells. Blank lines (no character at all) are no
// records.
function records(text: string, sep: string): { ok: true; records: string[][]; lines: number[] } | { ok: false; error: string } {
  const out: string[][] = [];
  const lines: number[] = [];
  let record: string[] = [];
  let cell = "";
  let line = 1;
  let recordLine = 1;
  let i = 0;
  // Whether the current record has begun (a separator or a character was read).
  let begun = false;
  // A quote opens a quoted cell only as the cell's first character; elsewhere it is text.
  let atCellStart = true;
  const endCell = () => {
    record.push(cell);
    cell = "";
  };
  const endRecord = (): string | null => {
    if (begun) {
      endCell();
      if (record.length > MAX_COLUMNS) return `Line ${recordLine} has more than ${MAX_COLUMNS} cells.`;
      out.push(record);
      lines.push(recordLine);
      if (out.length > MAX_RECORDS + 1) return `The table has more than ${MAX_RECORDS} rows.`;
    }
    record = [];
    cell = "";
    begun = false;
    return null;
  };
  while (i < text.length) {
    const c = text[i]!;
    if (c === '"' && atCellStart) {
      // A quoted cell: up to the closing quote, a doubled quote standing for one.
      const opened = line;
      begun = true;
      atCellStart = false;
      i++;
      for (;;) {
        if (i >= text.length) return { ok: false, error: `The table ends inside a quoted cell that begins on line ${opened}.` };
        const q = text[i]!;
        if (q === '"') {
          if (text[i + 1] === '"') {
            cell += '"';
            i += 2;
            continue;
          }
          i++;
          break;
        }
        if (q === "\n" || (q === "\r" && text[i + 1] !== "\n")) line++;
        cell += q;
        i++;
      }
      const after = text[i];
      if (after !== undefined && after !== sep && after !== "\n" && after !== "\r") {
        return { ok: false, error: `Line ${line}: a quoted cell must end at a ${sep === "," ? "comma" : "semicolon"} or at the end of the line.` };
      }
      continue;
    }
    if (c === sep) {
      begun = true;
      endCell();
      atCellStart = true;
      i++;
      continue;
    }
    if (c === "\r" || c === "\n") {
      const error = endRecord();
      if (error) return { ok: false, error };
      i += c === "\r" && text[i + 1] === "\n" ? 2 : 1;
      line++;
      recordLine = line;
      atCellStart = true;
      continue;
    }
    begun = true;
    atCellStart = false;
    cell += c;
    i++;
  }
  const error = endRecord();
  if (error) return { ok: false, error };
  return { ok: true, records: out, lines };
}

export function parseCsv(input: string): TableResult {
  if (input.length > MAX_TABLE_CHARS) {
    return { ok: false, error: `The table is larger than ${MAX_TABLE_CHARS / (1024 * 1024)} MB; split the file.` };
  }
  const text = input.startsWith("\uFEFF") ? input.slice(1) : input;
  const separator = separatorOf(text);
  const read = records(text, separator);
  if (!read.ok) return read;
  const [header, ...body] = read.records;
  if (!header) return { ok: false, error: "The table is empty: its first line should name the columns." };
  const columns = header.map((name) => name.trim());
  const seen = new Set<string>();
  for (const name of columns) {
    if (name === "") continue;
    if (seen.has(name)) return { ok: false, error: `The column “${name}” is named twice in the first line.` };
    seen.add(name);
  }
  if (seen.size === 0) return { ok: false, error: "The first line of the table names no column." };
  const notes: string[] = [];
  const rows = body.map((cells, n) => {
    if (cells.length !== columns.length) {
      const line = read.lines[n + 1]!;
      notes.push(
        cells.length < columns.length
          ? `Line ${line} has ${cells.length} of ${columns.length} cells; the missing ones are taken as empty.`
          : `Line ${line} has ${cells.length} cells, more than the ${columns.length} columns; the extra ones are left out.`,
      );
    }
    return columns.map((_, c) => cells[c] ?? "");
  });
  return { ok: true, table: { separator, columns, rows, notes } };
}

// A record as the series takes it: each named column's cell under its name, empty cells left
// out (a placeholder without a value stays as written).
export function rowValues(table: Table, row: readonly string[]): Record<string, string> {
  const values: Record<string, string> = {};
  table.columns.forEach((name, c) => {
    const cell = row[c] ?? "";
    if (name !== "" && cell !== "") values[name] = cell;
  });
  return values;
}
