#!/usr/bin/env python3
"""The Windows programs end to end, under Wine, against emulated controllers.

Wine's HID bus reads the emulated hidraw nodes through udev, so every Wine
process of a case (wineserver, winedevice.exe and the program) runs inside
one fwupgrade-emulate: each case starts its own wineserver there and waits
for it to end before the emulator does.

  windows_e2e.py prefix DIR                     make a Wine prefix for tests
  windows_e2e.py cli WIN_BIN EMULATE IMAGE      fwupgrade-cli.exe: flash, exit code, log line,
                                                a Ctrl+C held until the write ends
  windows_e2e.py probe WIN_BIN EMULATE          the device-parameters probe opens Wine's key
  windows_e2e.py shared WIN_BIN                 60 programs at once with a folder at the log lock's name
  windows_e2e.py window WIN_BIN EMULATE IMAGE   fwupgrade.exe under Xvfb: Pass and Fail on screen
  windows_e2e.py wire WIN_BIN EMULATE GOLDENS   fwupgrade-cli.exe --record sends what the Linux
                                                program's golden recordings hold, and replays them

Cases whose controllers can share one emulator run as one Wine session:
one persistent wineserver inside one fwupgrade-emulate for all their
programs (Wine's start and shutdown cost about 2.8 s a session); each
program picks its controller with --device. An unplug ends its own session,
as Wine's HID bus loses the other devices of the session with it.

Each run makes its own prefix (below TMPDIR) unless FW_WINEPREFIX names a
ready one it may use alone. Every case prints one PASS/FAIL line with its
figures. Exit: 0 all held, 1 some case failed, 77 nothing could run here.
"""

import dataclasses
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from typing import List, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import recording  # noqa: E402  (canonical recordings, the wire)
import reliability_e2e as rel  # noqa: E402  (flash model, log check, X helpers)
import json_contract  # noqa: E402  (the documents' schemas under doc/schema)

SKIP = 77


def wine_env(prefix, extra=None):
    env = dict(os.environ)
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    if extra:
        env.update(extra)
    return env


def make_prefix(prefix):
    """A fresh prefix: Wine's udev bus on (its SDL bus would keep it from
    starting), and windows that draw their own caption without a window manager."""
    env = wine_env(prefix)
    steps = [["wineboot", "-i"],
             ["wine", "reg", "add", r"HKLM\System\CurrentControlSet\Services\winebus", "/v", "Enable SDL",
              "/t", "REG_DWORD", "/d", "0", "/f"],
             ["wine", "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed", "/d", "N", "/f"]]
    for step in steps:
        subprocess.run(step, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300,
                       check=True)
    stop_wineserver(prefix)


