#!/usr/bin/env python3
"""The run's records in the systemd journal, read back as a collector would.

A real systemd-journald, started as root in a private mount namespace of
this test (fresh tmpfs on /run/systemd and /run/log, so it meets neither
the machine's sockets nor another test's; systemd need not be PID 1: it
binds /run/systemd/journal/socket itself), and fwupgrade-cli run in the
same namespace under fwupgrade-emulate: a write that passes and one whose
controller refuses a packet. `journalctl -o json` on the namespace's
runtime journal must give each run's started and final entry with the
fields and MESSAGE_IDs the README lists, FWUPGRADE_RUN_ID the run JSON's,
FWUPGRADE_JSON the very line of the run journal, _EXE the program that ran
and _UID the runner's, FWUPGRADE_EMULATED=1. Without a journald (no socket
at all, then the socket a stopped one leaves behind) a run still writes its
record to the file and says system_journal_written false, in its JSON, its
text and its final record.

    system_journal_e2e.py BIN_DIR

Exit 77 (skipped) only when not run as root: journald binds its sockets
under /run, and the private namespace needs CAP_SYS_ADMIN.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import json_contract  # noqa: E402

STARTED_ID = "38e5fbe4372a4120b3505d9c7fb0146e"
FINAL_ID = "ea26702f02bb46e69ad2cd14719443d9"
SOCKET = "/run/systemd/journal/socket"
JOURNAL_DIR = "/run/log/journal"
JOURNALD = next((p for p in ("/lib/systemd/systemd-journald", "/usr/lib/systemd/systemd-journald")
                 if os.access(p, os.X_OK)), None)

problems = []


def check(condition, text):
    if not condition:
        problems.append(text)
    return condition


def contract(document, name):
    try:
        validator = json_contract.validator(json_contract.SCHEMA_DIR, name)
    except ImportError:
        problems.append("python3-jsonschema is not installed (./dev.sh deps installs it)")
        return
    problem = json_contract.violation(validator, name, document)
    check(problem is None, f"{name}: {problem}")


class Station:
    """Copies of the programs in a folder of the test: their own log and journal."""

    def __init__(self, bin_dir, folder):
        self.folder = folder
        for p in ("fwupgrade-cli", "fwupgrade-emulate"):
            shutil.copy2(os.path.join(bin_dir, p), os.path.join(folder, p))
        self.cli = os.path.realpath(os.path.join(folder, "fwupgrade-cli"))
        self.journal = os.path.join(folder, "fwupgrade-runs.jsonl")
        with open(os.path.join(folder, "fwupgrade.ini"), "w") as f:
            f.write("[FW_Upgrade]\nLoadFWFromResource=1\n[Slots]\n1-1=A1\n")

    def run(self, serial, faults=(), json_output=True):
        command = [os.path.join(self.folder, "fwupgrade-emulate"), "--quiet", "--serial", serial, *faults,
                   "--timeout", "60", "--", self.cli] + (["--json"] if json_output else [])
        done = subprocess.run(command, capture_output=True, text=True, timeout=120)
        if not json_output:
            return done.returncode, done.stdout
        try:
            return done.returncode, json.loads(done.stdout)
        except ValueError:
            raise RuntimeError(f"{serial}: no JSON from the run:\n{done.stdout}\n{done.stderr}")

    def records(self, run_id):
        with open(self.journal) as f:
            lines = [line.rstrip("\n") for line in f]
        return [line for line in lines if json.loads(line)["run_id"] == run_id]


def entries():
    out = subprocess.run(["journalctl", "--no-pager", "-o", "json", "--directory", JOURNAL_DIR,
                          "SYSLOG_IDENTIFIER=fwupgrade-cli"], capture_output=True, text=True)
    return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]


def check_run_without_journald(station, case, serial):
    code, run = station.run(serial)
    contract(run, "run")
    check(code == 0 and run["result"] == "pass", f"{case}: the run did not pass: {run}")
    check(run["system_journal_written"] is False, f"{case}: system_journal_written is not false")
    check(run["journal_written"] is True, f"{case}: the file record was not written")
    lines = station.records(run["run_id"])
    check(len(lines) == 2, f"{case}: {len(lines)} file records of the run, not its started and final one")
    if lines:
        final = json.loads(lines[-1])
        contract(final, "journal-record")
        check(final["record"] == "final" and final["system_journal_written"] is False,
              f"{case}: the final record does not say system_journal_written false: {lines[-1]}")
        check(final["emulated"] is True, f"{case}: the final record does not say emulated")


def check_entries(station, run, kind_result, error):
    case = run["controller"]["serial"]
    lines = station.records(run["run_id"])
    got = []
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        got = [e for e in entries() if e.get("FWUPGRADE_RUN_ID") == run["run_id"]]
        if len(got) >= 2:
            break
        time.sleep(0.2)
    if not check(len(got) == 2, f"{case}: {len(got)} journald entries of run {run['run_id']}, not 2"):
        return
    started, final = got
    record = json.loads(lines[-1])
    expected = [("started", STARTED_ID, None, lines[0]), ("final", FINAL_ID, kind_result, lines[1])]
    for entry, (kind, message_id, result, line) in zip(got, expected):
        where = f"{case} {kind}"
        check(entry.get("MESSAGE_ID") == message_id, f"{where}: MESSAGE_ID {entry.get('MESSAGE_ID')}")
        check(entry.get("FWUPGRADE_RECORD") == kind, f"{where}: FWUPGRADE_RECORD {entry.get('FWUPGRADE_RECORD')}")
        check(entry.get("FWUPGRADE_RESULT") == result, f"{where}: FWUPGRADE_RESULT {entry.get('FWUPGRADE_RESULT')}")
        check(entry.get("FWUPGRADE_SERIAL") == case, f"{where}: FWUPGRADE_SERIAL {entry.get('FWUPGRADE_SERIAL')}")
        check(entry.get("FWUPGRADE_PORT") == run["controller"]["port"], f"{where}: FWUPGRADE_PORT")
        check(entry.get("FWUPGRADE_SLOT") == "A1", f"{where}: FWUPGRADE_SLOT {entry.get('FWUPGRADE_SLOT')}")
        check(entry.get("FWUPGRADE_IMAGE_SHA256") == record["image"]["sha256"], f"{where}: FWUPGRADE_IMAGE_SHA256")
        check(entry.get("FWUPGRADE_EMULATED") == "1", f"{where}: FWUPGRADE_EMULATED {entry.get('FWUPGRADE_EMULATED')}")
        check(entry.get("FWUPGRADE_JSON") == line, f"{where}: FWUPGRADE_JSON is not the file's line:\n"
              f"  {entry.get('FWUPGRADE_JSON')}\n  {line}")
        check(entry.get("_EXE") == station.cli, f"{where}: _EXE {entry.get('_EXE')}, not {station.cli}")
        check(entry.get("_UID") == str(os.getuid()), f"{where}: _UID {entry.get('_UID')}")
        check("\n" not in entry.get("MESSAGE", "\n") and case in entry.get("MESSAGE", ""),
              f"{where}: MESSAGE {entry.get('MESSAGE')!r}")
        contract(json.loads(entry.get("FWUPGRADE_JSON", "{}")), "journal-record")
    check(final.get("FWUPGRADE_ERROR") == error, f"{case}: FWUPGRADE_ERROR {final.get('FWUPGRADE_ERROR')}")
    check(final.get("PRIORITY") == ("6" if error is None else "3"), f"{case}: PRIORITY {final.get('PRIORITY')}")
    check(record["system_journal_written"] is True, f"{case}: the file's final record does not say it reached journald")


def inside(bin_dir):
    for folder in ("/run/systemd", "/run/log"):
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", folder], check=True)
    journald = None
    with tempfile.TemporaryDirectory(prefix="fwupgrade-sysjournal.") as folder:
        station = Station(bin_dir, folder)
        try:
            # No journald, not even its socket (ENOENT).
            check_run_without_journald(station, "no socket", "SJ-NONE-0001")
            code, text = station.run("SJ-TEXT-0002", json_output=False)
            check(code == 0 and "System log   the run's record could not be written there" in text
                  and "no systemd journal runs here" in text, f"the text does not say it:\n{text}")

            os.makedirs("/run/systemd/journal", exist_ok=True)
            log = open(os.path.join(folder, "journald.out"), "w")
            journald = subprocess.Popen([JOURNALD], stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            deadline = time.monotonic() + 10
            while not os.path.exists(SOCKET) and time.monotonic() < deadline and journald.poll() is None:
                time.sleep(0.05)
            if not os.path.exists(SOCKET):
                raise RuntimeError(f"systemd-journald did not bind {SOCKET} (exit {journald.poll()})")

            code, passed = station.run("SJ-PASS-0003")
            contract(passed, "run")
            check(code == 0 and passed["system_journal_written"] is True and passed["emulated"] is True,
                  f"pass: {passed}")
            code, failed = station.run("SJ-FAIL-0004", ["--fail-report", "13:5"])
            contract(failed, "run")
            check(code == 1 and failed["error"] == "packet_refused" and failed["system_journal_written"] is True,
                  f"fail: {failed}")
            check_entries(station, passed, "pass", None)
            check_entries(station, failed, "fail", "packet_refused")
            query = subprocess.run(["journalctl", "--no-pager", "-o", "json", "--directory", JOURNAL_DIR,
                                    "SYSLOG_IDENTIFIER=fwupgrade-cli", "FWUPGRADE_RESULT=fail"],
                                   capture_output=True, text=True).stdout.splitlines()
            check([json.loads(q)["FWUPGRADE_SERIAL"] for q in query] == ["SJ-FAIL-0004"],
                  f"the README's query of failures gives {len(query)} entries")

            # A stopped journald leaves its socket behind (ECONNREFUSED).
            journald.send_signal(signal.SIGTERM)
            journald.wait(timeout=10)
            journald = None
            check(os.path.exists(SOCKET), "the stopped journald took its socket away")
            check_run_without_journald(station, "stopped journald", "SJ-GONE-0005")
        finally:
            if journald and journald.poll() is None:
                journald.kill()
                journald.wait()
    for p in problems:
        print("FAIL:", p)
    if not problems:
        print("systemd-journald took both records of a pass and of a refused packet; "
              "runs without it said system_journal_written false")
    return 1 if problems else 0


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 2 and sys.argv[2] == "--inside":
        return inside(bin_dir)
    if os.geteuid() != 0:
        print("skipped: needs root (systemd-journald binds its sockets under /run, in a private "
              "mount namespace that takes CAP_SYS_ADMIN)")
        return SKIP
    missing = [p for p, found in (("systemd-journald", JOURNALD), ("journalctl", shutil.which("journalctl")),
                                  ("unshare", shutil.which("unshare"))) if not found]
    if missing:
        print(f"{', '.join(missing)} missing: ./dev.sh deps installs systemd")
        return 1
    return subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                           os.path.abspath(__file__), bin_dir, "--inside"]).returncode


if __name__ == "__main__":
    sys.exit(main())
