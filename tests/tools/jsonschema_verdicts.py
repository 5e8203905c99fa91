#!/usr/bin/python3
"""Verdicts of Debian's python3-jsonschema (draft 7) on the tool-input cases.

Reads fixtures/tool_specs.json (the tools' schemas) and fixtures/validation_cases.json;
for each case gives `valid` and the sorted instance locations (JSON pointers) of every
error. `--write` stores them in the cases file; without it the stored ones are checked and
any difference fails (exit status 1).
"""
import json
import os
import sys

import jsonschema

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
specs = {s["name"]: s for s in json.load(open(os.path.join(here, "tool_specs.json"), encoding="utf-8"))}
cases_path = os.path.join(here, "validation_cases.json")
cases = json.load(open(cases_path, encoding="utf-8"))


def pointer(path):
    return "".join("/" + str(p).replace("~", "~0").replace("/", "~1") for p in path)


differences = 0
for case in cases:
    spec = specs[case["tool"]]
    schema = spec["input_schema"]
    if case["schema"] == "simplified" and spec["simplified_schema"] is not None:
        schema = spec["simplified_schema"]
    validator = jsonschema.Draft7Validator(schema)
    errors = list(validator.iter_errors(case["input"]))
    verdict = {"valid": not errors, "pointers": sorted(pointer(e.absolute_path) for e in errors)}
    if "--write" in sys.argv:
        case.update(verdict)
    elif case.get("valid") != verdict["valid"] or case.get("pointers") != verdict["pointers"]:
        differences += 1
        print("differs:", json.dumps(case, ensure_ascii=False), "python3-jsonschema:", verdict)

if "--write" in sys.argv:
    with open(cases_path, "w", encoding="utf-8") as out:
        json.dump(cases, out, ensure_ascii=False, indent=1)
        out.write("\n")
sys.exit(1 if differences else 0)
