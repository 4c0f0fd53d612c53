#!/usr/bin/env python3
"""Golden recordings: what a controller sees in each case, pinned.

    goldens.py record --bin BIN --tests TESTS --data DIR [CASE...]
        runs each case against the emulator with --record and stores the
        canonical recording (recording.py) as DIR/CASE.jsonl
    goldens.py check --bin BIN --tests TESTS --data DIR [CASE...]
        replays each stored recording strictly against today's programs:
        the replay must match exchange for exchange, the program must end
        with the case's exit code, and its own recording of the replayed
        run must equal the stored one line for line
    goldens.py roundtrip --bin BIN --tests TESTS [CASE...]
        records each case against the emulator, then replays that
        recording: the same result, exit code and flash
    goldens.py flip --bin BIN --tests TESTS --data DIR
        a program that sends one different byte (fw-wire-double flip)
        fails the strict replay, and the report names that exchange

BIN holds fwupgrade-cli and fwupgrade-emulate, TESTS fw-wire-double. The
window's case (window-7c60) runs through window_xvfb.sh beside this file.
`./dev.sh goldens` records them all again after a deliberate change; the
diff of tests/data/recordings then shows what changed on the wire.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import recording  # noqa: E402
import emulate_report  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "..", "..", "doc", "recording.schema.json")


def schema_problems(lines):
    """Lines that doc/recording.schema.json refuses, as sentences."""
    import jsonschema  # python3-jsonschema (dev.sh installs it)
    with open(SCHEMA) as f:
        validator = jsonschema.Draft7Validator(json.load(f))
    out = []
    for i, e in enumerate(lines):
        for error in validator.iter_errors(e):
            out.append(f"line {i + 1} against the schema: {error.message}")
            break
    if lines and lines[0].get("schema") != 1:
        out.append("the header is not schema 1")
    return out[:5]


class Case:
    """`controllers`: each emulated controller's options."""
    def __init__(self, name, controllers, program, exit_code, hold=False, window=False):
        self.name, self.controllers, self.program = name, controllers, program
        self.exit_code, self.hold, self.window = exit_code, hold, window


RAMP = ["--config-pattern", "ramp"]
CASES = [
    Case("cli-7c60", [["--pid", "7c60"] + RAMP], [], 0),
    # The stored sample is a 0x7C60 image.
    Case("cli-7c11", [["--pid", "7c11"] + RAMP], ["--force"], 0),
    Case("unplug", [RAMP + ["--unplug-after", "100"]], [], 1),
    Case("refused-packet", [RAMP + ["--fail-report", "13:117"]], [], 1),
    # Another program holds the controller: nothing but its attributes.
    Case("busy", [RAMP], [], 1, hold=True),
    # Two different controllers (configuration blocks and serials), so that
    # a replay answering one from the other's recording shows.
    Case("all-two", [RAMP + ["--serial", "FIXTA0001"],
                     ["--config-pattern", "hex:5aa5c33c", "--serial", "FIXTB0002"]], ["--all"], 0),
    Case("window-7c60", [["--pid", "7c60"] + RAMP], [], 0, window=True),
]


def report_fields(report, kind, index):
    """The key=value fields of the report line of controller `index`."""
    for line in report.splitlines():
        m = re.match(rf"fwupgrade-emulate: {kind} {index} (.*)", line)
        if m:
            return emulate_report.fields(m.group(1))
    return None


