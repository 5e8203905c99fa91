#!/usr/bin/env python3
"""The cross-reference repair judged by qpdf: small PDFs whose final, uncompressed
cross-reference stream (/W[1 4 2]) leaves out objects are repaired by `export-passes xref`;
qpdf finds the objects missing before the section is appended, finds each at its offset
afterwards and checks the file clean; a second repair and each unsupported shape give
nothing. Usage: xref_repair_qpdf.py PATH-TO-export-passes"""

import os
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def build(objects, xref_number, size, index, extra=b"", w=b"/W[1 4 2]", listed=None):
    """A PDF of `objects` (number -> body bytes) ending in a cross-reference stream object
    `xref_number` that lists the objects of `index` (pairs) found in the file."""
    out = bytearray(b"%PDF-1.5\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for n in sorted(objects):
        offsets[n] = len(out)
        out += b"%d 0 obj\n" % n + objects[n] + b"\nendobj\n"
    x = len(out)
    offsets[xref_number] = x
    data = bytearray()
    pairs = list(zip(index[0::2], index[1::2])) if index is not None else [(0, size)]
    for first, count in pairs:
        for n in range(first, first + count):
            if n == 0 or n not in offsets:
                data += b"\x00" + (0).to_bytes(4, "big") + b"\xff\xff"
            else:
                data += b"\x01" + offsets[n].to_bytes(4, "big") + b"\x00\x00"
    index_text = b"" if index is None else b"/Index[" + b" ".join(b"%d" % i for i in index) + b"]"
    out += (b"%d 0 obj\n<</Type/XRef/Size %d" % (xref_number, size) + w + index_text +
            b"/Root 1 0 R" + extra + b"/Length %d>>stream\n" % len(data))
    out += data + b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n" % x
    return bytes(out), offsets


def content(text):
    return b"<</Length %d>>stream\n" % len(text) + text + b"\nendstream"


def example_objects():
    return {
        1: b"<</Type/Catalog/Pages 2 0 R>>",
        2: b"<</Type/Pages/Kids[3 0 R 9 0 R]/Count 2>>",
        3: b"<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 4 0 R"
           b"/Resources<</Font<</F1 5 0 R>>>>>>",
        4: content(b"BT /F1 12 Tf 20 100 Td (one) Tj ET"),
        5: b"<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>",
        6: b"<</Producer(fixture)>>",
        7: b"<</Kind/Spare>>",
        8: b"<</Kind/Spare>>",
        9: b"<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 4 0 R"
           b"/Resources<</Font<</F1 5 0 R>>>>>>",
    }


def repair(pdf):
    return subprocess.run([TOOL, "xref"], input=pdf, capture_output=True, check=True).stdout


def qpdf(args, path):
    return subprocess.run(["qpdf"] + args + [path], capture_output=True, text=True)


with tempfile.TemporaryDirectory(prefix="tavvel-xref-") as tmp:
    def save(name, data):
        path = os.path.join(tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    # Laid out like the worked example: /Size 12, objects 0-2 and 5-8 listed, 3, 4 and 9
    # left out, the stream itself object 11.
    pdf, offsets = build(example_objects(), 11, 12, [0, 3, 5, 4])
    before = qpdf(["--check"], save("example.pdf", pdf))
    check(before.returncode != 0, "qpdf --check accepts the file with objects left out")
    for n in (3, 9):
        check("object %d 0:" % n in before.stderr,
              "qpdf does not report object %d before the repair: %s" % (n, before.stderr))
    patch = repair(pdf)
    x = offsets[11]
    check(b"/Index[3 2 9 1 12 1]" in patch, "index runs of the example")
    check(b"/Prev %d/" % x in patch, "/Prev is the old cross-reference offset")
    check(b"/Length 28>>" in patch, "four entries make 28 bytes")
    check(patch.endswith(b"startxref\n%d\n%%%%EOF" % (len(pdf) + 1)), "new startxref")
    fixed = pdf + patch
    path = save("example-fixed.pdf", fixed)
    after = qpdf(["--check"], path)
    check(after.returncode == 0 and "No syntax or stream encoding errors" in after.stdout,
          "qpdf --check after the repair: " + after.stdout + after.stderr)
    shown = qpdf(["--show-xref"], path).stdout
    for n in (3, 4, 9):
        check("%d/0: uncompressed; offset = %d" % (n, offsets[n]) in shown,
              "object %d at offset %d in --show-xref:\n%s" % (n, offsets[n], shown))
    check(repair(fixed) == b"", "a repaired file is repaired again")

    # Info and ID are carried into the new section; qpdf still checks it clean.
    pdf, offsets = build(example_objects(), 11, 12, [0, 3, 5, 4],
                         extra=b"/Info 6 0 R/ID[<0123456789abcdef><0123456789abcdef>]")
    patch = repair(pdf)
    check(b"/Info 6 0 R/ID[<0123456789abcdef><0123456789abcdef>]/Length" in patch,
          "/Info and /ID carried over")
    path = save("info-fixed.pdf", pdf + patch)
    check(qpdf(["--check"], path).returncode == 0, "qpdf --check with /Info and /ID")

    # Each of these gives nothing.
    base, _ = build(example_objects(), 11, 12, [0, 3, 5, 4])
    classic = bytearray(b"%PDF-1.4\n")
    offs = {}
    for n, body in sorted(example_objects().items()):
        offs[n] = len(classic)
        classic += b"%d 0 obj\n" % n + body + b"\nendobj\n"
    cx = len(classic)
    classic += b"xref\n0 4\n0000000000 65535 f \n" + b"".join(
        b"%010d 00000 n \n" % offs[n] for n in (1, 2, 3))
    classic += b"trailer\n<</Size 12/Root 1 0 R>>\nstartxref\n%d\n%%%%EOF\n" % cx
    nothing = {
        "/Filter": build(example_objects(), 11, 12, [0, 3, 5, 4], extra=b"/Filter/FlateDecode")[0],
        "/Prev": build(example_objects(), 11, 12, [0, 3, 5, 4], extra=b"/Prev 9")[0],
        "/DecodeParms": build(example_objects(), 11, 12, [0, 3, 5, 4],
                              extra=b"/DecodeParms<</Columns 7>>")[0],
        "classic table": bytes(classic),
        "/W [1 3 1]": build(example_objects(), 11, 12, [0, 3, 5, 4], w=b"/W [1 3 1]")[0],
        "odd /Index": base.replace(b"/Index[0 3 5 4]", b"/Index[0 3 5 4 7]"),
        "duplicate header": base.replace(b"\n9 0 obj\n", b"\n9 0 obj\n<<>>\nendobj\n9 0 obj\n", 1),
        "truncated file": base[: base.rfind(b"startxref") - 10],
    }
    for name, data in nothing.items():
        check(repair(data) == b"", "nothing for " + name)

if failures:
    sys.exit(1)
print("all xref repair fixtures pass")
