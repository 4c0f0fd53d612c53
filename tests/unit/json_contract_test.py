#!/usr/bin/env python3
"""fwupgrade-cli's JSON contract as documented: every schema under
doc/schema is a valid draft-07 schema named by its $id, and the error codes
the schemas allow are exactly those that --help, the README and the manual
page list, so no code reaches a station undocumented (the e2e tests
validate every document they get against these schemas).

    json_contract_test.py SCHEMA_DIR CLI README MAN_PAGE
"""
import json
import os
import re
import subprocess
import sys

import jsonschema


def main():
    schema_dir, cli, readme, man = sys.argv[1:5]
    problems = []
    names = sorted(f for f in os.listdir(schema_dir) if f.endswith(".schema.json"))
    for required in ("run", "all", "list", "inspect", "version", "refusal", "help", "watch-event"):
        if f"{required}.schema.json" not in names:
            problems.append(f"no schema for {required} in {schema_dir}")
    for name in names:
        with open(os.path.join(schema_dir, name), encoding="utf-8") as f:
            schema = json.load(f)
        try:
            jsonschema.Draft7Validator.check_schema(schema)
        except jsonschema.SchemaError as e:
            problems.append(f"{name}: not a valid schema: {e.message}")
        for key in ("$schema", "title", "description"):
            if key not in schema:
                problems.append(f"{name}: no {key}")
        if schema.get("$id") != name:
            problems.append(f"{name}: $id is {schema.get('$id')!r}")

    with open(os.path.join(schema_dir, "definitions.schema.json"), encoding="utf-8") as f:
        codes = set(json.load(f)["definitions"]["errorCode"]["enum"])

    usage = subprocess.run([cli, "--help"], capture_output=True, text=True, check=True).stdout
    listed = usage[usage.index("Error codes"):]
    in_help = set(re.findall(r"^  ([a-z_]+) {2,}", listed, re.M))

    with open(readme, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("## fwupgrade-cli's error codes"):]
    section = section[:section.index("\n## ", 1)]
    in_readme = set()
    for row in re.findall(r"^\| (`[a-z_]+`(?: / `[a-z_]+`)*) \|", section, re.M):
        in_readme.update(re.findall(r"`([a-z_]+)`", row))

    with open(man, encoding="utf-8") as f:
        page = f.read()
    errors = page[page.index(".SH ERRORS"):]
    errors = errors[:errors.index("\n.SH ", 1)]
    in_man = set(re.findall(r'^\.BR ([a-z_]+)(?: ,| \.| " \(\d+\)")?$', errors, re.M))

    # The lists name every code of the table (flow/error_codes.h), also the
    # one only the window's journal carries, which no document of
    # fwupgrade-cli can.
    journal_only = {"not_started"}
    for where, found in (("fwupgrade-cli --help", in_help), ("README.md", in_readme), ("the manual page", in_man)):
        found = found - journal_only
        if found != codes:
            problems.append(f"{where} lists {sorted(found - codes)} beyond the schemas' codes and lacks "
                            f"{sorted(codes - found)}")
    # The e2e tests check each document's exit_code against the table's
    # rows as json_contract.py reads them: it must read every row.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
    import json_contract  # noqa: E402
    table = set(json_contract.exit_statuses()) - journal_only
    if table != codes:
        problems.append(f"json_contract.py reads {sorted(table - codes)} beyond the schemas' codes from "
                        f"flow/error_codes.h and lacks {sorted(codes - table)}")
    for p in problems:
        print("FAIL", p)
    if not problems:
        print(f"ok: {len(names)} schemas; {len(codes)} error codes, each in --help, README.md and the manual page")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
