#!/usr/bin/env python3
"""Crash rows for the batched records of fwupgrade-cli, through fwupgrade-emulate.

  station_record_batch_e2e.py BIN_DIR STALL_SHIM LOGROTATE_CONF

kill      --all over 8 boards, killed (SIGKILL) while its batch of result
          lines is on its way to the disk (the shim stalls that fsync), then
          a power cut (the last line of the log and of the journal cut off
          halfway), then a run that goes through: nothing a run was told
          written is lost, no line or record is there twice, every key is
          unique, and the last run's lines and records are all whole.
rotate    the shipped logrotate file (deploy/logrotate/fwupgrade, pointed at
          a scratch folder), forced over and over by the real logrotate
          while 48 boards are written, by 48 programs and by one --all:
          every result line and record is in the old files or the new one,
          once.

Each row prints PASS/FAIL with what it saw. Exit 0 all held, 1 a row
failed, 77 nothing could run here.
"""

import gzip
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
LINE = re.compile(r"^(FW_Upgrade_\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d(?:_\d+)?) = (Pass|Fail)$")
failures = []


def check(ok, row, what):
    if not ok:
        failures.append(f"{row}: {what}")
        print(f"FAIL {row}: {what}", flush=True)
    return ok


def log_lines(paths):
    """The result lines of the logs `paths` (rotated ones gunzipped), and the lines that are not one."""
    keys, other = [], []
    for p in paths:
        data = gzip.open(p).read() if p.endswith(".gz") else open(p, "rb").read()
        for raw in data.decode("utf-8", "replace").splitlines():
            if raw in ("", "[Test_Log]"):
                continue
            m = LINE.match(raw)
            (keys.append(m.group(1)) if m else other.append(raw))
    return keys, other


def journal_records(paths):
    """The records of the journals `paths`, and the lines that do not parse."""
    records, torn = [], []
    for p in paths:
        data = gzip.open(p).read() if p.endswith(".gz") else open(p, "rb").read()
        for raw in data.decode("utf-8", "replace").splitlines():
            if not raw:
                continue
            try:
                records.append(json.loads(raw))
            except ValueError:
                torn.append(raw)
    return records, torn


def no_doubles(records, row):
    seen = set()
    for r in records:
        k = (r["run_id"], r["record"])
        check(k not in seen, row, f"record {k} is in the journal twice")
        seen.add(k)


def emulate(bin_dir, n, command, env=None, timeout=200, report=None):
    args = [os.path.join(bin_dir, "fwupgrade-emulate"), "--quiet", "--timeout", str(timeout - 20)]
    if report:
        args += ["--report", report]
    args += ["--controller"] * n
    return subprocess.Popen(args + ["--"] + command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env or dict(os.environ))


def told(out):
    """The keys a run's JSON says were written."""
    doc = json.loads(out)
    runs = doc.get("controllers", [doc])
    return [r["log_key"] for r in runs if r.get("log_written")], [r["run_id"] for r in runs]


