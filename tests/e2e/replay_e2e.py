#!/usr/bin/env python3
"""Replays paired by identity: a table of runs recorded against the emulator
and replayed strictly, each controller answered from its own recorded
interface whatever place the system lists it at.

    replay_e2e.py --bin BIN

BIN holds fwupgrade-cli and fwupgrade-emulate. Each case records a run,
may change the recording (`edit`), replays it, and checks the replay's
verdict, the program's exit code and output, and every controller's flash
against its own recorded one, matched by serial and port.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import goldens  # noqa: E402
import recording  # noqa: E402

A = ["--controller", "--config-pattern", "ramp", "--serial", "BOARDA01"]
B = ["--controller", "--config-pattern", "hex:5aa5c33c", "--serial", "BOARDB02"]


def reverse_enumeration(lines):
    """The system lists the interfaces the other way round."""
    for e in lines:
        if e["kind"] == "enumerate":
            e["paths"] = e["paths"][::-1]
    return lines


def swap_identities(lines):
    """hid0's and hid1's interface lines trade serial and port: each
    emulated controller is then the other one as the program's opens
    recorded it."""
    lines = [dict(e) for e in lines]
    interfaces = [e for e in lines if e["kind"] == "interface"]
    a, b = interfaces[0], interfaces[1]
    for key in ("serial", "port"):
        a[key], b[key] = b[key], a[key]
    return lines


class Case:
    """`program`: fwupgrade-cli's arguments, and `replay_program` those of
    the replayed run when they differ."""
    def __init__(self, name, emulator, program, exit_code=0, edit=None, result="match", check=None, ini=None,
                 replay_program=None):
        self.name, self.emulator, self.program, self.exit_code = name, emulator, program, exit_code
        self.edit, self.result, self.check, self.ini = edit, result, check, ini
        self.replay_program = replay_program or program


def json_slot(port, label):
    def check(out):
        runs = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
        controllers = [r.get("controller", {}) for r in runs]
        if not any(c.get("port") == port and c.get("slot") == label for c in controllers):
            return f"no run of the controller at {port} labelled {label}: {controllers}"
        return None
    return check


def pairing_verdict(report):
    """Both controllers answer the other's recorded opens: each is told as
    a pairing fault at the first open that exchanged reports (the 2nd of 3:
    the first only identified the device)."""
    ids = {"A": "serial BOARDA01, port 1-1", "B": "serial BOARDB02, port 2-1"}
    want = [f"fwupgrade-emulate: replay verdict hid{k} ({ids[me]}), open 2 of 3: a pairing fault: the recording's "
            f"open found 5a3c:7c60 version 0100, {ids[other]}, the request came to 5a3c:7c60 version 0100, {ids[me]}"
            for k, me, other in ((0, "B", "A"), (1, "A", "B"))]
    got = [line for line in report.splitlines() if line.startswith("fwupgrade-emulate: replay verdict")]
    if got != want:
        return f"verdicts {got}, expected {want}"
    for k in (0, 1):
        f = goldens.report_fields(report, "controller", k) or {}
        if f.get("replay") != "pairing" or f.get("open") != "2/3":
            return f"controller {k}: replay={f.get('replay')} open={f.get('open')}, expected pairing 2/3"
    return None


CASES = [
    # Recorded at hub ports of bus 3, the fixture naming the slots
    # ([Slots] in fwupgrade.ini beside the program): the replay has the same
    # ports, so the replayed run chooses the controller by --port and gets
    # its slot's label. (The recorded run names it by path: the recorder
    # does not pass the port look-up of a path through, so --port finds
    # nothing under --record.)
    Case("ports-and-slots",
         A + ["--port-path", "3-1.2"] + B + ["--port-path", "3-1.4"],
         ["--device", "/dev/fwemu/hidraw1", "--json"], ini="[Slots]\n3-1.2=Bay-A\n3-1.4=Bay-B\n",
         check=json_slot("3-1.4", "Bay-B"), replay_program=["--port", "3-1.4", "--json"]),
    # Two different controllers written at once.
    Case("all-two-different", A + B, ["--all"]),
    # The same, the system listing them in the reverse order.
    Case("reverse-order", A + B, ["--all"], edit=reverse_enumeration),
    # Each recorded interface's identity swapped with the other's: a
    # pairing fault, not a difference on the wire.
    Case("swapped-identity", A + B, ["--all"], exit_code=None, edit=swap_identities, result="pairing",
         check=None),
]


def run(bin_dir, work, emulator, program, ini):
    cli = os.path.join(work, "fwupgrade-cli")
    if not os.path.exists(cli):
        shutil.copy(os.path.join(bin_dir, "fwupgrade-cli"), cli)
    if ini:
        with open(os.path.join(work, "fwupgrade.ini"), "w") as f:
            f.write(ini)
    report = os.path.join(work, "report.txt")
    cmd = [os.path.join(bin_dir, "fwupgrade-emulate"), "--quiet", "--report", report, "--timeout", "120"]
    r = subprocess.run(cmd + emulator + ["--", cli] + program, cwd=work, capture_output=True, text=True,
                       timeout=240)
    with open(report) as f:
        return r.returncode, f.read(), r.stdout, r.stderr


def flashes(report, examined_only=False):
    """(serial, port) -> flash digest, per controller of the report; with
    examined_only, only the controllers the program opened."""
    out, k = {}, 0
    while (f := goldens.report_fields(report, "controller", k)) is not None:
        if not examined_only or f.get("opens") != "0":
            out[(f.get("serial"), f.get("port_path"))] = f.get("flash_sha256")
        k += 1
    return out


def do_case(bin_dir, case):
    with tempfile.TemporaryDirectory(prefix="fw-replay.") as a, tempfile.TemporaryDirectory(prefix="fw-replay.") as b:
        rec = os.path.join(a, "recording.jsonl")
        code1, report1, out1, err1 = run(bin_dir, a, case.emulator, ["--record", rec] + case.program, case.ini)
        lines = recording.canonical(recording.load(rec))
        if case.edit:
            lines = case.edit(lines)
        replayed = os.path.join(b, "replayed.jsonl")
        with open(replayed, "w") as f:
            f.write(recording.dumps(lines))
        code2, report2, out2, err2 = run(bin_dir, b, ["--replay", replayed], case.replay_program, case.ini)
        problems = []
        if code1 != 0:
            problems.append(f"the recorded run exited {code1}")
        if case.exit_code is not None and code2 != case.exit_code:
            problems.append(f"the replayed run exited {code2}, expected {case.exit_code}")
        if f"result={case.result}" not in report2:
            problems.append(f"the replay's result is not {case.result}")
        if case.result == "match":
            # A run that names its controller examines only that one, so
            # the recording (and the replay) holds only the controllers the
            # program opened: those are the ones compared.
            mine, theirs = flashes(report1, examined_only=True), flashes(report2)
            if not mine or len(flashes(report1)) != 2 or mine != theirs:
                problems.append(f"flashes by identity: recorded {mine}, replayed {theirs}")
        for check, text in ((case.check, out1), (case.check, out2)):
            problem = check and check(text)
            if problem:
                problems.append(problem)
        if case.result == "pairing":
            problem = pairing_verdict(report2)
            if problem:
                problems.append(problem)
        if problems:
            return (f"{case.name}: " + "; ".join(problems) + "\n" + report1 + err1 + report2 + err2)
        print(f"{case.name}: replay {case.result}, exit {code2}")
    return None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", required=True)
    p.add_argument("cases", nargs="*")
    args = p.parse_args()
    failures = [f for f in (do_case(os.path.abspath(args.bin), c) for c in CASES
                            if not args.cases or c.name in args.cases) if f]
    for f in failures:
        print("FAIL " + f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
