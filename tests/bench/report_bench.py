#!/usr/bin/env python3
"""fwupgrade-report's load rate: 100,000 generated journal records (a line of
three stations, four slots each), read into the store and every figure made,
as --json and as --html. Prints records per second beside the goal (the
whole report of 100,000 records in 5 s); a figure, not a test.

    report_bench.py FWUPGRADE-REPORT [RECORDS] [REPEATS]
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import report_journal as gen  # noqa: E402

program = sys.argv[1]
want = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
GOAL_S = 5.0

with tempfile.TemporaryDirectory(prefix="fwupgrade-report-bench.") as tmp:
    # About two records per run: runs per slot for the records wanted.
    records = gen.line_journal(runs_per_slot=max(1, want // 20 + 1))[:want]
    path = os.path.join(tmp, "fwupgrade-runs.jsonl")
    gen.write_jsonl(path, records)
    size = os.path.getsize(path)
    for label, extra in (("--json", ["--json"]), ("--html", ["--html", os.path.join(tmp, "r.html")])):
        best = None
        for _ in range(repeats):
            start = time.monotonic()
            subprocess.run([program, "--now", "2027-12-01T00:00Z", *extra, path], check=True,
                           stdout=subprocess.DEVNULL, timeout=600)
            elapsed = time.monotonic() - start
            best = elapsed if best is None else min(best, elapsed)
        print(f"  fwupgrade-report {label:7} {len(records):>7} records ({size / 1e6:.1f} MB): {best:6.2f} s, "
              f"{len(records) / best:>9,.0f} records/s (goal: {want:,} in {GOAL_S:.0f} s; best of {repeats})")
