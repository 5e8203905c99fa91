// Two texts side by side, line by line: the lines both share are lined up, the differing
// ones marked. Bounded for large files: the shared start and end are cut off first, the
// rest is lined up only while it takes few edits, and only so many rows are kept.

// Edits the line-up looks for before it gives up and shows the middle as one changed block.
export const COMPARE_MAX_EDITS = 400;
// Rows kept for the view; the rest is counted in `omitted`.
export const COMPARE_MAX_ROWS = 600;
// Unchanged lines kept around each change.
export const COMPARE_CONTEXT = 2;

// One row: a line of each side (null where that side has none), 1-based line numbers; or,
// with `skipped`, that many unchanged lines left out.
export interface CompareRow {
  mine: string | null;
  disk: string | null;
  mineLine: number | null;
  diskLine: number | null;
  changed: boolean;
  skipped?: number;
}

export interface Comparison {
  rows: CompareRow[];
  // Rows past COMPARE_MAX_ROWS, not kept.
  omitted: number;
  // The middle took too many edits to line up: it is shown as one changed block.
  rough: boolean;
  // Lines that differ, on each side.
  changedMine: number;
  changedDisk: number;
}

type Op = "same" | "mine" | "disk";

// The shortest edit script of `a` into `b` ("mine": a line only in `a`, "disk": only in
// `b`), or null when it takes more than `maxEdits` edits.
function editScript(a: readonly string[], b: readonly string[], maxEdits: number): Op[] | null {
  const n = a.length;
  const m = b.length;
  const max = Math.min(n + m, maxEdits);
  const off = max + 1;
  const v = new Int32Array(2 * max + 3);
  const trace: Int32Array[] = [];
  for (let d = 0; d <= max; ++d) {
    trace.push(v.slice());
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[off + k - 1]! < v[off + k + 1]!) ? v[off + k + 1]! : v[off + k - 1]! + 1;
      let y = x - k;
      while (x < n && y < m && a[x] === b[y]) {
        ++x;
        ++y;
      }
      v[off + k] = x;
      if (x >= n && y >= m) return backtrack(trace, d, n, m, off);
    }
  }
  return null;
}

function backtrack(trace: Int32Array[], edits: number, n: number, m: number, off: number): Op[] {
  const ops: Op[] = [];
  let x = n;
  let y = m;
  for (let d = edits; d > 0; --d) {
    const v = trace[d]!;
    const k = x - y;
    const down = k === -d || (k !== d && v[off + k - 1]! < v[off + k + 1]!);
    const prevK = down ? k + 1 : k - 1;
    const prevX = v[off + prevK]!;
    const prevY = prevX - prevK;
    while (x > prevX && y > prevY) {
      ops.push("same");
      --x;
      --y;
    }
    ops.push(down ? "disk" : "mine");
    x = prevX;
    y = prevY;
  }
  while (x-- > 0) ops.push("same");
  return ops.reverse();
}

export function splitLines(text: string): string[] {
  return text.split(/\r\n|\n|\r/);
}

// Lines side by side: runs of removed and added lines are paired row by row.
function pairRows(mine: readonly string[], disk: readonly string[], ops: readonly Op[], at: [number, number]): CompareRow[] {
  const rows: CompareRow[] = [];
  let [i, j] = at;
  for (let o = 0; o < ops.length; ) {
    if (ops[o] === "same") {
      rows.push({ mine: mine[i]!, disk: disk[j]!, mineLine: i + 1, diskLine: j + 1, changed: false });
      ++i;
      ++j;
      ++o;
      continue;
    }
    const left: number[] = [];
    const right: number[] = [];
    for (; o < ops.length && ops[o] !== "same"; ++o) {
      if (ops[o] === "mine") left.push(i++);
      else right.push(j++);
    }
    for (let r = 0; r < Math.max(left.length, right.length); ++r) {
      const l = left[r];
      const d = right[r];
      rows.push({
        mine: l === undefined ? null : mine[l]!,
        disk: d === undefined ? null : disk[d]!,
        mineLine: l === undefined ? null : l + 1,
        diskLine: d === undefined ? null : d + 1,
        changed: true,
      });
    }
  }
  return rows;
}