def row_kill(bin_dir, shim, work):
    row = "kill"
    cli = os.path.join(work, "fwupgrade-cli")
    log, journal = cli + ".log", os.path.join(work, "fwupgrade-runs.jsonl")
    p = emulate(bin_dir, 8, [cli, "--all", "--json", "--quiet"])
    out, err = p.communicate(timeout=200)
    if not check(p.returncode == 0, row, f"the first run failed: {err[-300:]!r}"):
        return
    first_keys, first_runs = told(out)
    check(len(first_keys) == 8, row, f"the first run wrote {len(first_keys)} lines")

    # The second run stalls in its result lines' fsync and is killed there.
    marker = os.path.join(work, "stalled")
    env = dict(os.environ, FW_STALL_SUFFIX="/fwupgrade-cli.log", FW_STALL_MARKER=marker)
    inner = f'LD_PRELOAD="$LD_PRELOAD:{shim}" exec "$0" --all --json --quiet'
    report = os.path.join(work, "killed-run.report")
    p = emulate(bin_dir, 8, ["sh", "-c", inner, cli], env=env, report=report)
    deadline = time.monotonic() + 150  # a guard against a hang only
    while not (os.path.exists(marker) and open(marker).read().endswith("\n")):
        if p.poll() is not None or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    if not check(os.path.exists(marker), row, "the second run never reached its batch's fsync"):
        p.kill()
        p.communicate()
        return
    os.kill(int(open(marker).read()), signal.SIGKILL)
    p.communicate(timeout=60)
    keys, other = log_lines([log])
    check(not other, row, f"after the kill the log holds lines that are no result line: {other}")
    check(len(keys) == len(set(keys)), row, "after the kill a key is in the log twice")
    check(all(k in keys for k in first_keys), row, "after the kill a line the first run wrote is gone")
    records, torn = journal_records([journal])
    check(not torn, row, f"after the kill the journal holds torn lines: {torn}")
    no_doubles(records, row)
    killed = {r["run_id"] for r in records if r["record"] == "started"} - {
        r["run_id"] for r in records if r["record"] == "final"}
    # Every board the killed run sent a firmware packet has its started
    # record (it is on disk before the first packet), and none has its final
    # one (the batch was killed in its flush). A board that ended before its
    # write (a busy or slow controller on a loaded machine) has neither.
    written = [int(m) for m in re.findall(r"controller \d+ .*? r13=(\d+)", open(report).read()) if int(m) > 0]
    finals = {r["run_id"] for r in records if r["record"] == "final"} - set(first_runs)
    check(not finals, row, f"{len(finals)} final records of the killed run reached the journal")
    check(len(killed) == len(written) and len(written) > 0, row,
          f"{len(killed)} started records without a final one, for {len(written)} boards sent packets")

    # A power cut: the last line of each file cut off halfway.
    for path in (log, journal):
        data = open(path, "rb").read()
        last = data.rstrip(b"\n").rfind(b"\n") + 1
        with open(path, "r+b") as f:
            f.truncate(last + (len(data) - last) // 2)
    cut_keys, _ = log_lines([log])

    p = emulate(bin_dir, 8, [cli, "--all", "--json", "--quiet"])
    out, err = p.communicate(timeout=200)
    if not check(p.returncode == 0, row, f"the run after the crash failed: {err[-300:]!r}"):
        return
    third_keys, third_runs = told(out)
    check(len(third_keys) == 8, row, f"the run after the crash wrote {len(third_keys)} lines")
    keys, other = log_lines([log])
    check(len(other) <= 1, row, f"more than the cut line is not a result line: {other}")
    check(len(keys) == len(set(keys)), row, "a key is in the log twice")
    for k in first_keys + third_keys:
        check(keys.count(k) == 1, row, f"{k}, told written, is in the log {keys.count(k)} times")
    check(all(k in keys for k in cut_keys), row, "a whole line before the cut is gone")
    check(keys[-8:] == third_keys, row, "the last run's lines are not the log's last, in order")
    records, torn = journal_records([journal])
    check(len(torn) <= 1, row, f"more than the cut record is torn: {len(torn)}")
    no_doubles(records, row)
    finals = [r for r in records if r["record"] == "final" and r["run_id"] in third_runs]
    check(len(finals) == 8 and sorted(r["log_key"] for r in finals) == sorted(
        k.rstrip() for k in third_keys), row, "the last run's final records do not name its lines")
    if not any(row in f for f in failures):
        print(f"PASS {row}: killed mid-batch with {len(killed)} boards started, the last lines cut off; "
              f"{len(keys)} unique keys, {len(records)} records, none twice, every told line there", flush=True)


def row_rotate(bin_dir, conf_src, work):
    row = "rotate"
    logrotate = shutil.which("logrotate") or "/usr/sbin/logrotate"
    if not os.access(logrotate, os.X_OK):
        print("SKIP rotate: logrotate is not installed (./dev.sh deps installs it)")
        return
    cli = os.path.join(work, "fwupgrade-cli")
    conf = os.path.join(work, "logrotate.conf")
    text = open(conf_src).read().replace("/var/lib/fwupgrade/", work + "/")
    user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
    group = subprocess.run(["id", "-gn"], capture_output=True, text=True).stdout.strip()
    # Every rotated file is kept (the shipped 24 would drop the oldest of
    # this many rotations), so that each line can be found.
    text = text.replace("root fwupgrade", f"{user} {group}").replace("rotate 24", "rotate 100000")
    open(conf, "w").write(text)
    told_keys, runs = [], []
    rotations = 0
    for mode in ("programs", "all"):
        if mode == "programs":
            inner = 'for i in $(seq 0 47); do "$0" --device /dev/fwemu/hidraw$i --json --quiet >"$0.out.$i" & done; wait'
        else:
            inner = '"$0" --all --json --quiet >"$0.out.all"'
        p = emulate(bin_dir, 48, ["sh", "-c", inner, cli], timeout=280)
        while p.poll() is None:
            r = subprocess.run([logrotate, "-f", "-s", os.path.join(work, "state"), conf], capture_output=True)
            rotations += r.returncode == 0
            time.sleep(0.02)  # a neighbour to the writes, not a busy loop
        p.communicate()
        for name in sorted(os.listdir(work)):
            if name.startswith("fwupgrade-cli.out."):
                path = os.path.join(work, name)
                try:
                    k, ids = told(open(path).read())
                except ValueError:
                    check(False, row, f"{name} is no JSON document")
                    continue
                told_keys += k
                runs += ids
                os.unlink(path)
    logs = [os.path.join(work, n) for n in os.listdir(work) if re.match(r"fwupgrade-cli\.log(\.\d+(\.gz)?)?$", n)]
    journals = [os.path.join(work, n) for n in os.listdir(work) if re.match(r"fwupgrade-runs\.jsonl(\.\d+(\.gz)?)?$", n)]
    # A new log starts its keys afresh, so a key may be in an old log and
    # the new one: once within each log, and as many lines in all as boards
    # told written.
    keys = []
    for path in logs:
        mine, other = log_lines([path])
        check(not other, row, f"{path}: lines that are no result line: {other[:3]}")
        check(len(mine) == len(set(mine)), row, f"{path}: a key is in it twice")
        keys += mine
    check(len(told_keys) == 96, row, f"{len(told_keys)} of 96 boards told written")
    check(len(keys) == len(told_keys), row, f"{len(keys)} lines in the logs for {len(told_keys)} boards told written")
    for k in set(told_keys):
        check(keys.count(k) == told_keys.count(k), row, f"{k}: {told_keys.count(k)} told, {keys.count(k)} lines")
    records, torn = journal_records(journals)
    check(not torn, row, f"torn records: {torn[:2]}")
    no_doubles(records, row)
    for kind in ("started", "final"):
        have = {r["run_id"] for r in records if r["record"] == kind}
        missing = [i for i in runs if i not in have]
        check(not missing, row, f"{len(missing)} boards' {kind} records are in no journal")
    if not any(row in f for f in failures):
        print(f"PASS {row}: {rotations} forced rotations during 96 writes; {len(logs)} logs and {len(journals)} "
              f"journals hold {len(keys)} lines and {len(records)} records, each once", flush=True)


def main():
    bin_dir, shim, conf = sys.argv[1:4]
    for f in ("fwupgrade-cli", "fwupgrade-emulate"):
        if not os.access(os.path.join(bin_dir, f), os.X_OK):
            print(f"SKIP: {f} is not built")
            return SKIP
    for row in (row_kill, lambda b, s, w: row_rotate(b, conf, w)):
        work = tempfile.mkdtemp(prefix="fw-record-batch-")
        try:
            shutil.copy2(os.path.join(bin_dir, "fwupgrade-cli"), work)
            row(bin_dir, shim, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
