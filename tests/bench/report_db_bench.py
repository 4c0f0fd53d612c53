#!/usr/bin/env python3
"""fwupgrade-report --db against the same records in a journal: figures printed.

A PostgreSQL server of its own (the e2e test's harness: its own user, a
mkdtemp folder, a unix socket only) with the shipped table, the generated
line journal of report_bench.py copied in as rows (the trigger fills the
columns); then the best of REPEATS for the journal, --db over everything,
and --db over one day of the window (the push-down's case).

    report_db_bench.py PROGRAM DEPLOY_DIR [RECORDS] [REPEATS]

Root only (the server runs as its own user); prints a line and exits 0
where it cannot run.
"""
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, os.pardir, "e2e"))
import report_journal as gen  # noqa: E402
from collect_pgsql_e2e import PG_SOCKET_PORT, Postgres, make_private, pg_bin, server_user  # noqa: E402

program, deploy = sys.argv[1], sys.argv[2]
want = int(sys.argv[3]) if len(sys.argv) > 3 else 100_000
repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 3
if os.geteuid() != 0 or pg_bin("postgres") is None:
    print("  fwupgrade-report --db: not measured (needs root and PostgreSQL's server)")
    sys.exit(0)

work = tempfile.mkdtemp(prefix="fwupgrade-report-db-bench.")
server = None
try:
    server = Postgres(tempfile.mkdtemp(prefix="fwupgrade-report-db-bench-server."), server_user())
    server.as_user([pg_bin("createdb"), "-h", server.socket, "-p", PG_SOCKET_PORT, "-U", "postgres", "fwupgrade"])
    with open(os.path.join(deploy, "postgresql", "fwupgrade.sql")) as f:
        server.psql("fwupgrade", "-f", "-", input=f.read())
    password = secrets.token_hex(16)
    server.psql("fwupgrade", "-c", f"CREATE ROLE bench LOGIN PASSWORD '{password}' IN ROLE fwupgrade_reader")
    records = gen.line_journal(runs_per_slot=max(1, want // 20 + 1))[:want]
    path = os.path.join(work, "fwupgrade-runs.jsonl")
    gen.write_jsonl(path, records)
    with open(path) as f:
        lines = f.read()
    start = time.monotonic()
    server.psql("fwupgrade", "-c",
                "\\copy fwupgrade_record(line) FROM STDIN WITH (FORMAT csv, QUOTE E'\\x01', DELIMITER E'\\x02')",
                input=lines)
    copied = time.monotonic() - start
    server.psql("fwupgrade", "-c", "ANALYZE fwupgrade_record")
    first = min(r["time"] for r in records)
    day = first[:10]
    pgpass = os.path.join(work, "pgpass")
    make_private(pgpass, f"{server.socket}:{PG_SOCKET_PORT}:*:bench:{password}\n")
    env = dict(os.environ, PGPASSFILE=pgpass)
    uri = f"postgresql:///fwupgrade?host={server.socket}&port={PG_SOCKET_PORT}&user=bench"
    print(f"  {len(records):,} records copied into PostgreSQL in {copied:.2f} s "
          f"({len(records) / copied:,.0f} rows/s through the trigger)")
    for label, args in (("journal", [path]), ("--db", ["--db", uri]),
                        ("--db, 2 h", ["--db", uri, "--since", f"{day}T08:00Z", "--until", f"{day}T10:00Z"]),
                        ("journal, 2 h", [path, "--since", f"{day}T08:00Z", "--until", f"{day}T10:00Z"])):
        best = None
        for _ in range(repeats):
            start = time.monotonic()
            subprocess.run([program, "--json", "--now", "2027-12-01T00:00Z", *args], check=True, env=env,
                           stdout=subprocess.DEVNULL, timeout=600)
            elapsed = time.monotonic() - start
            best = elapsed if best is None else min(best, elapsed)
        print(f"  fwupgrade-report {label:13} {best:6.2f} s (best of {repeats})")
finally:
    if server:
        server.stop()
        shutil.rmtree(server.folder, ignore_errors=True)
    shutil.rmtree(work, ignore_errors=True)
