#!/usr/bin/env python3
"""Measures the DOCX and ODT import on a corpus of real files that no test holds.

  import_corpus.py build OUT     gathers sources from the machine's Debian packages (the
                                 Writer templates and sample documents LibreOffice ships,
                                 HTML manuals under /usr/share/doc) and has LibreOffice
                                 write each as DOCX and ODT into OUT/docx and OUT/odt.
  import_corpus.py measure OUT CONVERT_FILE
                                 converts every file with CONVERT_FILE (the test tool
                                 build/bin/convert-file) and prints, as JSON and a table:
      - bodies holding comment or tracked-deletion text (from the file's own XML);
      - raw HTML nodes in the Markdown other than our picture markers;
      - headings in the Markdown that the file does not have as headings (pandoc's reading);
      - strong and emphasis spans: ours against pandoc's reading of Writer's DOCX, and
        against LibreOffice's own HTML of the ODT.
Needs soffice, pandoc and python3; the Markdown is read by pandoc as GFM."""

import collections
import html
import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
import zipfile

PER_PACKAGE = 12
HTML_LIMIT = 220


def sources():
    picked = []
    for root in ("/usr/lib/libreoffice/share/template", "/usr/lib/libreoffice/share"):
        for d, _, files in os.walk(root):
            for f in sorted(files):
                if f.endswith((".ott", ".odt")):
                    picked.append(os.path.join(d, f))
    for d, _, files in os.walk("/usr/share"):
        for f in sorted(files):
            if f.endswith((".odt", ".docx")) and "libreoffice" not in d:
                picked.append(os.path.join(d, f))
    pages = collections.defaultdict(list)
    for d, _, files in os.walk("/usr/share/doc"):
        for f in sorted(files):
            p = os.path.join(d, f)
            if f.endswith(".html") and 3000 < os.path.getsize(p) < 400000:
                pages[p.split("/")[4]].append(p)
    html_pages = []
    while len(html_pages) < HTML_LIMIT and any(pages.values()):
        for pkg in sorted(pages):
            if pages[pkg] and sum(1 for h in html_pages if h.split("/")[4] == pkg) < PER_PACKAGE:
                html_pages.append(pages[pkg].pop(len(pages[pkg]) // 2))
            elif pages[pkg]:
                pages[pkg].clear()
    return sorted(set(picked)), html_pages[:HTML_LIMIT]


def soffice(args, timeout=1800):
    profile = "file:///tmp/import-corpus-profile"
    subprocess.run(["soffice", f"-env:UserInstallation={profile}", "--headless", "--norestore"] + args,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout)


def build(out):
    docs, pages = sources()
    src = os.path.join(out, "src")
    os.makedirs(src, exist_ok=True)
    names = []
    for i, p in enumerate(docs + pages):
        name = f"{i:03d}_" + re.sub(r"[^A-Za-z0-9._-]", "_", os.path.basename(p))
        shutil.copy(p, os.path.join(src, name))
        names.append(name)
    docs_in = [os.path.join(src, n) for n in names if not n.endswith(".html")]
    pages_in = [os.path.join(src, n) for n in names if n.endswith(".html")]
    for fmt, filt in (("docx", "docx:MS Word 2007 XML"), ("odt", "odt:writer8")):
        d = os.path.join(out, fmt)
        os.makedirs(d, exist_ok=True)
        if docs_in:
            soffice(["--convert-to", filt, "--outdir", d] + docs_in)
        if pages_in:
            soffice(["--infilter=HTML (StarWriter)", "--convert-to", filt, "--outdir", d] + pages_in)
    # LibreOffice's own reading of each ODT's emphasis.
    d = os.path.join(out, "lo-html")
    os.makedirs(d, exist_ok=True)
    odts = sorted(os.path.join(out, "odt", f) for f in os.listdir(os.path.join(out, "odt")))
    soffice(["--convert-to", "html:HTML (StarWriter)", "--outdir", d] + odts)
    print(f"{len(names)} sources; {len(os.listdir(os.path.join(out, 'docx')))} DOCX, "
          f"{len(odts)} ODT")


def pandoc_json(args, text=None):
    r = subprocess.run(["pandoc"] + args + ["-t", "json"], input=text, capture_output=True,
                       text=True, timeout=300)
    if r.returncode != 0:
        return None
    return json.loads(r.stdout)


def plain(inlines):
    out = []
    for i in inlines:
        t = i.get("t")
        c = i.get("c")
        if t == "Str":
            out.append(c)
        elif t in ("Space", "SoftBreak", "LineBreak"):
            out.append(" ")
        elif t in ("Emph", "Strong", "Underline", "Strikeout", "SmallCaps", "Superscript",
                   "Subscript"):
            out.append(plain(c))
        elif t in ("Link", "Span"):
            out.append(plain(c[1]))
        elif t == "Quoted":
            out.append('"' + plain(c[1]) + '"')
        elif t == "Code":
            out.append(c[1])
    return "".join(out)


def walk(node, f):
    if isinstance(node, dict):
        f(node)
        for v in node.values():
            walk(v, f)
    elif isinstance(node, list):
        for v in node:
            walk(v, f)


CODE_STYLES = ("preformatted text", "source code", "html preformatted", "listing", "code",
               "plain text", "verbatim")


def census(doc):
    """Headings (normalised text), strong and emphasis counts, raw HTML of a pandoc AST; with
    docx+styles, the strong and emphasis inside paragraphs of a code style too."""
    c = {"headings": [], "strong": 0, "emph": 0, "raw": [], "code_strong": 0, "code_emph": 0}

    def in_code(n):
        cc = census({"blocks": n["c"][1]})
        c["code_strong"] += cc["strong"]
        c["code_emph"] += cc["emph"]

    def f(n):
        t = n.get("t")
        if t == "Div" and any(k == "custom-style" and v.lower() in CODE_STYLES
                              for k, v in n["c"][0][2]):
            in_code(n)
        if t == "Header":
            c["headings"].append(norm(plain(n["c"][2])))
        elif t == "Strong" and plain(n["c"]).strip():
            c["strong"] += 1
        elif t == "Emph" and plain(n["c"]).strip():
            c["emph"] += 1
        elif t in ("RawInline", "RawBlock") and n["c"][0] == "html":
            c["raw"].append(n["c"][1].strip())
    walk(doc.get("blocks", []), f)
    return c


def norm(s):
    s = re.sub(r"\s+", " ", s).strip().lower()
    # A heading's number is ours in DOCX (pandoc leaves it out).
    return re.sub(r"^[0-9ivxlc]+(\.[0-9]+)*\.? ", "", s)


def odt_headings(path):
    """The text of every heading the ODT has (text:h), as plain text."""
    with zipfile.ZipFile(path) as z:
        x = z.read("content.xml").decode("utf-8", "replace")
    x = re.sub(r"<office:annotation\b.*?</office:annotation>", "", x, flags=re.S)
    out = []
    for h in re.findall(r"<text:h\b[^>]*?(?:/>|>(.*?)</text:h>)", x, re.S):
        t = re.sub(r"<text:(?:s|tab|line-break)\b[^>]*/>", " ", h)
        t = html.unescape(re.sub(r"<[^>]+>", "", t))
        if t.strip():
            out.append(norm(t))
    return out


class Emphasis(html.parser.HTMLParser):
    """Counts the non-blank <b>/<strong> and italic (<i>, <em>, <cite>, <var>, <dfn>) elements
    of LibreOffice's HTML: Writer writes its italic character styles as the last three."""
    def __init__(self):
        super().__init__()
        self.stack, self.strong, self.emph, self.pre = [], 0, 0, 0
        self.code_strong = self.code_emph = 0

    TAGS = ("b", "strong", "i", "em", "cite", "var", "dfn")

    def handle_starttag(self, tag, attrs):
        if tag == "pre":
            self.pre += 1
        if tag in self.TAGS:
            self.stack.append([tag, ""])

    def handle_endtag(self, tag):
        if tag == "pre" and self.pre:
            self.pre -= 1
        if tag in self.TAGS and self.stack:
            t, text = self.stack.pop()
            if text.strip():
                bold = t in ("b", "strong")
                if bold:
                    self.strong += 1
                else:
                    self.emph += 1
                # Emphasis inside preformatted text, which we write as code.
                if self.pre and bold:
                    self.code_strong += 1
                elif self.pre:
                    self.code_emph += 1
            if self.stack:
                self.stack[-1][1] += text

    def handle_data(self, data):
        if self.stack:
            self.stack[-1][1] += data


def hidden_texts(path):
    """Text of the file's comments and tracked deletions: names, dates and remarks."""
    texts = []
    try:
        with zipfile.ZipFile(path) as z:
            if path.endswith(".odt"):
                x = z.read("content.xml").decode("utf-8", "replace")
                for a in re.findall(r"<office:annotation\b.*?</office:annotation>", x, re.S):
                    texts += re.findall(r"<dc:date>([^<]+)</dc:date>", a)
                    texts += [re.sub(r"<[^>]+>", "", p) for p in re.findall(r"<text:p\b.*?</text:p>", a, re.S)]
                for d in re.findall(r"<text:deletion>.*?</text:deletion>", x, re.S):
                    texts += [re.sub(r"<[^>]+>", "", p) for p in re.findall(r"<text:p\b.*?</text:p>", d, re.S)]
            else:
                names = z.namelist()
                if "word/comments.xml" in names:
                    x = z.read("word/comments.xml").decode("utf-8", "replace")
                    texts += re.findall(r'w:date="([^"]+)"', x)
                    texts += re.findall(r"<w:t(?: [^>]*)?>([^<]+)</w:t>", x)
                x = z.read("word/document.xml").decode("utf-8", "replace")
                texts += re.findall(r"<w:delText(?: [^>]*)?>([^<]+)</w:delText>", x)
    except (KeyError, zipfile.BadZipFile):
        pass
    return [t.strip() for t in texts if len(t.strip()) >= 8]


def ours(convert_file, path):
    r = subprocess.run([convert_file, path], capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        return None
    return json.loads(r.stdout)


MARKER = re.compile(r"^(<!-- \[image omitted[^\]]*\] -->\s*)+$")


def measure(out, convert_file):
    report = {}
    examples = collections.defaultdict(list)
    for fmt in ("docx", "odt"):
        folder = os.path.join(out, fmt)
        totals = collections.Counter()
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            got = ours(convert_file, path)
            if got is None or "markdown" not in got:
                totals["failed"] += 1
                continue
            md = got["markdown"]
            totals["files"] += 1
            mine = census(pandoc_json(["-f", "gfm"], md) or {})
            theirs = census(pandoc_json(["-f", fmt + ("+styles" if fmt == "docx" else ""), path]) or {})
            body_text = md
            hidden = [t for t in hidden_texts(path) if t in body_text]
            if hidden_texts(path):
                totals["files with comments or deletions"] += 1
            if hidden:
                totals["bodies holding comments or deletions"] += 1
                examples["hidden"].append((name, hidden[:2]))
            raw = [h for h in mine["raw"] if not MARKER.match(h)]
            totals["raw html"] += len(raw)
            examples["raw"] += [(name, h[:80]) for h in raw[:2]]
            known = collections.Counter(theirs["headings"] if fmt == "docx" else odt_headings(path))
            for h in mine["headings"]:
                if known[h] > 0:
                    known[h] -= 1
                else:
                    totals["headings not in the file"] += 1
                    examples["headings"].append((name, h[:80]))
            totals["our strong"] += mine["strong"]
            totals["our emphasis"] += mine["emph"]
            if fmt == "docx":
                totals["pandoc strong"] += theirs["strong"]
                totals["pandoc emphasis"] += theirs["emph"]
                totals["pandoc strong in code"] += theirs["code_strong"]
                totals["pandoc emphasis in code"] += theirs["code_emph"]
            else:
                lo = os.path.join(out, "lo-html", name[:-4] + ".html")
                if os.path.exists(lo):
                    p = Emphasis()
                    p.feed(open(lo, encoding="utf-8", errors="replace").read())
                    totals["libreoffice strong"] += p.strong
                    totals["libreoffice emphasis"] += p.emph
                    totals["libreoffice strong in code"] += p.code_strong
                    totals["libreoffice emphasis in code"] += p.code_emph
        report[fmt] = dict(totals)
    report["examples"] = {k: v[:8] for k, v in examples.items()}
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "build":
        build(os.path.abspath(sys.argv[2]))
    elif len(sys.argv) >= 4 and sys.argv[1] == "measure":
        measure(os.path.abspath(sys.argv[2]), sys.argv[3])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