// Keeps the changed rows and COMPARE_CONTEXT unchanged ones around each; longer unchanged
// runs become one `skipped` row.
function withContext(rows: readonly CompareRow[]): CompareRow[] {
  const keep = new Uint8Array(rows.length);
  rows.forEach((r, i) => {
    if (!r.changed) return;
    for (let c = Math.max(0, i - COMPARE_CONTEXT); c <= Math.min(rows.length - 1, i + COMPARE_CONTEXT); ++c) keep[c] = 1;
  });
  const out: CompareRow[] = [];
  let skipped = 0;
  const flush = () => {
    if (skipped > 0) out.push({ mine: null, disk: null, mineLine: null, diskLine: null, changed: false, skipped });
    skipped = 0;
  };
  rows.forEach((r, i) => {
    if (keep[i]) {
      flush();
      out.push(r);
    } else ++skipped;
  });
  flush();
  return out;
}

export function compareLines(mineText: string, diskText: string): Comparison {
  const mine = splitLines(mineText);
  const disk = splitLines(diskText);
  let start = 0;
  while (start < mine.length && start < disk.length && mine[start] === disk[start]) ++start;
  let end = 0;
  while (end < mine.length - start && end < disk.length - start && mine[mine.length - 1 - end] === disk[disk.length - 1 - end]) ++end;
  const midMine = mine.slice(start, mine.length - end);
  const midDisk = disk.slice(start, disk.length - end);
  let ops = editScript(midMine, midDisk, COMPARE_MAX_EDITS);
  const rough = ops === null;
  ops ??= [...midMine.map((): Op => "mine"), ...midDisk.map((): Op => "disk")];
  // The unchanged start and end only give context rows, so a few of each are enough.
  const lead = Math.min(start, COMPARE_CONTEXT + 1);
  const tail = Math.min(end, COMPARE_CONTEXT + 1);
  const all: Op[] = [...Array<Op>(lead).fill("same"), ...ops, ...Array<Op>(tail).fill("same")];
  const rows = withContext(pairRows(mine, disk, all, [start - lead, start - lead]));
  if (start - lead > 0) rows.unshift({ mine: null, disk: null, mineLine: null, diskLine: null, changed: false, skipped: start - lead });
  if (end - tail > 0) rows.push({ mine: null, disk: null, mineLine: null, diskLine: null, changed: false, skipped: end - tail });
  const merged = mergeSkips(rows);
  return {
    rows: merged.slice(0, COMPARE_MAX_ROWS),
    omitted: Math.max(0, merged.length - COMPARE_MAX_ROWS),
    rough,
    changedMine: ops.filter((o) => o === "mine").length,
    changedDisk: ops.filter((o) => o === "disk").length,
  };
}

function mergeSkips(rows: CompareRow[]): CompareRow[] {
  const out: CompareRow[] = [];
  for (const r of rows) {
    const last = out[out.length - 1];
    if (r.skipped && last?.skipped) last.skipped += r.skipped;
    else out.push(r);
  }
  return out;
}

// The changes that turn `old` into `next` ("\n" between lines), one per run of differing
// lines, so that the lines between two changes stay as they are (and the view's place
// with them). Past COMPARE_MAX_EDITS the whole differing middle is one change.
export function lineEdits(old: string, next: string): { from: number; to: number; insert: string }[] {
  const a = old.split("\n");
  const b = next.split("\n");
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) ++start;
  let end = 0;
  while (end < a.length - start && end < b.length - start && a[a.length - 1 - end] === b[b.length - 1 - end]) ++end;
  const midA = a.slice(start, a.length - end);
  const midB = b.slice(start, b.length - end);
  const ops = editScript(midA, midB, COMPARE_MAX_EDITS) ?? [...midA.map((): Op => "mine"), ...midB.map((): Op => "disk")];
  // Offsets in `old + "\n"`: every line then ends with its own break.
  let pos = 0;
  for (let i = 0; i < start; ++i) pos += a[i]!.length + 1;
  let i = start;
  let j = start;
  const edits: { from: number; to: number; insert: string }[] = [];
  for (let o = 0; o < ops.length; ) {
    if (ops[o] === "same") {
      pos += a[i++]!.length + 1;
      ++j;
      ++o;
      continue;
    }
    const from = pos;
    let insert = "";
    for (; o < ops.length && ops[o] !== "same"; ++o) {
      if (ops[o] === "mine") pos += a[i++]!.length + 1;
      else insert += `${b[j++]!}\n`;
    }
    edits.push({ from, to: pos, insert });
  }
  // An edit reaching past the real end: the added break moves before it (or, when lines
  // are replaced, is dropped from both sides).
  const last = edits[edits.length - 1];
  if (last && last.to > old.length) {
    if (last.insert === "") last.from -= 1;
    else if (last.from === last.to) {
      last.from -= 1;
      last.insert = `\n${last.insert.slice(0, -1)}`;
    } else last.insert = last.insert.slice(0, -1);
    last.to -= 1;
  }
  return edits;
}