def run(args, bin_dir, tests_dir, case, work, replay=None, flip=None):
    """Runs the case once in `work`; returns (exit code, report, recording path)."""
    cli = os.path.join(work, "fwupgrade-cli")
    if not os.path.exists(cli):
        shutil.copy(os.path.join(bin_dir, "fwupgrade-cli"), cli)
    rec = os.path.join(work, "recording.jsonl")
    report = os.path.join(work, "report.txt")
    if case.window:
        env = dict(os.environ)
        env["FW_WINDOW_RECORD"] = rec
        if replay:
            env["FW_WINDOW_REPLAY"] = replay
        image = args.image or ""
        r = subprocess.run([os.path.join(HERE, "window_xvfb.sh"), bin_dir, image, "7c60"], env=env,
                           capture_output=True, text=True, timeout=240)
        out = r.stdout + r.stderr
        return (0 if r.returncode == 0 else 1), out, rec
    emulate = [os.path.join(bin_dir, "fwupgrade-emulate"), "--quiet", "--report", report, "--timeout", "120"]
    if replay:
        emulate += ["--replay", replay]
    for k, options in enumerate(case.controllers):
        # A replay's controllers come from the recording; --controller only
        # says where each one's flash goes.
        emulate += ["--controller"] + ([] if replay else options) + ["--save-flash", flash_file(work, k)]
    program = [cli, "--record", rec] + case.program
    if flip:
        # A copy beside the program's, so that its log lands in `work` too.
        double = os.path.join(work, "fw-wire-double")
        shutil.copy(os.path.join(tests_dir, "fw-wire-double"), double)
        program = [double, "flip", str(flip), "--", "--record", rec] + case.program
    if case.hold:
        program = [os.path.join(tests_dir, "fw-wire-double"), "hold", "--"] + program
    r = subprocess.run(emulate + ["--"] + program, cwd=work, capture_output=True, text=True, timeout=240)
    with open(report) as f:
        text = f.read()
    return r.returncode, text + r.stdout + r.stderr, rec


def flash_file(work, k):
    return os.path.join(work, f"flash{k}.bin")


def flashes(work, case, report):
    """Each controller's own flash digest, by its identity (serial, port)
    as the report names it; None for one not saved."""
    out = {}
    for k in range(len(case.controllers)):
        f = report_fields(report, "controller", k) or {}
        try:
            with open(flash_file(work, k), "rb") as file:
                digest = hashlib.sha256(file.read()).hexdigest()
        except OSError:
            digest = None
        out[(f.get("serial"), f.get("port_path"))] = digest
    return out


def do_record(args, case):
    with tempfile.TemporaryDirectory(prefix="fw-golden.") as work:
        code, out, rec = run(args, args.bin, args.tests, case, work)
        if code != case.exit_code:
            return f"{case.name}: exit {code}, expected {case.exit_code}\n{out}"
        lines = recording.canonical(recording.load(rec))
        with open(os.path.join(args.data, case.name + ".jsonl"), "w") as f:
            f.write(recording.dumps(lines))
    return None


def do_check(args, case):
    golden = os.path.join(args.data, case.name + ".jsonl")
    with tempfile.TemporaryDirectory(prefix="fw-golden.") as work:
        code, out, rec = run(args, args.bin, args.tests, case, work, replay=golden)
        problems = []
        if code != case.exit_code:
            problems.append(f"exit {code}, expected {case.exit_code}")
        if "result=match" not in out:
            problems.append("the strict replay did not match")
        try:
            now = recording.canonical(recording.load(rec))
            then = recording.load(golden)
            problems += schema_problems(then)
            if now != then:
                i = next((k for k, (a, b) in enumerate(zip(now, then)) if a != b), min(len(now), len(then)))
                problems.append(f"line {i + 1} of the recording differs:\n  now  {now[i] if i < len(now) else None}"
                                f"\n  then {then[i] if i < len(then) else None}")
        except (OSError, ValueError) as e:
            problems.append(f"no recording of the replayed run: {e}")
        if problems:
            return f"{case.name}: " + "; ".join(problems) + "\n" + out
    return None


