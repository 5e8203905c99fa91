#!/usr/bin/env python3
"""The playbook content hash, checked apart from the program: for each fixture playbook the
content is written here by hand, dumped as {"v":1,"content":...} with Python's own JSON writer
in the compact form (no spaces, non-ASCII as is) and hashed with hashlib. playbook_inspect,
run through tavvel-invoke, must give that content and that hash. Variants that differ only in
front matter, line wrapping or code blocks keep the hash; swapping two positions changes it.

usage: content_hash_check.py TAVVEL_INVOKE FIXTURES_DIR
"""
import hashlib
import json
import pathlib
import subprocess
import sys
import tempfile


def position(pid, title, preferred, required=False, priority="medium", acceptable=(),
             unacceptable=None, model_wording=None, note=None, source=None):
    return {"id": pid, "title": title, "required": required, "priority": priority,
            "preferred": preferred, "acceptable": list(acceptable), "unacceptable": unacceptable,
            "model_wording": model_wording, "note": note, "source": source}


EN = {
    "name": "Mutual NDA",
    "description": "How we negotiate mutual NDAs with suppliers. Keep it short.\n\n"
                   "Second paragraph of the description.",
    "header": {"agreement_type": "Non-disclosure agreement", "our_side": "Discloser",
               "governing_law": "England and Wales"},
    "positions": [
        position("confidentiality-period", "Confidentiality period", "Five years from disclosure.",
                 required=True, priority="high",
                 acceptable=["Three years from disclosure.",
                             "Two years for trade secrets only; never less."],
                 unacceptable="Less than two years.",
                 model_wording="The obligations last for five (5) years.",
                 note="Legal insists on this.", source="Policy 7.2"),
        position("governing-law", "Governing law", "The laws of England and Wales."),
    ],
}

PL = {
    "name": "Umowa o zachowaniu poufności",
    "description": "Jak negocjujemy umowy o poufności.",
    "header": {"agreement_type": "Umowa o zachowaniu poufności", "our_side": "Ujawniający",
               "governing_law": "polskie"},
    "positions": [
        position("okres-poufności", "Okres poufności", "Pięć lat od ujawnienia.", required=True,
                 acceptable=["Trzy lata od ujawnienia.", "Dwa lata dla tajemnic przedsiębiorstwa."],
                 unacceptable="Mniej niż dwa lata.",
                 model_wording="Zobowiązania obowiązują przez pięć lat.",
                 note="Dział prawny nalega.", source="Polityka 7.2"),
        position("kara-umowna", "Kara umowna",
                 "Kara umowna w wysokości 50 000 zł za każde naruszenie.", priority="low"),
    ],
}


def expected_hash(content):
    text = json.dumps({"v": 1, "content": content}, separators=(",", ":"), ensure_ascii=False)
    return "sha256:" + hashlib.sha256(text.encode("utf-8")).hexdigest()


def inspect(invoke, data_dir, path):
    run = subprocess.run([invoke, "--data-dir", data_dir, "playbook_inspect",
                          json.dumps({"path": str(path)})],
                         capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        raise SystemExit(f"playbook_inspect failed on {path}: {run.stdout}{run.stderr}")
    return json.loads(run.stdout[run.stdout.index("{"):])


def main():
    invoke, fixtures = sys.argv[1], pathlib.Path(sys.argv[2])
    failures = []
    with tempfile.TemporaryDirectory(prefix="tavvel-pbhash-") as tmp:
        work = pathlib.Path(tmp) / "workspace"
        work.mkdir()
        en = (fixtures / "nda-en.playbook.md").read_text(encoding="utf-8")
        pl = (fixtures / "nda-pl.playbook.md").read_text(encoding="utf-8")
        body = en[en.index("# Playbook"):]
        swapped_en = {**EN, "positions": [EN["positions"][1], EN["positions"][0]]}
        first, second = body.index("## Confidentiality"), body.index("## Governing law")
        variants = {
            "nda-en.playbook.md": (en, EN),
            "nda-pl.playbook.md": (pl, PL),
            # No front matter, another one, lines wrapped elsewhere, a code block added.
            "bare.playbook.md": (body, EN),
            "other-front-matter.playbook.md": ("---\nid: doc_ffffffffffff\nsummary: x\n---\n" + body, EN),
            "wrapped.playbook.md": (body.replace("suppliers.\nKeep it short.",
                                                 "suppliers.  Keep\n  it short."), EN),
            "code.playbook.md": (body + "\n```\n## not a position\n```\n", EN),
            "swapped.playbook.md": (body[:first] + body[second:] + "\n" + body[first:second],
                                    swapped_en),
        }
        hashes = {}
        for name, (text, content) in variants.items():
            path = work / name
            path.write_text(text, encoding="utf-8")
            reply = inspect(invoke, str(pathlib.Path(tmp) / "home"), path)
            got = {k: reply["playbook"][k] for k in ("name", "description", "header", "positions")}
            if got != content:
                failures.append(f"{name}: content {json.dumps(got, ensure_ascii=False)}")
            want = expected_hash(content)
            hashes[name] = reply["hash"]
            if reply["hash"] != want:
                failures.append(f"{name}: hash {reply['hash']}, Python gives {want}")
        for name in ("bare.playbook.md", "other-front-matter.playbook.md", "wrapped.playbook.md",
                     "code.playbook.md"):
            if hashes[name] != hashes["nda-en.playbook.md"]:
                failures.append(f"{name}: the hash changed")
        if hashes["swapped.playbook.md"] == hashes["nda-en.playbook.md"]:
            failures.append("swapped.playbook.md: swapping two positions kept the hash")
    for f in failures:
        print(f)
    if failures:
        sys.exit(1)
    print(f"{len(variants)} playbooks: content and hash as Python computes them")


if __name__ == "__main__":
    main()
