#!/usr/bin/env python3
"""How much of pdftotext's reading order our PDF converter keeps.

For each PDF, the text of `convert-file` (marks of headings, picture links and markers, and
backslash escapes taken away) and of `pdftotext -enc UTF-8` (line-end hyphens before a
lower-case letter joined, the way our converter joins them) are cut into lower-case words,
and every run of six consecutive words of pdftotext's text is looked for among ours (as
multisets: a run found twice in theirs must be twice in ours). The share found is the score;
words in another order, or run together across a gutter, break the runs they sit in.

    bench/pdf_reading_order.py [--convert build/bin/convert-file] FILE.pdf ...
    bench/pdf_reading_order.py --find /usr/share/doc [--max-pages 40]

`--find` takes every PDF under the folder whose pages pdftotext lays out in two or more
columns of text side by side (its -bbox-layout blocks), with at most --max-pages pages.
Prints one line per file and the share over all runs of all files."""

import argparse
import collections
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

RUN = 6
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CONVERT = os.path.join(HERE, "..", "build", "bin", "convert-file")

WORD = re.compile(r"\w+", re.UNICODE)


def words(text):
    return [w.lower() for w in WORD.findall(text)]


def ours_text(convert, pdf):
    out = subprocess.run([convert, pdf], capture_output=True, timeout=300)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.decode("utf-8", "replace").strip())
    md = json.loads(out.stdout)["markdown"]
    md = re.sub(r"<!--.*?-->", " ", md, flags=re.S)
    md = re.sub(r"!\[[^\]]*\]\([^)]*\)", " ", md)
    md = re.sub(r"(?m)^#+ ", "", md)
    md = re.sub(r"\\([!-/:-@\[-`{-~])", r"\1", md)
    return md


def theirs_text(pdf):
    out = subprocess.run(["pdftotext", "-enc", "UTF-8", pdf, "-"], capture_output=True,
                         timeout=300)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.decode("utf-8", "replace").strip())
    text = out.stdout.decode("utf-8", "replace")
    return re.sub(r"(\w)[-\u2010]\n(?=[^\W\d_A-Z])", r"\1", text)


def runs(ws):
    return collections.Counter(tuple(ws[i:i + RUN]) for i in range(len(ws) - RUN + 1))


def score(ours, theirs):
    mine = runs(words(ours))
    ref = runs(words(theirs))
    total = sum(ref.values())
    found = sum(min(n, mine[r]) for r, n in ref.items())
    return found, total


def pages(pdf):
    out = subprocess.run(["pdfinfo", pdf], capture_output=True, timeout=60)
    m = re.search(rb"^Pages:\s+(\d+)", out.stdout, re.M)
    return int(m.group(1)) if m else 0


def multi_column(pdf, max_pages):
    """True when pdftotext finds, on some page, blocks of several lines side by side."""
    n = pages(pdf)
    if n == 0 or n > max_pages:
        return False
    out = subprocess.run(["pdftotext", "-bbox-layout", "-l", "3", pdf, "-"],
                         capture_output=True, timeout=120)
    if out.returncode != 0:
        return False
    try:
        root = ET.fromstring(re.sub(rb"<!DOCTYPE[^>]*>", b"", out.stdout))
    except ET.ParseError:
        return False
    ns = "{http://www.w3.org/1999/xhtml}"
    for page in root.iter(ns + "page"):
        width = float(page.get("width"))
        blocks = []
        for b in page.iter(ns + "block"):
            lines = len(list(b.iter(ns + "line")))
            box = [float(b.get(k)) for k in ("xMin", "yMin", "xMax", "yMax")]
            if lines >= 4 and box[2] - box[0] > 0.2 * width:
                blocks.append(box)
        for a in blocks:
            for b in blocks:
                side = a[2] < b[0]
                height = min(a[3], b[3]) - max(a[1], b[1])
                if side and height > 0.5 * min(a[3] - a[1], b[3] - b[1]):
                    return True
    return False


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("files", nargs="*")
    ap.add_argument("--convert", default=DEFAULT_CONVERT)
    ap.add_argument("--find", help="take the multi-column PDFs under this folder")
    ap.add_argument("--max-pages", type=int, default=40)
    args = ap.parse_args()
    files = list(args.files)
    if args.find:
        for dirpath, _, names in os.walk(args.find):
            for name in sorted(names):
                if name.lower().endswith(".pdf"):
                    path = os.path.join(dirpath, name)
                    if multi_column(path, args.max_pages):
                        files.append(path)
    if not files:
        ap.error("no PDF to measure")
    all_found = all_total = 0
    for pdf in sorted(files):
        try:
            found, total = score(ours_text(args.convert, pdf), theirs_text(pdf))
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            print(f"{'failed':>7}  {pdf}: {e}")
            continue
        all_found += found
        all_total += total
        share = found / total if total else 1.0
        print(f"{share:7.3f}  {total:6d} runs  {pdf}")
    if all_total:
        print(f"{all_found / all_total:7.3f}  {all_total:6d} runs  all {len(files)} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