def do_roundtrip(args, case):
    with tempfile.TemporaryDirectory(prefix="fw-round.") as a, tempfile.TemporaryDirectory(prefix="fw-round.") as b:
        code1, out1, rec = run(args, args.bin, args.tests, case, a)
        code2, out2, _ = run(args, args.bin, args.tests, case, b, replay=rec)
        problems = []
        if code1 != case.exit_code or code2 != code1:
            problems.append(f"exit codes {code1} recorded, {code2} replayed (expected {case.exit_code})")
        if "result=match" not in out2:
            problems.append("the replay did not match")
        problems += schema_problems(recording.load(rec))
        recorded, replayed = flashes(a, case, out1), flashes(b, case, out2)
        if len(recorded) != len(case.controllers) or None in recorded.values():
            problems.append(f"not every controller's flash was saved: {recorded}")
        for identity, digest in recorded.items():
            if replayed.get(identity) != digest:
                problems.append(f"controller {identity}: flash {digest} recorded, {replayed.get(identity)} replayed")
        logs = [open(os.path.join(d, "fwupgrade-cli.log")).read().split("=")[-1].strip() for d in (a, b)]
        if logs[0] != logs[1]:
            problems.append(f"results {logs[0]} recorded, {logs[1]} replayed")
        if problems:
            return f"{case.name}: " + "; ".join(problems) + "\n" + out1 + out2
        digests = ", ".join(f"{s}@{p} {d[:16]}..." for (s, p), d in sorted(replayed.items()))
        print(f"{case.name}: exit {code2}, result {logs[1]}, flash {digests}, recording {os.path.getsize(rec)} bytes")
    return None


def do_flip(args):
    case = next(c for c in CASES if c.name == "cli-7c60")
    golden = os.path.join(args.data, case.name + ".jsonl")
    lines = recording.load(golden)
    # The 5th set of the run, and where it stands among the interface's exchanges.
    exchanges = [e for e in lines if e["kind"] in ("get", "set")]
    sets = [i for i, e in enumerate(exchanges) if e["kind"] == "set"]
    index = sets[4]
    line = lines.index(exchanges[index]) + 1
    with tempfile.TemporaryDirectory(prefix="fw-flip.") as work:
        code, out, _ = run(args, args.bin, args.tests, case, work, replay=golden, flip=5)
        f = report_fields(out, "controller", 0) or {}
        expected = {"replay": "mismatch", "index": str(index), "line": str(line)}
        got = {k: f.get(k) for k in expected}
        if got != expected or code == 0 or "result=mismatch" not in out:
            return f"flip: expected {expected} and a failed run, got {got}, exit {code}\n{out}"
        sent = exchanges[index]["sent"]
        if f.get("expected") != f"set report=13 length=40 sent={sent}" or f.get("came", "")[-2:] == sent[-2:]:
            return f"flip: the report does not show the recorded and the changed packet\n{out}"
        print(f"flip: exchange {index} (line {line}) refused, exit {code}")
    return None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["record", "check", "roundtrip", "flip"])
    p.add_argument("cases", nargs="*")
    p.add_argument("--bin", required=True)
    p.add_argument("--tests", required=True)
    p.add_argument("--data", default=os.path.join(HERE, "..", "data", "recordings"))
    p.add_argument("--image", help="the stored image (the window's flash check)")
    p.add_argument("--no-window", action="store_true", help="leave the window's case out")
    p.add_argument("--jobs", type=int, default=3)
    args = p.parse_intermixed_args()
    args.bin, args.tests, args.data = map(os.path.abspath, (args.bin, args.tests, args.data))
    args.image = args.image and os.path.abspath(args.image)
    cases = [c for c in CASES if (not args.cases or c.name in args.cases) and not (c.window and args.no_window)]
    unknown = set(args.cases) - {c.name for c in CASES}
    if unknown:
        sys.exit(f"unknown cases: {sorted(unknown)}")
    if args.mode == "flip":
        failure = do_flip(args)
        failures = [failure] if failure else []
        passed = 1 - len(failures)
    else:
        os.makedirs(args.data, exist_ok=True)
        job = {"record": do_record, "check": do_check, "roundtrip": do_roundtrip}[args.mode]
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            results = list(pool.map(lambda c: (c, job(args, c)), cases))
        failures = [f for _, f in results if f]
        for c, f in results:
            if not f:
                print(f"{args.mode} {c.name}: ok")
        passed = len(results) - len(failures)
    for f in failures:
        print("FAIL " + f)
    if failures and args.mode == "check":
        print("A deliberate change of what the programs send or ask of the system: record the goldens again with\n"
              "`./dev.sh goldens` and commit them; `git diff tests/data/recordings` shows the change.")
    print(f"{passed} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
