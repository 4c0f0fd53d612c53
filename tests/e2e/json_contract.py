#!/usr/bin/env python3
"""Validates a JSON document of fwupgrade-cli against its schema in doc/schema.

    json_contract.py SCHEMA_DIR NAME FILE

NAME is a schema's name without ".schema.json" (run, all, list, refusal,
version, inspect, help, watch-event, ...). FILE holds one document, or a JSON array of
documents that are each validated. References between the schema files are
resolved within SCHEMA_DIR only. Every object in a document that names an
error code and an exit code (the document, an --all entry, a --watch
event) must carry the exit status of that code's row in flow/error_codes.h,
the one table of codes. Exit 0 when valid, 1 with the first violation, 2
when the schemas or the table cannot be used (python3-jsonschema missing:
./dev.sh deps installs it).
"""
import json
import os
import re
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA_DIR = os.path.join(HERE, "..", "..", "doc", "schema")
ERROR_TABLE = os.path.join(HERE, "..", "..", "flow", "error_codes.h")


def exit_statuses(table=ERROR_TABLE):
    """{code: exit status} from the rows X(Enum, "code", status, ...) of the table."""
    with open(table, encoding="utf-8") as f:
        rows = re.findall(r'X\(\s*\w+\s*,\s*"([a-z_]+)"\s*,\s*(\d+)\s*,', f.read())
    if not rows:
        raise ValueError(f"no rows in {table}")
    return {code: int(status) for code, status in rows}


def exit_code_problem(document, statuses, where="(top)"):
    """None when every object in `document` that names both an error code
    and an exit_code carries the code's exit status, else the first that
    does not."""
    if isinstance(document, list):
        for i, item in enumerate(document):
            problem = exit_code_problem(item, statuses, f"{where}/{i}")
            if problem:
                return problem
        return None
    if not isinstance(document, dict):
        return None
    error, code = document.get("error"), document.get("exit_code")
    if isinstance(error, str) and isinstance(code, int):
        if error not in statuses:
            return f"at {where}: error {error!r} is no code of {os.path.basename(ERROR_TABLE)}"
        if code != statuses[error]:
            return f"at {where}: exit_code {code} for {error}, whose row says {statuses[error]}"
    for key, value in document.items():
        problem = exit_code_problem(value, statuses, f"{where}/{key}")
        if problem:
            return problem
    return None


def validator(schema_dir, name):
    """A validator of doc/schema/NAME.schema.json, references resolved in SCHEMA_DIR.
    ImportError when python3-jsonschema is missing."""
    import jsonschema
    store = {}
    for file in os.listdir(schema_dir):
        if file.endswith(".schema.json"):
            with open(os.path.join(schema_dir, file), encoding="utf-8") as f:
                schema = json.load(f)
            store[schema.get("$id", file)] = schema
    schema = store[name + ".schema.json"]
    jsonschema.Draft7Validator.check_schema(schema)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # RefResolver: the one API of every version
        resolver = jsonschema.RefResolver(base_uri=name + ".schema.json", referrer=schema, store=store)
        return jsonschema.Draft7Validator(schema, resolver=resolver)


def violation(check, name, document):
    """None when `document` follows the schema of `check`, else the first violation."""
    import jsonschema
    errors = list(check.iter_errors(document))
    if not errors:
        return None
    e = jsonschema.exceptions.best_match(errors)
    where = "/".join(str(p) for p in e.absolute_path) or "(top)"
    return f"does not follow {name}.schema.json at {where}: {e.message}"


def main():
    schema_dir, name, path = sys.argv[1:4]
    try:
        check = validator(schema_dir, name)
    except ImportError:
        print("python3-jsonschema is not installed (./dev.sh deps installs it)", file=sys.stderr)
        return 2
    except (OSError, KeyError, ValueError) as e:
        print(f"the schema {name} cannot be used: {e}", file=sys.stderr)
        return 2
    try:
        statuses = exit_statuses()
    except (OSError, ValueError) as e:
        print(f"the table of error codes cannot be read: {e}", file=sys.stderr)
        return 2
    with open(path, encoding="ascii") as f:
        data = json.load(f)
    documents = data if isinstance(data, list) else [data]
    for n, document in enumerate(documents):
        problem = violation(check, name, document) or exit_code_problem(document, statuses)
        if problem:
            print(f"document {n} {problem}\n{json.dumps(document)[:2000]}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