def stop_wineserver(prefix):
    env = wine_env(prefix)
    subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    subprocess.run(["wineserver", "-w"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


class Prefix:
    def __init__(self):
        self.given = os.environ.get("FW_WINEPREFIX")
        if self.given:
            self.path = self.given
            stop_wineserver(self.path)
        else:
            self.path = tempfile.mkdtemp(prefix="fw-wine-")
            make_prefix(self.path)

    def close(self):
        stop_wineserver(self.path)
        if not self.given:
            shutil.rmtree(self.path, ignore_errors=True)


# Inside the emulator: a wineserver of this case, kept until its program
# has ended and then stopped and waited for, so nothing of Wine outlives the
# emulated devices. Wine's HID bus lists the devices a moment after it
# starts: the program starts once all of them are listed.
IN_EMULATOR = ('wineserver -p && "$FW_PYTHON" "$FW_E2E" devices "$FW_CLI" "$FW_DEVICES"; '
               'wine "$0" "$@"; rc=$?; wineserver -k; wineserver -w; exit $rc')


def in_emulator_env(work, emu_args, devices=None):
    """What IN_EMULATOR needs: the count of controllers the emulator makes
    (`devices`, else one a --controller and one when none is given: a
    replay makes the controllers of its recording) and a program to count
    them with."""
    return {"FW_PYTHON": sys.executable, "FW_E2E": os.path.abspath(__file__), "FW_CLI": work.counter,
            "FW_DEVICES": str(devices or max(1, emu_args.count("--controller")))}


def discover(cli, args):
    """fwupgrade-cli.exe --json ARGS under Wine: (exit code, its JSON)."""
    # Into a file, not a pipe: Wine's own processes keep a pipe open.
    with tempfile.TemporaryFile() as out:
        code = subprocess.run(["wine", cli, "--json"] + args, cwd=os.path.dirname(cli), stdin=subprocess.DEVNULL,
                              stdout=out, stderr=subprocess.DEVNULL, timeout=60).returncode
        out.seek(0)
        try:
            return code, json.loads(out.read().decode(errors="replace"))
        except ValueError:
            return code, {}


def wait_for_devices(cli, wanted, seconds=30):
    """Until Wine lists `wanted` controllers: a run for a path that names
    nothing counts them without sending a report."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        _, answer = discover(cli, ["--device", "none"])
        if f"({wanted} found" in str(answer.get("message", "")):
            return True
        time.sleep(0.3)
    return False


# The line end of a new log on Windows.
EOL = b"\r\n"

# What a session runs inside the emulator: this script's `session` command.
SESSION_TIMEOUT_S = 300


def run_session(plan_path):
    """Inside the emulator: one persistent wineserver, a discovery run that
    waits until Wine lists every controller of the session and gives their
    paths (a plain run with several controllers is refused before any
    report is sent), then the plan's steps in order, each program with the
    path of its controller. Results go to the plan's result file."""
    with open(plan_path) as f:
        plan = json.load(f)
    results = {}
    subprocess.run(["wineserver", "-p"], check=False)
    try:
        paths = {}
        # Once all are listed, a plain run is refused for their number (two
        # at least) and names their paths, sending nothing. A plain run
        # while fewer are listed could write one.
        wait_for_devices(plan["discover"], len(plan["serials"]))
        code, answer = discover(plan["discover"], [])
        listed = [c.get("path", "") for c in answer.get("controllers", [])] if code == 2 else []
        for serial in plan["serials"]:
            found = [p for p in listed if f"&{serial.lower()}&" in p.lower()]
            if len(found) == 1:
                paths[serial] = found[0]
        results["paths"] = paths
        running = {}
        for step in plan["steps"]:
            if step.get("sleep"):
                time.sleep(step["sleep"])
            if step.get("wait"):
                proc, out, err, start = running.pop(step["wait"])
                code = proc.wait(timeout=SESSION_TIMEOUT_S)
                results[step["wait"]] = finished(code, out, err, start)
                continue
            args = [paths.get(a[6:-1], "(no path for " + a + ")") if a.startswith("{path:") else a
                    for a in step["args"]]
            out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
            start = time.monotonic()
            proc = subprocess.Popen(["wine", step["exe"]] + args, cwd=os.path.dirname(step["exe"]),
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            if step.get("background"):
                running[step["name"]] = (proc, out, err, start)
            else:
                code = proc.wait(timeout=SESSION_TIMEOUT_S)
                results[step["name"]] = finished(code, out, err, start)
        for name, (proc, out, err, start) in running.items():
            results[name] = finished(proc.wait(timeout=SESSION_TIMEOUT_S), out, err, start)
    finally:
        subprocess.run(["wineserver", "-k"], check=False)
        subprocess.run(["wineserver", "-w"], check=False)
        with open(plan["results"], "w") as f:
            json.dump(results, f)
    return 0


def finished(code, out, err, start):
    out.seek(0)
    err.seek(0)
    return {"code": code, "seconds": time.monotonic() - start, "out": out.read().decode(errors="replace"),
            "err": err.read().decode(errors="replace")}


class Session:
    """Several programs in one Wine session inside one fwupgrade-emulate."""

    def __init__(self, win_bin, name):
        self.win_bin = win_bin
        self.dir = tempfile.mkdtemp(prefix=f"fw-win-{name[:40]}-")
        self.tmp = tempfile.mkdtemp(prefix="fww", dir="/tmp")  # short: umockdev's socket paths
        self.report = os.path.join(self.tmp, "report.txt")
        self.discover = self.copy("discover", "fwupgrade-cli.exe")

    def copy(self, folder, program):
        """A copy of `program` in a folder of its own (its log and journal
        lie beside it); its path."""
        os.makedirs(os.path.join(self.dir, folder), exist_ok=True)
        path = os.path.join(self.dir, folder, program)
        shutil.copy2(os.path.join(self.win_bin, program), path)
        return path

    def run(self, emulate, prefix, emu_args, serials, steps, timeout_s):
        assert len(serials) >= 2, "a session finds its controllers by a refused plain run: two at least"
        plan = {"discover": self.discover, "serials": serials, "steps": steps,
                "results": os.path.join(self.tmp, "results.json")}
        plan_path = os.path.join(self.tmp, "plan.json")
        with open(plan_path, "w") as f:
            json.dump(plan, f)
        argv = [emulate, "--quiet", "--report", self.report, "--timeout", str(int(timeout_s))] + emu_args + \
               ["--", sys.executable, os.path.abspath(__file__), "session", plan_path]
        start = time.monotonic()
        ran = rel.run(argv, self.dir, timeout_s + 45, env=wine_env(prefix, {"TMPDIR": self.tmp}))
        stop_wineserver(prefix)  # in case the run was cut short
        self.seconds = time.monotonic() - start
        try:
            with open(plan["results"]) as f:
                results = json.load(f)
        except (OSError, ValueError):
            results = {}
        results["_emulator"] = ran
        return results

    def controllers(self):
        return rel.report_fields(self)["controller"]

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)


def descendants(root):
    """Process IDs below `root`, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = open(f"/proc/{entry}/stat").read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def program_name(pid):
    """A Wine program's name as its process shows it (Wine sets argv[0])."""
    try:
        args = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
    except OSError:
        return ""
    return os.path.basename(args[0].decode(errors="replace").replace("\\", "/")) if args else ""


class Case:
    def __init__(self, win_bin, program, name):
        self.dir = tempfile.mkdtemp(prefix=f"fw-win-{name[:40]}-")
        self.program = program
        shutil.copy2(os.path.join(win_bin, program), self.path(program))
        self.tmp = tempfile.mkdtemp(prefix="fww", dir="/tmp")  # short: umockdev's socket paths
        self.report = os.path.join(self.tmp, "report.txt")
        self.flash = os.path.join(self.tmp, "flash.bin")
        # Counts the devices Wine lists before the program starts; its own
        # log and journal lie apart from the case's.
        os.makedirs(os.path.join(self.tmp, "counter"))
        self.counter = os.path.join(self.tmp, "counter", "fw-count.exe")  # not the program's name
        shutil.copy2(os.path.join(win_bin, "fwupgrade-cli.exe"), self.counter)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    @property
    def log(self):
        return self.path(os.path.splitext(self.program)[0] + ".log")

    def read_log(self):
        try:
            with open(self.log, "rb") as f:
                return f.read()
        except OSError:
            return None

    def run(self, emulate, prefix, emu_args, program_args, timeout_s, env=None, devices=None):
        argv = [emulate, "--quiet", "--report", self.report, "--timeout", str(int(timeout_s))] + emu_args + \
               ["--", "sh", "-c", IN_EMULATOR, self.path(self.program)] + program_args
        extra = in_emulator_env(self, emu_args, devices)
        ran = rel.run(argv, self.dir, timeout_s + 45, env=wine_env(prefix, dict(env or {}, TMPDIR=self.tmp, **extra)))
        stop_wineserver(prefix)  # in case the run was cut short
        return ran

    def run_interrupted(self, emulate, prefix, emu_args, timeout_s, after_s):
        """As run, with a SIGINT to the program (and only to it) `after_s`
        seconds after it showed: Wine turns it into a Ctrl+C console event."""
        argv = [emulate, "--quiet", "--report", self.report, "--timeout", str(int(timeout_s))] + emu_args + \
               ["--", "sh", "-c", IN_EMULATOR, self.path(self.program)]
        env = wine_env(prefix, {"TMPDIR": self.tmp, **in_emulator_env(self, emu_args)})
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            start = time.monotonic()
            proc = subprocess.Popen(argv, cwd=self.dir, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    start_new_session=True)
            sent = False
            seen = None  # when the program first showed
            while proc.poll() is None and time.monotonic() - start < timeout_s:
                if not sent:
                    for pid in descendants(proc.pid):
                        if program_name(pid) == self.program:
                            seen = seen or time.monotonic()
                            if time.monotonic() - seen >= after_s:
                                os.kill(pid, signal.SIGINT)
                                sent = True
                time.sleep(0.1)
            try:
                code = proc.wait(timeout=max(1, timeout_s - (time.monotonic() - start)))
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                code = proc.wait()
            seconds = time.monotonic() - start
            out.seek(0)
            err.seek(0)
            ran = rel.Ran(code, seconds, out.read(), err.read())
        stop_wineserver(prefix)
        return ran, sent

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)


@dataclasses.dataclass
class CliCase:
    name: str
    emulator: List[str]
    result: str  # "pass" or "fail"
    pid: str = "7c60"
    r13: int = 384  # firmware packets the controller received
    r13_or: Optional[int] = None  # or this many, where a race decides
    r13_ok: int = 384  # and accepted
    message: str = ""
    error: Optional[str] = None  # the run's error code, where the system can tell it
    gone: Optional[str] = None
    cli_args: List[str] = dataclasses.field(default_factory=list)  # more options for the program


# One session: each case has a controller of its own, named by its serial.
CLI_CASES = [
    CliCase("7c60_good_write", ["--pid", "7c60"], "pass"),
    # Wine's HID bus keeps the node open for as long as it runs, so the
    # controller sees no open between identification and the write, as on
    # Windows (it would not see one anyway). A 0x7C11 reads 1008 of its 1024
    # bytes: one that restarts its read on identification reads from byte 0
    # again after the write's identity reports, and is written with its
    # calibration; one that never restarts it gives the second read from byte
    # 1008, and the run refuses the write before any packet.
    # The stored image is the 7C60 sample: a 7C11 takes it only when told.
    # Its descriptor declares its model's lengths (31 bytes after the ID).
    CliCase("7c11_good_write", ["--pid", "7c11", "--config-read", "restart"], "pass", pid="7c11", r13=1365,
            r13_ok=1365, cli_args=["--force"]),
    CliCase("7c11_config_read_wraps", ["--pid", "7c11", "--config-read", "wrap"], "fail", pid="7c11", r13=0,
            r13_ok=0, message="Read Config Data Fail !!", error="config_unstable", cli_args=["--force"]),
    # Windows enforces the declared lengths: one of 39 bytes for reports 7
    # and 13 cannot carry a 0x7C11's 32-byte reports. Wine refuses them
    # before they reach the controller; the run fails at once, nothing
    # written (Linux passes any length and writes it).
    CliCase("7c11_longer_declared_lengths", ["--pid", "7c11", "--declare", "2:7,3:7,7:39,13:39"], "fail",
            pid="7c11", r13=0, r13_ok=0, message=rel.MSG_WRITE, error="packet_refused", cli_args=["--force"]),
    # A refusal from a controller still present is not an unplug.
    CliCase("packet_refused", ["--pid", "7c60", "--fail-report", "13:200"], "fail", r13=200, r13_ok=199,
            message=rel.MSG_WRITE, error="packet_refused"),
]

# A session of its own: Wine's HID bus drops every device of the session
# when one is unplugged. The emulator announces the removal as the kernel
# does; Wine takes the interface out of its list and fails the next report
# (ERROR_ACCESS_DENIED), or, when that report reached the controller first,
# ERROR_GEN_FAILURE from a device that then leaves the list: either way the
# run says device_gone, where the refused case above stays packet_refused.
UNPLUG_CASE = CliCase("unplug_during_write", ["--pid", "7c60", "--unplug-after", "150"], "fail", r13=150,
                      r13_or=151, r13_ok=150, message=rel.MSG_WRITE, error="device_gone", gone="yes")


def check_journal(folder: str, results: List[str]) -> Optional[str]:
    """The run journal beside the exe: one whole final record a controller,
    with these results (in any order), and a started record (before the
    first packet) for each one that wrote, with its run id."""
    try:
        with open(os.path.join(folder, "fwupgrade-runs.jsonl"), "rb") as f:
            text = f.read().decode("utf-8")
    except (OSError, UnicodeDecodeError) as e:
        return f"journal: {e}"
    lines = text.split("\n")
    if lines[-1] != "":
        return f"journal: a torn last line: {text[-300:]!r}"
    try:
        records = [json.loads(line) for line in lines[:-1]]
    except ValueError as e:
        return f"journal: {e}: {text[:300]!r}"
    finals = [r for r in records if r.get("record") == "final"]
    started = [r for r in records if r.get("record") == "started"]
    if len(finals) != len(results) or len(finals) + len(started) != len(records):
        return f"journal: {len(finals)} final records of {len(records)}, expected {len(results)}: {text[:300]!r}"
    found = sorted(r.get("result") for r in finals)
    if found != sorted(results):
        return f"journal: results {found}, expected {sorted(results)}"
    wrote = {r.get("run_id") for r in finals if r.get("packets_written", 0) > 0}
    if not wrote <= {r.get("run_id") for r in started}:
        return f"journal: a write without its started record: {text[:300]!r}"
    return None


def read_bytes(path) -> Optional[bytes]:
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def check_cli(case: CliCase, folder: str, ctl: dict, code: int, out: bytes, err: bytes, flash_path,
              image) -> List[str]:
    """One fwupgrade-cli.exe run with --json: exit code, what the controller
    got, the log and journal beside the exe, the error code, the flash."""
    problems = []
    want_code = 0 if case.result == "pass" else 1
    if code != want_code:
        problems.append(f"exit code {code}, expected {want_code}")
    if ctl.get("r13") not in {str(case.r13), str(case.r13_or if case.r13_or is not None else case.r13)}:
        problems.append(f"r13={ctl.get('r13')}, expected {case.r13}"
                        + (f" or {case.r13_or}" if case.r13_or is not None else ""))
    if ctl.get("r13_ok") != str(case.r13_ok):
        problems.append(f"r13_ok={ctl.get('r13_ok')}, expected {case.r13_ok}")
    if case.gone and ctl.get("gone") != case.gone:
        problems.append(f"gone={ctl.get('gone')}, expected {case.gone}")
    problem = rel.check_log(read_bytes(os.path.join(folder, "fwupgrade-cli.log")), case.result.capitalize(),
                            eol=EOL)
    if problem:
        problems.append(problem)
    problem = check_journal(folder, [case.result])
    if problem:
        problems.append(problem)
    text = out + err
    if case.message and case.message.encode() not in text:
        problems.append(f"no {case.message!r} in the output")
    try:
        result = json.loads(out.decode(errors="replace"))
    except ValueError:
        result = {}
    if case.error and result.get("error") != case.error:
        problems.append(f"error {result.get('error')!r}, expected {case.error!r}")
    flash = read_bytes(flash_path)
    want = rel.expected_flash(image, case.pid, True, case.r13_ok)
    if flash is None:
        problems.append("no flash saved")
    elif flash != want:
        problems.append("flash: " + rel.first_difference(flash, want))
    if problems:
        problems.append("output: " + rel.tail(text, 600))
    return problems


def say_case(problems, title, figures=""):
    rel.say(f"{'PASS' if not problems else 'FAIL'} {title}{': ' + figures if figures else ''}"
            + ("".join("\n    " + p for p in problems)))
    return bool(problems)


def cli_session(win_bin, emulate, prefix, image):
    """The CLI cases that share one Wine session, each on its own controller."""
    session = Session(win_bin, "cli")
    try:
        emu, steps, serials = [], [], []
        for i, case in enumerate(CLI_CASES):
            serial = f"FWS{i}"
            serials.append(serial)
            emu += ["--controller", "--serial", serial] + case.emulator + \
                ["--config-pattern", "ramp", "--save-flash", os.path.join(session.tmp, f"flash{i}.bin")]
            exe = session.copy(case.name, "fwupgrade-cli.exe")
            steps.append({"name": case.name, "exe": exe,
                          "args": ["--json", "--device", "{path:" + serial + "}"] + case.cli_args})
        results = session.run(emulate, prefix, emu, serials, steps, 240)
        ctls = session.controllers()
        failed = 0
        for i, case in enumerate(CLI_CASES):
            r = results.get(case.name)
            if r is None:
                failed += say_case([f"did not run: {results.get('paths')}, "
                                    + rel.tail(results['_emulator'].out + results['_emulator'].err, 600)],
                                   f"cli {case.name}")
                continue
            ctl = ctls[i] if i < len(ctls) else {}
            problems = check_cli(case, os.path.dirname(steps[i]["exe"]), ctl, r["code"], r["out"].encode(),
                                 r["err"].encode(), os.path.join(session.tmp, f"flash{i}.bin"), image)
            failed += say_case(problems, f"cli {case.name}",
                               f"{r['seconds']:.1f} s, gap median {ctl.get('gap_median_ms')} ms "
                               f"min {ctl.get('gap_min_ms')} ms, {case.r13_ok} packets")
        rel.say(f"     cli session: {len(CLI_CASES)} programs in {session.seconds:.1f} s")
        return failed
    finally:
        session.cleanup()


def cli_unplug_case(win_bin, emulate, prefix, image):
    case = UNPLUG_CASE
    work = Case(win_bin, "fwupgrade-cli.exe", case.name)
    try:
        emu = case.emulator + ["--config-pattern", "ramp", "--save-flash", work.flash]
        ran = work.run(emulate, prefix, emu, ["--json"] + case.cli_args, 120)
        rep = rel.report_fields(work)
        ctl = rep["controller"][0] if rep["controller"] else {}
        problems = check_cli(case, work.dir, ctl, ran.code, ran.out, ran.err, work.flash, image)
        return say_case(problems, f"cli {case.name}", f"{ran.seconds:.1f} s")
    finally:
        work.cleanup()


def session_answer(results, name):
    """A session step's exit code and its JSON document (or what it printed
    instead, cut)."""
    r = results.get(name) or {}
    try:
        return r.get("code"), json.loads(r.get("out", ""))
    except ValueError:
        return r.get("code"), {"unreadable": r.get("out", "")[:300] + r.get("err", "")[:300]}


def check_one_writer(session, results, flash, image, writer, problems):
    """Of a session's two controllers only the first was identified and
    written, by `writer` alone (its identification and the identity get
    before its configuration read: two report 2s), the second sent no
    packet, and the first's flash is exact."""
    ctls = session.controllers()
    if len(ctls) != 2 or ctls[0].get("r2") != "2" or ctls[0].get("r13_ok") != "384" or ctls[1].get("r13") != "0":
        problems.append(f"only {writer} may have identified and written the controller: "
                        + str([{k: c.get(k) for k in ("serial", "r2", "r13", "r13_ok")} for c in ctls]))
    got = read_bytes(flash)
    want = rel.expected_flash(image, "7c60", True, 384)
    if got != want:
        problems.append("flash: " + ("none saved" if got is None else rel.first_difference(got, want)))
    if problems:
        problems.append("emulator: " + rel.tail(results["_emulator"].out + results["_emulator"].err, 400))


def cli_busy_session(win_bin, emulate, prefix, image):
    """A controller being written is busy to everyone else: --list shows it
    busy without opening it, a second writer is refused with device_busy
    and sends nothing, and a plain run with two controllers refuses (exit 2)
    as on Linux. All in one Wine session, with the write still going."""
    session = Session(win_bin, "busy")
    try:
        flash = os.path.join(session.tmp, "flash0.bin")
        # 25 ms more per report: the write takes about 14 s, the others' runs
        # fall well inside it even on a loaded machine.
        emu = ["--controller", "--serial", "FWW", "--latency", "25", "--config-pattern", "ramp",
               "--save-flash", flash, "--controller", "--serial", "FWF"]
        writer = session.copy("writer", "fwupgrade-cli.exe")
        other = session.copy("other", "fwupgrade-cli.exe")
        plain = session.copy("plain", "fwupgrade-cli.exe")
        steps = [{"name": "writer", "exe": writer, "args": ["--json", "--device", "{path:FWW}"], "background": True},
                 {"name": "list", "exe": other, "args": ["--list", "--json"], "sleep": 2.0},
                 {"name": "second", "exe": other, "args": ["--json", "--device", "{path:FWW}"]},
                 {"name": "plain", "exe": plain, "args": ["--json"]},
                 {"wait": "writer"}]
        results = session.run(emulate, prefix, emu, ["FWW", "FWF"], steps, 180)
        problems = []
        paths = results.get("paths", {})
        if sorted(paths) != ["FWF", "FWW"]:
            problems.append(f"paths {paths}")

        code, d = session_answer(results, "writer")
        if code != 0 or d.get("result") != "pass":
            problems.append(f"writer: exit {code}, {str(d)[:300]}")
        code, d = session_answer(results, "list")
        busy = {c.get("path"): (c.get("opened"), c.get("not_opened_because")) for c in d.get("controllers", [])}
        if code != 0 or busy.get(paths.get("FWW")) != (False, "busy") or busy.get(paths.get("FWF"), (None,))[0] is not True:
            problems.append(f"list: exit {code}, {busy or d}")
        code, d = session_answer(results, "second")
        if code != 1 or d.get("error") != "device_busy":
            problems.append(f"second writer: exit {code}, error {d.get('error')!r}, expected 1 and 'device_busy'")
        code, d = session_answer(results, "plain")
        if code != 2 or d.get("error") != "several_controllers":
            problems.append(f"plain run: exit {code}, error {d.get('error')!r}, expected 2 and 'several_controllers'")
        check_one_writer(session, results, flash, image, "the busy controller's writer", problems)
        return say_case(problems, "cli busy_controller", f"4 programs in {session.seconds:.1f} s")
    finally:
        session.cleanup()


def cli_squatted_lock_session(win_bin, emulate, prefix, image):
    """Another program makes an event under a controller's lock name: no
    program can have the lock then, so two writers started 0.5 s apart are
    both refused with lock_failed and send nothing, and --list shows the
    controller from the system's list alone. Once the squatter is gone a
    writer passes, and the flash is exact."""
    session = Session(win_bin, "squat")
    try:
        flash = os.path.join(session.tmp, "flash0.bin")
        emu = ["--controller", "--serial", "FWS", "--config-pattern", "ramp", "--save-flash", flash,
               "--controller", "--serial", "FWO"]
        squatter = session.copy("squatter", "windows_lock_squatter.exe")
        a = session.copy("a", "fwupgrade-cli.exe")
        b = session.copy("b", "fwupgrade-cli.exe")
        later = session.copy("later", "fwupgrade-cli.exe")
        steps = [{"name": "squatter", "exe": squatter, "args": ["{path:FWS}", "20"], "background": True},
                 {"name": "a", "exe": a, "args": ["--json", "--device", "{path:FWS}"], "background": True,
                  "sleep": 2.0},
                 {"name": "b", "exe": b, "args": ["--json", "--device", "{path:FWS}"], "sleep": 0.5},
                 {"wait": "a"},
                 {"name": "list", "exe": later, "args": ["--list", "--json"]},
                 {"wait": "squatter"},
                 {"name": "later", "exe": later, "args": ["--json", "--device", "{path:FWS}"]}]
        results = session.run(emulate, prefix, emu, ["FWS", "FWO"], steps, 180)
        problems = []
        paths = results.get("paths", {})

        code, d = session_answer(results, "squatter")
        if code != 0:
            problems.append(f"squatter: exit {code}, {results.get('squatter')}")
        for name in ("a", "b"):
            code, d = session_answer(results, name)
            if code != 1 or d.get("error") != "lock_failed" or "not a lock" not in (d.get("detail") or "") \
                    or d.get("packets_written") != 0:
                problems.append(f"writer {name}: exit {code}, {str(d)[:400]}")
        code, d = session_answer(results, "list")
        seen = {c.get("path"): (c.get("opened"), c.get("not_opened_because")) for c in d.get("controllers", [])}
        if code != 0 or seen.get(paths.get("FWS")) != (False, "lock_failed"):
            problems.append(f"list: exit {code}, {seen or d}")
        code, d = session_answer(results, "later")
        if code != 0 or d.get("result") != "pass":
            problems.append(f"the writer after the squatter: exit {code}, {str(d)[:300]}")
        check_one_writer(session, results, flash, image, "the writer after the squatter", problems)
        return say_case(problems, "cli squatted_lock", f"5 programs in {session.seconds:.1f} s")
    finally:
        session.cleanup()


def cli_interrupt_case(win_bin, emulate, prefix, image):
    """Ctrl+C during the write: the write goes on to its end and says so."""
    work = Case(win_bin, "fwupgrade-cli.exe", "ctrl_c_during_write")
    try:
        # 5 ms more per report stretches the write to about 6 s, from well
        # under a second after the program starts: the interrupt falls well
        # inside it.
        emu = ["--pid", "7c60", "--latency", "5", "--config-pattern", "ramp", "--save-flash", work.flash]
        ran, sent = work.run_interrupted(emulate, prefix, emu, 120, 2.5)
        case = CliCase("ctrl_c_during_write", [], "pass")
        problems = [] if sent else ["the program was not found to interrupt"]
        rep = rel.report_fields(work)
        ctl = rep["controller"][0] if rep["controller"] else {}
        problems += check_cli(case, work.dir, ctl, ran.code, ran.out, ran.err, work.flash, image)
        if b"SIGINT received during the write; the write was finished first" not in ran.out + ran.err:
            problems.append("no word of the held interrupt: " + rel.tail(ran.out + ran.err, 600))
        rel.say(f"{'PASS' if not problems else 'FAIL'} cli ctrl_c_during_write: {ran.seconds:.1f} s"
                + ("".join("\n    " + p for p in problems)))
        return bool(problems)
    finally:
        work.cleanup()


def say_many(work, ran, results, problems, name):
    """The end of a case of several controllers in one run: a log line and
    a final journal record with each of `results` ("pass" / "fail", in any
    order) beside the exe, then its PASS/FAIL line. True when it failed."""
    log = work.read_log() or b""
    found = sorted(re.findall(rb"^FW_Upgrade_[0-9_:-]+ ?= ?(Pass|Fail)", log, re.M))
    if found != sorted(r.capitalize().encode() for r in results):
        problems.append(f"log results {found}: {log[:400]!r}")
    problem = check_journal(work.dir, results)
    if problem:
        problems.append(problem)
    if problems:
        problems.append("output: " + rel.tail(ran.out + ran.err, 600))
    rel.say(f"{'PASS' if not problems else 'FAIL'} cli {name}: {ran.seconds:.1f} s"
            + ("".join("\n    " + p for p in problems)))
    return bool(problems)


def cli_all_case(win_bin, emulate, prefix, image):
    """--all with two controllers, the second unplugged at packet 100: each
    is written on a thread of its own under its own lock, each gets its
    log line and its journal record, and the unplugged one is device_gone."""
    work = Case(win_bin, "fwupgrade-cli.exe", "all_one_unplugged")
    try:
        flashes = [os.path.join(work.tmp, f"flash{i}.bin") for i in range(2)]
        emu = ["--controller", "--config-pattern", "ramp", "--save-flash", flashes[0],
               "--controller", "--config-pattern", "ramp", "--save-flash", flashes[1], "--unplug-after", "100"]
        ran = work.run(emulate, prefix, emu, ["--all", "--json"], 120)
        problems = [] if ran.code == 1 else [f"exit code {ran.code}, expected 1"]
        try:
            each = json.loads(ran.out.decode(errors="replace"))["controllers"]
            # Wine lists the controllers by instance ID: matched by serial.
            got = sorted((e["controller"]["serial"], e["result"], e.get("error")) for e in each)
        except (ValueError, KeyError, TypeError) as e:
            got = [f"unreadable: {e}"]
        if got != [("FWEMU0000", "pass", None), ("FWEMU0001", "fail", "device_gone")]:
            problems.append(f"results {got}")
        ctls = rel.report_fields(work)["controller"]
        if [c.get("r13_ok") for c in ctls] != ["384", "100"]:
            problems.append(f"packets accepted {[c.get('r13_ok') for c in ctls]}, expected ['384', '100']")
        try:
            flash = open(flashes[0], "rb").read()
        except OSError:
            flash = None
        want = rel.expected_flash(image, "7c60", True, 384)
        if flash != want:
            problems.append("flash of the whole write: " + ("none saved" if flash is None else
                                                             rel.first_difference(flash, want)))
        return say_many(work, ran, ["fail", "pass"], problems, "all_one_unplugged")
    finally:
        work.cleanup()


def utc_ms(text):
    """Milliseconds since the epoch of an event's time_utc ("...T06:55:15.714Z")."""
    import datetime
    return int(datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")
               .replace(tzinfo=datetime.timezone.utc).timestamp() * 1000)


def arrived_while_watching(events, report_path, arrive_ms) -> Optional[str]:
    """None when the program was watching before the second board arrived
    (`arrive_ms` after the emulator started its command) and attached it
    only after that; else what went otherwise."""
    try:
        with open(report_path) as f:
            started = int(re.search(r"started_utc_ms=(\d+)", f.read()).group(1))
        watching = next(utc_ms(e["time_utc"]) for e in events if e.get("event") == "watching")
        attached = sorted(utc_ms(e["time_utc"]) for e in events if e.get("event") == "attached")
    except (OSError, AttributeError, StopIteration, KeyError, ValueError) as e:
        return f"arrival times unreadable: {e}"
    arrival = started + arrive_ms
    if watching >= arrival:
        return f"the program watched only {watching - started} ms after the start, the board came at {arrive_ms} ms"
    if len(attached) != 2 or attached[1] < arrival:
        return f"attached at {[a - started for a in attached]} ms, the second board came at {arrive_ms} ms"
    return None


def cli_watch_case(win_bin, emulate, prefix, image):
    """--watch with one controller there at the start and one plugged in
    6 s after the emulator started its command (Wine and the program take
    about 2 s to start): Wine's HID list, polled every 250 ms, shows the
    second once it arrives, while the program watches, and each is written
    once with its line and record."""
    work = Case(win_bin, "fwupgrade-cli.exe", "watch_one_arriving")
    try:
        flashes = [os.path.join(work.tmp, f"flash{i}.bin") for i in range(2)]
        emu = ["--controller", "--config-pattern", "ramp", "--save-flash", flashes[0],
               "--controller", "--config-pattern", "ramp", "--save-flash", flashes[1], "--arrive-at", "6000"]
        # The program starts once the first is listed: the second arrives
        # while it watches.
        ran = work.run(emulate, prefix, emu, ["--watch", "--boards", "2", "--json"], 120, devices=1)
        problems = [] if ran.code == 0 else [f"exit code {ran.code}, expected 0"]
        ctls = rel.report_fields(work)["controller"]
        if [(c.get("r2"), c.get("r13_ok")) for c in ctls] != [("2", "384"), ("2", "384")]:
            problems.append(f"identified / written {[(c.get('r2'), c.get('r13_ok')) for c in ctls]}, "
                            "expected each once")
        want = rel.expected_flash(image, "7c60", True, 384)
        for i, path in enumerate(flashes):
            try:
                flash = open(path, "rb").read()
            except OSError:
                flash = None
            if flash != want:
                problems.append(f"flash {i}: " + ("none saved" if flash is None else rel.first_difference(flash, want)))
        events = [json.loads(line) for line in ran.out.decode(errors="replace").splitlines() if line.startswith("{")]
        check = json_contract.validator(json_contract.SCHEMA_DIR, "watch-event")
        statuses = json_contract.exit_statuses()
        for n, event in enumerate(events):
            problem = (json_contract.violation(check, "watch-event", event) or
                       json_contract.exit_code_problem(event, statuses))
            if problem:
                problems.append(f"event {n} {problem}")
        names = [e.get("event") for e in events]
        if names.count("attached") != 2 or names.count("ended") != 2 or names[-1:] != ["finished"]:
            problems.append(f"events {names}")
        problem = arrived_while_watching(events, work.report, 6000)
        if problem:
            problems.append(problem)
        method = next((e.get("method") for e in events if e.get("event") == "watching"), None)
        if method != "HID list polled every 250 ms":
            problems.append(f"watched by {method!r}")
        return say_many(work, ran, ["pass", "pass"], problems, "watch_one_arriving")
    finally:
        work.cleanup()


def cmd_cli(win_bin, emulate, image_path):
    image = open(image_path, "rb").read()
    prefix = Prefix()
    failed = 0
    start = time.monotonic()
    try:
        failed += cli_session(win_bin, emulate, prefix.path, image)
        failed += cli_unplug_case(win_bin, emulate, prefix.path, image)
        failed += cli_busy_session(win_bin, emulate, prefix.path, image)
        failed += cli_squatted_lock_session(win_bin, emulate, prefix.path, image)
        failed += cli_interrupt_case(win_bin, emulate, prefix.path, image)
        failed += cli_all_case(win_bin, emulate, prefix.path, image)
        failed += cli_watch_case(win_bin, emulate, prefix.path, image)
    finally:
        prefix.close()
    rel.say(f"     cli: {time.monotonic() - start:.1f} s in all")
    return 1 if failed else 0


PROBE_CASES = [
    # (name, report 2 bytes after the ID, whether the probe opens the key)
    ("f3_probes_the_key", "2707103000F301", True),
    ("other_value_leaves_the_registry", "27071030000001", False),
]


# Golden recordings of the Linux programs (tests/data/recordings) that the
# Windows program must repeat on the wire: the emulator's options of the case
# (as goldens.py runs it) and the program's.
WIRE_CASES = [
    ("cli-7c60", ["--pid", "7c60", "--config-pattern", "ramp"], [], 0),
    ("refused-packet", ["--config-pattern", "ramp", "--fail-report", "13:117"], [], 1),
    ("unplug", ["--config-pattern", "ramp", "--unplug-after", "100"], [], 1),
    # Two controllers written at once, each on a thread of its own.
    ("all-two", ["--controller", "--config-pattern", "ramp", "--serial", "FIXTA0001",
                 "--controller", "--config-pattern", "hex:5aa5c33c", "--serial", "FIXTB0002"],
     ["--all"], 0),
]


def cmd_wire(win_bin, emulate, goldens):
    """The same wire on both systems: the Windows program's recording of each
    case holds the Linux golden's reports, lengths and bytes, sent and
    received, paths and times aside; and a strict replay of the golden
    answers it to the end. What each system made of the device's answers
    (the statuses) is shown where it differs."""
    prefix = Prefix()
    failed = 0
    try:
        for name, emu_args, cli_args, want_code in WIRE_CASES:
            golden = os.path.join(goldens, name + ".jsonl")
            work = Case(win_bin, "fwupgrade-cli.exe", "wire_" + name)
            try:
                problems = []
                rec = work.path("recording.jsonl")
                ran = work.run(emulate, prefix.path, emu_args, ["--record", "recording.jsonl"] + cli_args, 120)
                if ran.code != want_code:
                    problems.append(f"recorded run: exit code {ran.code}, expected {want_code}")
                try:
                    lines = recording.load(rec)
                    if not lines[0].get("system", "").startswith("Windows"):
                        problems.append(f"the recording's system is {lines[0].get('system')!r}")
                    linux = recording.load(golden)
                    differs = recording.first_difference(recording.wire(lines, statuses=False),
                                                         recording.wire(linux, statuses=False))
                    if differs:
                        problems.append("the wire differs from the Linux golden: " + differs)
                    notes = [f"{name} exchange {i}: {w} here, {l} on Linux" for name, i, w, l in
                             recording.status_differences(recording.wire(lines), recording.wire(linux))]
                    size = os.path.getsize(rec)
                except (OSError, ValueError) as e:
                    problems.append(f"no recording: {e}")
                    size, notes = 0, []
                # The golden's controllers are those of the recorded run.
                replayed = work.run(emulate, prefix.path, ["--replay", golden], cli_args, 120,
                                    devices=max(1, emu_args.count("--controller")))
                # Every controller of the golden answered to its end.
                verdicts = {c.get("replay") for c in rel.report_fields(work)["controller"]}
                verdict = verdicts.pop() if len(verdicts) == 1 else ",".join(sorted(map(str, verdicts)))
                if replayed.code != want_code or verdict != "match":
                    problems.append(f"strict replay of the golden: exit code {replayed.code}, replay={verdict}")
                if problems:
                    problems.append("output: " + rel.tail(ran.out + ran.err + replayed.out + replayed.err, 600))
                rel.say(f"{'PASS' if not problems else 'FAIL'} wire {name}: recording {size} bytes, "
                        f"replay {verdict}" + "".join("\n    status: " + n for n in notes)
                        + "".join("\n    " + p for p in problems))
                failed += bool(problems)
            finally:
                work.cleanup()
    finally:
        prefix.close()
    return 1 if failed else 0


def cmd_probe(win_bin, emulate):
    """Report 2 byte 6 0xF3: identification opens the Device Parameters key
    Wine made for the interface, with full access, and closes it (ok=1: the
    key is there). Any other byte: no registry access. One session, a
    controller a case."""
    prefix = Prefix()
    session = Session(win_bin, "probe")
    failed = 0
    try:
        emu, steps, serials = [], [], []
        for i, (name, report2, _) in enumerate(PROBE_CASES):
            serials.append(f"FWP{i}")
            emu += ["--controller", "--serial", serials[-1], "--pid", "7c60", "--report2", report2]
            steps.append({"name": name, "exe": session.copy(name, "windows_probe_check.exe"),
                          "args": ["{path:" + serials[-1] + "}"]})
        results = session.run(emulate, prefix.path, emu, serials, steps, 120)
        for i, (name, _, opens) in enumerate(PROBE_CASES):
            r = results.get(name) or {"code": None, "out": "", "err": ""}
            path = results.get("paths", {}).get(serials[i], "")
            probe = [line for line in r["out"].splitlines() if line.startswith("PROBE ")]
            problems = []
            if r["code"] != 0:
                problems.append(f"exit code {r['code']}")
            if opens:
                # Wine names the instance by bus and the USB serial:
                # \\?\hid#vid_5a3c&pid_7c60&mi_00#256&fwp0&0&0#{...}.
                parts = path.split("#")
                key = ("System\\CurrentControlSet\\Enum\\HID\\" + "\\".join(parts[1:3]) + "\\Device Parameters"
                       if len(parts) == 4 and parts[1] == "vid_5a3c&pid_7c60&mi_00" else f"(path {path!r})")
                want = [f"PROBE open ok=1 root=80000002 access=f003f key={key}", "PROBE close ok=1"]
                if probe != want:
                    problems.append(f"probe lines {probe}, expected {want}")
            elif probe:
                problems.append(f"registry touched: {probe}")
            if problems:
                problems.append("output: " + rel.tail((r["out"] + r["err"]).encode(), 600))
            failed += say_case(problems, f"probe {name}")
        rel.say(f"     probe session: {len(PROBE_CASES)} programs in {session.seconds:.1f} s")
    finally:
        session.cleanup()
        prefix.close()
    return 1 if failed else 0


SHARED_RUNS = 60  # programs at once in the shared-log row


def cmd_shared(win_bin):
    """A folder at the log lock's name: 60 fwupgrade-cli.exe at once, each
    failing at once (no controller at that path) and writing its line and
    record. Every line must arrive, under the folder's lock, and each run's
    JSON must say so; a line never arrives that its run did not report."""
    prefix = Prefix()
    d = tempfile.mkdtemp(prefix="fw-win-shared-")
    failed = 0
    try:
        shutil.copy2(os.path.join(win_bin, "fwupgrade-cli.exe"), os.path.join(d, "fwupgrade-cli.exe"))
        log = os.path.join(d, "fwupgrade-cli.log")
        os.mkdir(log + ".lock")
        env = wine_env(prefix.path)
        # One wineserver for all of them, up before the first starts.
        subprocess.run(["wineserver", "-p"], env=env, timeout=60)
        subprocess.run(["wine", "cmd", "/c", "exit"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=120)
        start = time.monotonic()
        procs = [subprocess.Popen(["wine", "fwupgrade-cli.exe", "--json", "--device", r"\\?\hid#nonexistent"],
                                  cwd=d, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE) for _ in range(SHARED_RUNS)]
        reports, problems = [], []
        for p in procs:
            try:
                out, err = p.communicate(timeout=240)
            except subprocess.TimeoutExpired:
                p.kill()
                out, err = p.communicate()
                problems.append("a run did not end within 240 s")
            if p.returncode != 1:
                problems.append(f"exit code {p.returncode}: {rel.tail(err)}")
            try:
                reports.append(json.loads(out.strip().split(b"\n")[0]))
            except (ValueError, IndexError):
                problems.append(f"no JSON: {out[:200]!r}")
        seconds = time.monotonic() - start
        written = sum(1 for r in reports if r.get("log_written") is True)
        recorded = sum(1 for r in reports if r.get("journal_written") is True)
        text = open(log, "rb").read() if os.path.exists(log) else b""
        lines = [l for l in text.replace(b"\r", b"").split(b"\n")[1:] if l]
        journal = os.path.join(d, "fwupgrade-runs.jsonl")
        records = open(journal, "rb").read().splitlines() if os.path.exists(journal) else []
        if len(lines) != written:
            problems.append(f"{len(lines)} lines in the log, {written} runs said written")
        if len(records) != recorded:
            problems.append(f"{len(records)} records, {recorded} runs said recorded")
        if written != SHARED_RUNS or recorded != SHARED_RUNS:
            problems.append(f"{written} lines and {recorded} records of {SHARED_RUNS} written")
        if not os.path.isdir(log + ".lock"):
            problems.append("the folder at the lock's name was changed")
        rel.say(f"{'PASS' if not problems else 'FAIL'} shared folder_at_the_lock_name: {SHARED_RUNS} runs in "
                f"{seconds:.1f} s, {len(lines)} lines kept, {written} said written, {len(records)} records"
                + "".join("\n    " + p for p in problems[:8]))
        failed += bool(problems)
    finally:
        shutil.rmtree(d, ignore_errors=True)
        prefix.close()
    return 1 if failed else 0


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__)
        return 2
    if shutil.which("wine") is None or shutil.which("wineserver") is None:
        print("SKIP: no Wine here")
        return SKIP
    cmd = args[0]
    if cmd == "devices" and len(args) == 3:
        return 0 if wait_for_devices(args[1], int(args[2])) else 1
    if cmd == "session" and len(args) == 2:
        return run_session(args[1])
    if cmd == "prefix" and len(args) == 2:
        make_prefix(args[1])
        return 0
    if cmd == "cli" and len(args) == 4:
        return cmd_cli(*args[1:])
    if cmd == "shared" and len(args) == 2:
        return cmd_shared(args[1])
    if cmd == "probe" and len(args) == 3:
        return cmd_probe(*args[1:])
    if cmd == "window" and len(args) == 4:
        return cmd_window(*args[1:])
    if cmd == "wire" and len(args) == 4:
        return cmd_wire(*args[1:])
    print(__doc__)
    return 2


# Where the window's buttons are, from the window's bottom-right corner
# (Wine draws the frame and caption itself: Managed=N). Wine's "System"
# font has base units of 9 x 17, and in resource mode the window compacts
# itself, so these are measured, not derived from the template.
UPGRADE_FROM_CORNER = (97, 167)
EXIT_FROM_CORNER = (97, 81)


def find_picture(ppm: bytes, pictures) -> Optional[str]:
    """'pass' or 'fail' when that bitmap is on screen, pixel for pixel, anywhere."""
    w, h, pixels = rel.parse_ppm(ppm)
    stride = w * 3
    for name, (bw, bh, rows) in pictures.bitmaps.items():
        start = 0
        while True:
            at = pixels.find(rows[0], start)
            if at < 0:
                break
            start = at + 1
            y0, x0 = divmod(at, stride)
            if x0 % 3 or x0 // 3 + bw > w or y0 + bh > h:
                continue
            if all(pixels[(y0 + y) * stride + x0:(y0 + y) * stride + x0 + bw * 3] == rows[y] for y in range(bh)):
                return name
    return None


def window_geometry(display):
    out = rel.x(display, "xdotool", "search", "--name", "^Firmware Upgrade$", "getwindowgeometry").stdout.decode()
    pos = size = None
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Position:"):
            pos = tuple(int(v) for v in line.split()[1].split(","))
        elif line.startswith("Geometry:"):
            size = tuple(int(v) for v in line.split()[1].split("x"))
    return (pos, size) if pos and size else None


def click(display, geometry, from_corner):
    (x, y), (w, h) = geometry
    rel.x(display, "xdotool", "mousemove", str(x + w - from_corner[0]), str(y + h - from_corner[1]), "click", "1")


def capture(display) -> bytes:
    return rel.x(display, "import", "-window", "root", "ppm:-", timeout=30).stdout


# How Exit is pressed after the write: by keyboard (Space on the focused
# Exit, which must have the focus once the write is over) or by mouse.
# (name, emulator options, result, packets accepted, how the window is
# ended, the Linux golden recording its wire must repeat or None)
WINDOW_CASES = [
    ("pass_7c60", ["--pid", "7c60"], "pass", 384, "space", "window-7c60"),
    ("fail_refused_packet", ["--pid", "7c60", "--fail-report", "13:200"], "fail", 199, "click", None),
]


def window_wire_problem(recording_path, golden) -> Optional[str]:
    """None when the window's recording holds what the Linux window's golden
    recording does on the wire (reports, lengths, bytes both ways)."""
    try:
        lines = recording.load(recording_path)
        linux = recording.load(golden)
    except (OSError, ValueError) as e:
        return f"no recording: {e}"
    differs = recording.first_difference(recording.wire(lines, statuses=False),
                                         recording.wire(linux, statuses=False))
    return "the wire differs from the Linux window's golden: " + differs if differs else None


def cmd_window(win_bin, emulate, image_path):
    if shutil.which("Xvfb") is None or shutil.which("xdotool") is None or shutil.which("import") is None:
        print("SKIP: no Xvfb, xdotool or ImageMagick here")
        return SKIP
    image = open(image_path, "rb").read()
    pictures = rel.Pictures(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "res"))
    prefix = Prefix()
    xvfb = rel.Xvfb()
    failed = 0
    try:
        for name, emu_args, result, accepted, exit_by, golden in WINDOW_CASES:
            work = Case(win_bin, "fwupgrade.exe", name)
            problems = []
            try:
                if golden:
                    # The window records its exchanges where its settings say.
                    with open(work.path("fwupgrade.ini"), "w") as f:
                        f.write("[FW_Upgrade]\nRecordFile=recording.jsonl\n")
                argv = [emulate, "--quiet", "--report", work.report, "--timeout", "120"] + emu_args + \
                       ["--config-pattern", "ramp", "--save-flash", work.flash,
                        "--", "sh", "-c", IN_EMULATOR, work.path(work.program)]
                env = wine_env(prefix.path, {"TMPDIR": work.tmp, "DISPLAY": xvfb.display,
                                             **in_emulator_env(work, emu_args)})
                start = time.monotonic()
                proc = subprocess.Popen(argv, cwd=work.dir, env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
                geometry = None
                while geometry is None and time.monotonic() - start < 60 and proc.poll() is None:
                    time.sleep(0.5)
                    geometry = window_geometry(xvfb.display)
                shown = None
                if geometry is None:
                    problems.append("the window did not appear")
                else:
                    time.sleep(1.0)  # drawn
                    # Enter, Escape and Alt+F4 (the system's close) do nothing.
                    rel.x(xvfb.display, "xdotool", "mousemove", str(geometry[0][0] + 20), str(geometry[0][1] + 10),
                          "click", "1")
                    for key in ("Return", "Escape", "alt+F4"):
                        rel.x(xvfb.display, "xdotool", "key", key)
                        time.sleep(0.5)
                    if proc.poll() is not None or window_geometry(xvfb.display) is None:
                        problems.append("Enter, Escape or Alt+F4 ended the window")
                    if find_picture(capture(xvfb.display), pictures) is not None:
                        problems.append("a result picture before the upgrade")
                    click(xvfb.display, geometry, UPGRADE_FROM_CORNER)
                    deadline = time.monotonic() + 60
                    while shown is None and time.monotonic() < deadline:
                        time.sleep(0.5)
                        shown = find_picture(capture(xvfb.display), pictures)
                    if shown != result:
                        problems.append(f"picture on screen: {shown}, expected {result}")
                    if exit_by == "space":
                        # Enter and Escape still do nothing; Space presses
                        # the focused control, which must be Exit.
                        for key in ("Return", "Escape"):
                            rel.x(xvfb.display, "xdotool", "key", key)
                            time.sleep(0.5)
                        if proc.poll() is not None or window_geometry(xvfb.display) is None:
                            problems.append("Enter or Escape ended the window after the write")
                        rel.x(xvfb.display, "xdotool", "key", "space")
                    else:
                        click(xvfb.display, geometry, EXIT_FROM_CORNER)
                try:
                    code = proc.wait(timeout=20 if exit_by == "space" else 60)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, 9)
                    code = proc.wait()
                    problems.append("the window did not end after Space" if exit_by == "space"
                                    else "the window did not end after Exit")
                seconds = time.monotonic() - start
                stop_wineserver(prefix.path)
                want_code = 0 if result == "pass" else 1
                if code != want_code:
                    problems.append(f"exit code {code}, expected {want_code}")
                problem = rel.check_log(work.read_log(), result.capitalize(), eol=EOL)
                if problem:
                    problems.append(problem)
                try:
                    flash = open(work.flash, "rb").read()
                except OSError:
                    flash = None
                want = rel.expected_flash(image, "7c60", True, accepted)
                if flash != want:
                    problems.append("flash: " + ("none saved" if flash is None else rel.first_difference(flash, want)))
                if golden:
                    problem = window_wire_problem(work.path("recording.jsonl"),
                                                  os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                               "data", "recordings", golden + ".jsonl"))
                    if problem:
                        problems.append(problem)
                rel.say(f"{'PASS' if not problems else 'FAIL'} window {name}: {seconds:.1f} s, picture {shown}"
                        + ("".join("\n    " + p for p in problems)))
                failed += bool(problems)
            finally:
                work.cleanup()
    finally:
        xvfb.close()
        prefix.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
