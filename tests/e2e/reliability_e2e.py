#!/usr/bin/env python3
"""Reliability of the shipped programs end to end.

Whatever the controller, the image file or the machine does, fwupgrade-cli
and the fwupgrade window must end with the right result (picture or text),
one whole result line, the right exit code, and a controller that received
exactly what the run says, within a stated time. Every run goes through
fwupgrade-emulate (emulated hidraw controllers at the kernel's ioctl level),
so the shipped HID backend is what is tested.

  reliability_e2e.py matrix --tool cli|window BIN_DIR STORED_IMAGE
  reliability_e2e.py files BIN_DIR STORED_IMAGE
  reliability_e2e.py log BIN_DIR STORED_IMAGE
  reliability_e2e.py shared BIN_DIR STORED_IMAGE

Cases are tables; each case prints one PASS/FAIL line with its figures.
--soak (which needs FW_SOAK=1, else the run is skipped) adds the long rows
(the 0x7C11 rows) and repeats the matrix (FW_SOAK_ROUNDS, default 3).
A case marked with a known fault must still show that fault: it is reported
as KNOWN FAULT and does not fail the run, unless FW_STRICT_KNOWN=1; once the
fault is fixed the case reports so and fails until the mark is removed.
Exit: 0 all held, 1 some case failed, 77 nothing could run here (skip).
"""

import argparse
import atexit
import concurrent.futures
import dataclasses
import json
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
from typing import Callable, List, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import emulate_report  # noqa: E402  (the emulator's report, field by field)

SKIP = 77
SOAK = False  # --soak with FW_SOAK=1: the long rows and repeats
STRICT_KNOWN = os.environ.get("FW_STRICT_KNOWN") == "1"

# Model families: firmware size, configuration size, packet size.
FAMILY = {"7c60": (0x3000, 0x200, 32), "7c11": (0x8000, 0x400, 24)}
LINE = re.compile(rb"^FW_Upgrade_\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d = (Pass|Fail)$")
SANITIZER = re.compile(rb"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|"
                       rb"SUMMARY: UndefinedBehaviorSanitizer|ThreadSanitizer")
MSG_WRITE = "Write Firmware Code Fail !!"
MSG_OPEN = "Open Firmware File Fail !!"
MSG_READ = "Read Firmware File Fail !!"
MSG_NOT_CORRECT = "Firmware File is not correct !!"
MSG_NO_CONTROLLER = "No controller found"
NOBODY = (65534, 65534)

print_lock = threading.Lock()


def say(text):
    with print_lock:
        print(text, flush=True)


# ---- running programs --------------------------------------------------------


@dataclasses.dataclass
class Ran:
    code: int  # exit code; -1: killed at the bound
    seconds: float
    out: bytes
    err: bytes


_readable_supp = {}
_readable_supp_lock = threading.Lock()


def readable_suppressions(env):
    """`env` with LeakSanitizer's suppressions file where any user can read it.

    A program run as another user (nobody) cannot read tests/lsan.supp when
    the clone lies in a private folder (0700), and LeakSanitizer then stops
    it before main. The file is copied once into a folder of its own under
    the system's temporary folder, readable by all."""
    options = env.get("LSAN_OPTIONS", "")
    m = re.search(r"suppressions=([^: ]+)", options)
    if not m:
        return env
    source = m.group(1)
    with _readable_supp_lock:
        copy = _readable_supp.get(source)
        if copy is None:
            folder = tempfile.mkdtemp(prefix="fw-lsan-", dir="/tmp")
            os.chmod(folder, 0o755)
            copy = os.path.join(folder, "lsan.supp")
            try:
                shutil.copyfile(source, copy)
            except OSError:
                return env  # unreadable for us too: LeakSanitizer says so itself
            os.chmod(copy, 0o644)
            _readable_supp[source] = copy
            atexit.register(shutil.rmtree, folder, True)
    env = dict(env)
    env["LSAN_OPTIONS"] = options[:m.start(1)] + copy + options[m.end(1):]
    return env


def run(argv, cwd, timeout, env=None, user=None, stdin=subprocess.DEVNULL) -> Ran:
    """Runs argv in its own session, output to files; bounded by `timeout`."""
    if user is not None:
        argv = ["setpriv", f"--reuid={user[0]}", f"--regid={user[1]}", "--clear-groups", "--"] + argv
        env = readable_suppressions(dict(os.environ) if env is None else env)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=stdin, stdout=out, stderr=err, start_new_session=True)
        try:
            code = p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            code = -1
        seconds = time.monotonic() - start
        out.seek(0)
        err.seek(0)
        return Ran(code, seconds, out.read(), err.read())


_contracts = {}
_contracts_lock = threading.Lock()


def contract_problem(document, name="run") -> Optional[str]:
    """None when `document` follows doc/schema/NAME.schema.json (json_contract.py)."""
    import json_contract
    with _contracts_lock:
        if name not in _contracts:
            try:
                _contracts[name] = json_contract.validator(json_contract.SCHEMA_DIR, name)
            except ImportError:
                _contracts[name] = None
        check = _contracts[name]
    if check is None:
        return "python3-jsonschema is not installed (./dev.sh deps installs it)"
    problem = json_contract.violation(check, name, document)
    return f"JSON {problem}" if problem else None


def base_env(extra=None):
    env = dict(os.environ)
    env.pop("QT_QPA_PLATFORM", None)
    # A sanitizer build: leaks that uninstrumented system libraries keep
    # until exit are suppressed as the project's sanitizer run does.
    supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lsan.supp")
    if "LSAN_OPTIONS" not in env and os.path.exists(supp):
        env["LSAN_OPTIONS"] = "suppressions=" + os.path.normpath(supp)
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    if extra:
        env.update(extra)
    return env


class Work:
    """A folder of one case: a copy of the program (its log lies beside it)."""

    def __init__(self, bin_dir, program, name, world_writable=False):
        self.dir = tempfile.mkdtemp(prefix=f"fw-rel-{name[:40]}-")
        self.program = program
        for p in (program, "fwupgrade-emulate"):
            shutil.copy2(os.path.join(bin_dir, p), os.path.join(self.dir, p))
        # The emulator's testbeds. Short: umockdev's ioctl sockets live below
        # it, and a socket path has at most 107 bytes.
        self.tmp = tempfile.mkdtemp(prefix="fwr", dir="/tmp")
        self.report = os.path.join(self.tmp, "report.txt")  # writable also when the folder is not
        self.flash = os.path.join(self.tmp, "flash.bin")
        if world_writable:
            os.chmod(self.dir, 0o777)
            os.chmod(self.tmp, 0o1777)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    @property
    def log(self):
        return self.path(self.program + ".log")

    def read_log(self):
        try:
            with open(self.log, "rb") as f:
                return f.read()
        except OSError:
            return None

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)


def emulate(work: Work, emu_args, program_args, timeout_s, env=None, user=None) -> Ran:
    argv = [work.path("fwupgrade-emulate"), "--quiet", "--report", work.report,
            "--timeout", str(int(timeout_s))] + emu_args + ["--", work.path(work.program)] + program_args
    env = base_env(dict(env or {}, TMPDIR=work.tmp))
    # Above the emulator's own limit and the 30 s it then gives a program
    # that is finishing a write.
    return run(argv, work.dir, timeout_s + 45, env=env, user=user)


def report_fields(work: Work):
    """fwupgrade-emulate's report: {'program': {...}, 'controller': [...], 'foreign': [...]}."""
    out = {"program": {}, "controller": [], "foreign": []}
    try:
        text = open(work.report, encoding="utf-8", errors="replace").read()
    except OSError:
        return out
    for kind, _, fields in emulate_report.lines(text):
        if kind == "program":
            out["program"] = fields
        elif kind in ("controller", "foreign"):
            out[kind].append(fields)
    return out


def check_log(log: Optional[bytes], value: str, before: bytes = b"", eol: bytes = b"\n") -> Optional[str]:
    """The log must be `before` plus exactly one whole result line, each
    new line ended by `eol` (the system's line end of a new file)."""
    if log is None:
        return "no result log"
    if not log.startswith(before):
        return f"the log lost or changed what it held: {log[:200]!r}"
    rest = log[len(before):]
    head = b"" if before else b"[Test_Log]" + eol
    if not rest.startswith(head) or not rest.endswith(eol):
        return f"log not as expected: {log!r}"
    lines = rest[len(head):].split(eol)[:-1]
    if len(lines) != 1 or not LINE.match(lines[0]):
        return f"not exactly one result line: {log!r}"
    if LINE.match(lines[0]).group(1).decode() != value:
        return f"result line says {lines[0]!r}, expected {value}"
    return None


# ---- images and flash ----------------------------------------------------------


def ramp_config():
    return bytes(i % 256 for i in range(1024))


def expected_flash(image: bytes, pid: str, merged: bool, packets: int) -> bytes:
    """The flash after `packets` accepted packets of `image` as the window's
    buffer holds it (zeros after the image), with the ramp configuration's
    calibration regions merged when `merged`; bytes never written read 0xff."""
    fw, cfg, packet = FAMILY[pid]
    buf = bytearray(0x8000)
    buf[:min(len(image), 0x8000)] = image[:0x8000]
    if merged:
        base, config = fw - cfg, ramp_config()
        buf[base + 80:base + 83] = config[80:83]
        buf[base + 128:base + 512] = config[128:512]
    sent = packets * packet
    return bytes(buf[:sent]) + b"\xff" * (fw - sent)


def first_difference(a: bytes, b: bytes):
    if len(a) != len(b):
        return f"sizes {len(a)} / {len(b)}"
    i = next(i for i in range(len(a)) if a[i] != b[i])
    return f"first difference at {i:#x}: {a[i]:#04x} / {b[i]:#04x}"


# ---- the window's pictures in an X capture -------------------------------------

PICTURE_AT = (308, 176)  # client position of bitmaps 140/141 once resource mode compacts the layout


def load_bmp(path):
    d = open(path, "rb").read()
    off = struct.unpack_from("<I", d, 10)[0]
    w, h = struct.unpack_from("<ii", d, 18)
    if struct.unpack_from("<H", d, 28)[0] != 24:
        raise ValueError(f"{path}: not a 24-bit bitmap")
    row = (w * 3 + 3) // 4 * 4
    rows = []
    for y in range(abs(h)):
        sy = abs(h) - 1 - y if h > 0 else y  # bottom-up unless the height is negative
        line = d[off + sy * row:off + sy * row + w * 3]
        rows.append(b"".join(line[x * 3:x * 3 + 3][::-1] for x in range(w)))  # BGR -> RGB
    return w, abs(h), rows


def parse_ppm(data: bytes):
    # P6 header: magic, width, height, maxval, one whitespace byte.
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    w, h, maxval = int(fields[1]), int(fields[2]), int(fields[3])
    pixels = data[pos + 1:]
    if maxval > 255:  # two bytes a sample, most significant first
        pixels = pixels[0:w * h * 6:2]
    return w, h, pixels[:w * h * 3]


class Pictures:
    def __init__(self, res_dir):
        self.bitmaps = {"pass": load_bmp(os.path.join(res_dir, "140.bmp")),
                        "fail": load_bmp(os.path.join(res_dir, "141.bmp"))}

    def shown(self, ppm: bytes) -> Optional[str]:
        """'pass' or 'fail' when that bitmap is on screen pixel for pixel at its place."""
        w, h, pixels = parse_ppm(ppm)
        x0, y0 = PICTURE_AT
        for name, (bw, bh, rows) in self.bitmaps.items():
            if x0 + bw > w or y0 + bh > h:
                continue
            if all(pixels[((y0 + y) * w + x0) * 3:((y0 + y) * w + x0 + bw) * 3] == rows[y] for y in range(bh)):
                return name
        return None


class Xvfb:
    """One X server for the cases of one worker.

    -noreset: by default the server resets whenever its last client leaves,
    and a client that connects during the reset is turned away. The polling
    xdotool clients come and go while the program starts, and a case's
    window closes just before the next case starts, so without it a program
    now and then dies with "could not connect to display"."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "800x600x24", "-nolisten", "tcp",
                                      "-noreset"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
        os.close(r)
        if not number.strip():
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def x(display, *argv, timeout=10) -> subprocess.CompletedProcess:
    return subprocess.run(list(argv), env=dict(os.environ, DISPLAY=display), capture_output=True, timeout=timeout)


# ---- the fault matrix ------------------------------------------------------------


@dataclasses.dataclass
class Case:
    name: str
    emulator: List[str]  # "{flash}" stands for the used controller's --save-flash file
    result: str  # "pass" or "fail"
    message: str = ""  # the CLI's text for a failure
    r7: Optional[int] = None  # configuration packets the used controller was asked for
    r13: int = 384  # firmware packets it received
    r13_ok: int = 384  # and accepted
    merged: Optional[bool] = True  # flash check: calibration merged; None when nothing is written
    pid: str = "7c60"
    used: int = 0  # which controller the run must use
    bound_s: float = 30.0  # the run must end by itself within this (a hang guard, generous)
    closes: bool = False  # the window ends by itself (no usable controller)
    gone: Optional[str] = None  # the report's gone= for the used controller
    extra: Optional[Callable[[dict], Optional[str]]] = None  # more checks on the report
    known_fault: str = ""
    soak_only: bool = False
    prepare: Optional[Callable[["Work"], None]] = None  # sets up the program's folder
    user: Optional[tuple] = None  # run as this (uid, gid), in a folder that user may not write
    tools: tuple = ("cli", "window")
    cli_args: tuple = ()  # more options for the CLI's run


def gaps_at_least(ms):
    def check(rep):
        got = float(rep["controller"][0].get("gap_min_ms", "0"))
        return None if got >= ms else f"packets {got} ms apart, expected >= {ms} ms"
    return check


def others_untouched(rep):
    for c in rep["controller"][1:]:
        if c.get("r13") != "0" or c.get("r7") != "0":
            return f"another controller was written: {c}"
    return None


def foreign_untouched(rep):
    if not rep["foreign"]:
        return "no foreign device in the report"
    bad = [f for f in rep["foreign"] if f.get("feature_requests") != "0"]
    if bad:
        return f"a foreign device was spoken to: {bad}"
    if int(rep["foreign"][0]["place"]) >= int(rep["controller"][0]["place"]):
        return "the foreign device was not before the controller"
    return None


ONE = ["--config-pattern", "ramp", "--save-flash", "{flash}"]

MATRIX = [
    Case("good_write", ONE, "pass", r7=32),
    Case("unplug_at_first_packet", ONE + ["--unplug-after", "1"], "fail", MSG_WRITE, 32, 2, 1, gone="yes"),
    Case("unplug_at_middle_packet", ONE + ["--unplug-after", "192"], "fail", MSG_WRITE, 32, 193, 192, gone="yes"),
    Case("unplug_at_last_packet", ONE + ["--unplug-after", "383"], "fail", MSG_WRITE, 32, 384, 383, gone="yes"),
    Case("unplug_after_last_packet", ONE + ["--unplug-after", "384"], "pass", "", 32, 384, 384, gone="yes"),
    Case("first_packet_refused", ONE + ["--fail-report", "13:1"], "fail", MSG_WRITE, 32, 1, 0),
    Case("middle_packet_refused", ONE + ["--fail-report", "13:200"], "fail", MSG_WRITE, 32, 200, 199),
    Case("last_packet_refused", ONE + ["--fail-report", "13:384"], "fail", MSG_WRITE, 32, 384, 383),
    # Discovery cannot open it either, so no controller is found.
    # Listed but unopenable: reported as there, not as missing, and never spoken to.
    Case("open_refused", ONE + ["--refuse-open"], "fail", "A controller is attached but cannot be opened", 0, 0, 0,
         None, closes=True,
         extra=lambda rep: None if rep["controller"][0].get("r2") == "0" else "spoken to"),
    # Identification stops at a failed identity report, before its
    # configuration read; the upgrade still goes ahead.
    Case("report2_fails", ONE + ["--fail-report", "2:1"], "pass", r7=16),
    Case("report3_fails", ONE + ["--fail-report", "3:1"], "pass", r7=16),
    # A 0x7C60's identification reads configuration packets 1..16, the worker 17..32.
    Case("config_read_fails_identify_first", ONE + ["--fail-report", "7:1"], "pass", r7=17),
    Case("config_read_fails_identify_middle", ONE + ["--fail-report", "7:8"], "pass", r7=24),
    Case("config_read_fails_identify_last", ONE + ["--fail-report", "7:16"], "pass", r7=32),
    Case("config_read_fails_worker_first", ONE + ["--fail-report", "7:17"], "pass", r7=17, merged=False),
    Case("config_read_fails_worker_middle", ONE + ["--fail-report", "7:24"], "pass", r7=24, merged=False),
    Case("config_read_fails_worker_last", ONE + ["--fail-report", "7:32"], "pass", r7=32, merged=False),
    Case("latency_5ms", ONE + ["--latency", "5"], "pass", r7=32, extra=gaps_at_least(14.5)),
    # A controller that stops answering: the kernel ends each control
    # transfer after 5 s with ETIMEDOUT, the packet untaken, so the run ends
    # as failed about 5 s after the silence begins. Bound: 20 s.
    Case("controller_stops_answering_middle", ONE + ["--hang-at-packet", "100:10000"], "fail", MSG_WRITE, 32,
         100, 99, bound_s=20),
    Case("controller_stops_answering_last", ONE + ["--hang-at-packet", "384:10000"], "fail", MSG_WRITE, 32,
         384, 383, bound_s=20),
    # Silent from the start: the identity report, the worker's identity
    # report before its configuration read (so no read) and the first packet
    # each take the full 5 s. Bound: 30 s.
    Case("controller_never_answers", ONE + ["--latency", "6000"], "fail", MSG_WRITE, 0, 1, 0, None, bound_s=30,
         extra=lambda rep: None if rep["controller"][0].get("r2") == "2" else "identity report not asked twice"),
    # Discovery cannot open the first one: the next accepted one is used.
    Case("first_controller_unopenable", ["--controller", "--refuse-open", "--controller"] + ONE, "pass", r7=32,
         used=1, extra=lambda rep: None if rep["controller"][0].get("r13") == "0" else "the first was written"),
    # The log cannot be made (the program's folder is not the user's): the
    # run and its exit code are unaffected, and nothing else is written there.
    Case("log_folder_read_only_for_the_user", ONE, "pass", r7=32, tools=("window",), user=NOBODY),
    # The CLI refuses to guess between two controllers; --first takes the first as the window does.
    Case("two_controllers_first_is_used", ["--controller"] + ONE + ["--controller", "--config-pattern", "ramp"],
         "pass", r7=32, extra=others_untouched, cli_args=("--first",)),
    Case("foreign_device_first", ["--foreign", "046d:c077", "--controller"] + ONE, "pass",
         r7=32, extra=foreign_untouched),
    # The window's settings file in odd shapes: it must read as the default
    # (the stored image) without blocking, and the run go on.
    Case("settings_is_fifo", ONE, "pass", r7=32, tools=("window",),
         prepare=lambda w: os.mkfifo(w.path("fwupgrade.ini"))),
    Case("settings_is_folder", ONE, "pass", r7=32, tools=("window",),
         prepare=lambda w: os.mkdir(w.path("fwupgrade.ini"))),
    Case("settings_binary_and_mixed_line_ends", ONE, "pass", r7=32, tools=("window",),
         prepare=lambda w: write(w.path("fwupgrade.ini"), b"\xff\xfe\x00junk\r\n[FW_Upgrade]\nx=\x80\x81\r\n"
                                 b"LoadFWFromResource = 2 \r\n\x00\n")),
    # Long rows: 1365 packets of 24 bytes and a 1008-byte configuration (42 packets each read).
    Case("7c11_good_write", ONE + ["--pid", "7c11"], "pass", r7=84, r13=1365, r13_ok=1365, pid="7c11",
         bound_s=60, soak_only=True),
    Case("7c11_unplug_at_middle_packet", ONE + ["--pid", "7c11", "--unplug-after", "700"], "fail", MSG_WRITE,
         84, 701, 700, pid="7c11", bound_s=60, gone="yes", soak_only=True),
    Case("7c11_config_read_fails_worker", ONE + ["--pid", "7c11", "--fail-report", "7:60"], "pass", r7=60,
         r13=1365, r13_ok=1365, merged=False, pid="7c11", bound_s=60, soak_only=True),
    Case("7c11_config_read_fails_identify", ONE + ["--pid", "7c11", "--fail-report", "7:42"], "pass", r7=84,
         r13=1365, r13_ok=1365, pid="7c11", bound_s=60, soak_only=True),
]


class Checks:
    def __init__(self):
        self.problems = []

    def expect(self, ok, text):
        if not ok:
            self.problems.append(text)

    def add(self, problem):
        if problem:
            self.problems.append(problem)


def check_controller(c: Checks, case: Case, work: Work, ran: Ran, image: bytes):
    rep = report_fields(work)
    c.expect(rep["program"].get("status") == "exited", f"program {rep['program']}")
    if len(rep["controller"]) <= case.used:
        c.add(f"no report line for controller {case.used}")
        return rep
    used = rep["controller"][case.used]
    if case.r7 is not None:
        c.expect(used.get("r7") == str(case.r7), f"r7={used.get('r7')}, expected {case.r7}")
    c.expect(used.get("r13") == str(case.r13), f"r13={used.get('r13')}, expected {case.r13}")
    c.expect(used.get("r13_ok") == str(case.r13_ok), f"r13_ok={used.get('r13_ok')}, expected {case.r13_ok}")
    if case.gone:
        c.expect(used.get("gone") == case.gone, f"gone={used.get('gone')}")
    try:
        flash = open(work.flash, "rb").read()
    except OSError:
        flash = None
    if case.merged is not None or case.r13_ok == 0:
        want = expected_flash(image, case.pid, bool(case.merged), case.r13_ok)
        if flash is None:
            c.add("no saved flash")
        elif flash != want:
            c.add(f"flash differs from the expected contents ({first_difference(flash, want)})")
    if case.extra:
        c.add(case.extra(rep))
    c.expect(not SANITIZER.search(ran.err + ran.out), "sanitizer report:\n" + tail(ran.err + ran.out))
    return rep


def tail(data: bytes, n=1500):
    return data[-n:].decode("utf-8", "replace")


def run_cli_case(case: Case, bin_dir, image) -> Checks:
    c = Checks()
    work = Work(bin_dir, "fwupgrade-cli", case.name)
    if case.prepare:
        case.prepare(work)
    emu_args = [a.replace("{flash}", work.flash) for a in case.emulator]
    # The emulator's own limit stays well above the bound, so a run that
    # misses the bound is measured, not cut short at it.
    ran = emulate(work, emu_args, ["--json", *case.cli_args], case.bound_s + 5)
    c.expect(ran.seconds <= case.bound_s, f"took {ran.seconds:.1f} s, bound {case.bound_s:.0f} s")
    want_code = 0 if case.result == "pass" else 1
    c.expect(ran.code == want_code, f"exit code {ran.code}, expected {want_code}")
    c.add(check_log(work.read_log(), case.result.capitalize()))
    human = "Result       Pass\n" if case.result == "pass" else f"Result       Fail: {case.message}\n"
    c.expect(human.encode() in ran.err, f"no {human!r} in the text:\n{tail(ran.err)}")
    try:
        d = json.loads(ran.out.split(b"\n")[0])
        c.add(contract_problem(d))
        c.expect(d["result"] == case.result and d["exit_code"] == want_code, f"JSON result {d['result']}")
        c.expect(d["message"] == case.message, f"JSON message {d['message']!r}")
        if d["write_started"]:
            c.expect(d["packets_written"] == case.r13_ok, f"JSON packets_written {d['packets_written']}")
    except (ValueError, KeyError, IndexError) as e:
        c.add(f"no JSON object on stdout ({e}): {ran.out[:300]!r}")
    check_controller(c, case, work, ran, image)
    c.figures = f"{ran.seconds:.1f} s, exit {ran.code}"
    if not c.problems:
        work.cleanup()
    else:
        c.problems.append(f"(kept {work.dir})")
    return c


def run_window_case(case: Case, bin_dir, image, display, pictures: Pictures) -> Checks:
    c = Checks()
    work = Work(bin_dir, "fwupgrade", case.name)
    xdg = os.path.join(work.tmp, "xdg")
    os.mkdir(xdg, 0o700)
    if case.user:
        os.chmod(work.dir, 0o755)
        os.chmod(work.tmp, 0o1777)
        os.chown(xdg, *case.user)
    if case.prepare:
        case.prepare(work)
    emu_args = [a.replace("{flash}", work.flash) for a in case.emulator]
    argv = [work.path("fwupgrade-emulate"), "--quiet", "--report", work.report, "--timeout",
            str(int(case.bound_s + 5))] + emu_args + ["--", work.path("fwupgrade")]
    env = base_env({"TMPDIR": work.tmp, "DISPLAY": display, "XDG_RUNTIME_DIR": xdg})
    out, err = open(work.path("out.txt"), "wb"), open(work.path("err.txt"), "wb")
    start = time.monotonic()
    if case.user:
        argv = ["setpriv", f"--reuid={case.user[0]}", f"--regid={case.user[1]}", "--clear-groups", "--"] + argv
        env = readable_suppressions(env)
    proc = subprocess.Popen(argv, cwd=work.dir, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                            start_new_session=True)
    shown = None
    window = None
    try:
        # The window appears, or (no usable controller) the program ends by itself.
        deadline = start + 20
        while time.monotonic() < deadline and proc.poll() is None and not window:
            r = x(display, "xdotool", "search", "--onlyvisible", "--name", "^Firmware Upgrade$")
            window = r.stdout.split()[0].decode() if r.returncode == 0 and r.stdout.split() else None
            if not window:
                time.sleep(0.1)
        if case.closes:
            c.expect(window is None, "the window opened although no usable controller is attached")
        elif window is None:
            c.add("the window did not appear")
        else:
            time.sleep(0.3)  # first paint
            x(display, "xdotool", "mousemove", "--window", window, "454", "108", "click", "1")
            # Done shows one picture; poll captures of the window for it.
            while time.monotonic() - start < (case.bound_s + 5) and proc.poll() is None:
                cap = x(display, "import", "-window", window, "-depth", "8", "ppm:-")
                if cap.returncode == 0 and cap.stdout:
                    shown = pictures.shown(cap.stdout)
                    if shown:
                        break
                time.sleep(0.25)
            shown_at = time.monotonic() - start
            c.expect(shown == case.result, f"picture {shown or 'none'}, expected {case.result}")
            c.expect(shown is not None and shown_at <= case.bound_s,
                     f"no picture within {case.bound_s:.0f} s" if shown is None else
                     f"picture after {shown_at:.1f} s, bound {case.bound_s:.0f} s")
            # Exit stays disabled until the write is over; press until the window is gone.
            end = time.monotonic() + 15
            while proc.poll() is None and time.monotonic() < end:
                x(display, "xdotool", "mousemove", "--window", window, "454", "190", "click", "1")
                time.sleep(0.3)
        proc.wait(timeout=max(1.0, case.bound_s + 45 - (time.monotonic() - start)))
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    out.close()
    err.close()
    seconds = time.monotonic() - start
    ran = Ran(proc.returncode, seconds, open(work.path("out.txt"), "rb").read(),
              open(work.path("err.txt"), "rb").read())
    want_code = 0 if case.result == "pass" else 1
    c.expect(ran.code == want_code, f"exit code {ran.code}, expected {want_code}")
    if case.closes:
        c.expect(seconds <= case.bound_s, f"took {seconds:.1f} s to close")
    if case.user:
        left = sorted(set(os.listdir(work.dir)) - {"fwupgrade", "fwupgrade-emulate", "out.txt", "err.txt"})
        c.expect(not left, f"written in a folder the user may not write: {left}")
    else:
        c.add(check_log(work.read_log(), case.result.capitalize()))
    check_controller(c, case, work, ran, image)
    c.figures = f"{seconds:.1f} s, exit {ran.code}, picture {shown or '-'}"
    if not c.problems:
        work.cleanup()
    else:
        c.problems.append(f"(kept {work.dir})")
    return c


def verdict(name, c: Checks, known_fault="") -> str:
    """One line per case; returns 'pass', 'fail' or 'known'."""
    figures = getattr(c, "figures", "")
    if known_fault:
        if c.problems and not STRICT_KNOWN:
            say(f"KNOWN FAULT {name}: {known_fault} [{figures}]\n    " +
                "\n    ".join(p.splitlines()[0] for p in c.problems[:4]))
            return "known"
        if not c.problems:
            say(f"FAIL {name}: marked with a known fault but held: remove the mark [{figures}]")
            return "fail"
    if c.problems:
        say(f"FAIL {name} [{figures}]\n    " + "\n    ".join(c.problems))
        return "fail"
    say(f"PASS {name} [{figures}]")
    return "pass"


def summary(what, results) -> int:
    counts = {k: sum(1 for r in results if r == k) for k in ("pass", "fail", "known")}
    say(f"{what}: {len(results)} cases, {counts['pass']} passed, {counts['fail']} failed, "
        f"{counts['known']} known faults")
    return 1 if counts["fail"] else 0


def cmd_matrix(args) -> int:
    image = open(args.image, "rb").read()
    cases = [c for c in MATRIX if (SOAK or not c.soak_only) and args.tool in c.tools]
    if args.only:
        cases = [c for c in cases if re.search(args.only, c.name)]
    rounds = int(os.environ.get("FW_SOAK_ROUNDS", "3")) if SOAK else 1
    jobs = args.jobs
    if args.tool == "window":
        for tool in ("Xvfb", "xdotool", "import"):
            if not shutil.which(tool):
                say(f"SKIP: {tool} is missing")
                return SKIP
        pictures = Pictures(args.res)
        local = threading.local()
        servers = []
        servers_lock = threading.Lock()

        def one(case):
            if not hasattr(local, "xvfb"):
                local.xvfb = Xvfb()
                with servers_lock:
                    servers.append(local.xvfb)
            return run_window_case(case, args.bin, image, local.xvfb.display, pictures)
    else:
        def one(case):
            return run_cli_case(case, args.bin, image)

    results = []
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            for r in range(rounds):
                # The slowest first, so the pool ends together.
                order = sorted(cases, key=lambda c: -c.bound_s)
                futures = {pool.submit(one, c): c for c in order}
                for f in concurrent.futures.as_completed(futures):
                    case = futures[f]
                    try:
                        checks = f.result()
                    except Exception as e:  # a broken harness is a failed case, not a crash
                        checks = Checks()
                        checks.add(f"harness error: {e!r}")
                    label = f"{args.tool}/{case.name}" + (f" (round {r + 1})" if rounds > 1 else "")
                    results.append(verdict(label, checks, case.known_fault))
    finally:
        if args.tool == "window":
            for s in servers:
                s.close()
    return summary(f"{args.tool} fault matrix", results)


# ---- bad image files for fwupgrade-cli -----------------------------------------


@dataclasses.dataclass
class FileCase:
    name: str
    make: Callable  # (work, image) -> the --image argument (bytes or str)
    result: str
    message: str = ""
    written: Optional[bytes] = None  # the image the flash must hold (before merge), for passes
    user: Optional[tuple] = None
    known_fault: str = ""


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def sized(image, n):
    """A valid image of exactly n bytes: the stored one cut or padded with a pattern."""
    if n <= len(image):
        return image[:n]
    return image + bytes((i * 31 + 7) & 0xFF for i in range(n - len(image)))


def make_sized(n):
    return lambda w, img: write(w.path(f"image_{n:#x}.bin"), sized(img, n))


def make_dir(w, img):
    os.mkdir(w.path("folder.bin"))
    return w.path("folder.bin")


def make_fifo(w, img):
    os.mkfifo(w.path("pipe.bin"))
    return w.path("pipe.bin")


class Background:
    """A helper process that lives for the length of one case."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def make_fifo_with_writer(w, img):
    # A writer holds the FIFO open and would feed it a whole valid image.
    path = make_fifo(w, img)
    write(w.path("payload.bin"), img)
    w.bg = Background(["sh", "-c", f"exec 3>'{path}'; cat '{w.path('payload.bin')}' >&3; sleep 60"])
    return path


def make_device_node(w, img):
    os.mknod(w.path("zero.bin"), 0o644 | stat.S_IFCHR, os.makedev(1, 5))  # like /dev/zero
    return w.path("zero.bin")


def make_unreadable(w, img):
    path = write(w.path("secret.bin"), img)
    os.chmod(path, 0o600)  # root's, and nobody runs the program
    return path


def make_loop(w, img):
    os.symlink("loop_b.bin", w.path("loop_a.bin"))
    os.symlink("loop_a.bin", w.path("loop_b.bin"))
    return w.path("loop_a.bin")


def make_dangling(w, img):
    os.symlink("nowhere.bin", w.path("dangling.bin"))
    return w.path("dangling.bin")


def make_link_to_good(w, img):
    write(w.path("target.bin"), img)
    os.symlink("target.bin", w.path("link.bin"))
    return w.path("link.bin")


def make_growing(w, img):
    # A writer that keeps the file open and keeps appending to it.
    path = write(w.path("growing.bin"), img[:0x1000])
    w.bg = Background([sys.executable, "-c",
                       "import sys, time\n"
                       "f = open(sys.argv[1], 'ab', buffering=0)\n"
                       "end = time.time() + 60\n"
                       "while time.time() < end:\n"
                       "    f.write(bytes(64)); time.sleep(0.001)\n", path])
    time.sleep(0.2)
    return path


def make_copy_in_progress(w, img):
    # Another user's copy that has not finished: the first 0x2400 bytes are
    # there, the writer still holds the file open.
    path = w.path("copying.bin")
    w.bg = Background([sys.executable, "-c",
                       "import sys, time\n"
                       "f = open(sys.argv[1], 'wb', buffering=0)\n"
                       "f.write(open(sys.argv[2], 'rb').read()[:0x2400])\n"
                       "time.sleep(60)\n", path, w.path("source.bin")])
    write(w.path("source.bin"), img)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and (not os.path.exists(path) or os.path.getsize(path) < 0x2400):
        time.sleep(0.01)
    os.chmod(path, 0o644)
    return path


def make_named(name: bytes):
    return lambda w, img: write(os.path.join(w.dir.encode(), name), img)


def make_long(total):
    """A valid image at a path of exactly `total` characters."""

    def make(w, img):
        base = w.dir.encode() + b"/"
        left = total - len(base) - len(b"image.bin")
        parts = []
        while left > 0:
            part = min(left - 1, 100) if left > 1 else 0
            if part <= 0:
                break
            parts.append(b"d" * part)
            left -= part + 1
        # Whatever is left lengthens the file name.
        name = b"i" * max(0, left) + b"image.bin"
        folder = base + b"/".join(parts)
        os.makedirs(folder, exist_ok=True)
        path = folder + b"/" + name if parts else base + name
        assert len(path) == total, (len(path), total)
        return write(path, img)

    return make


FILES = [
    FileCase("size_0", make_sized(0), "fail", MSG_READ),
    FileCase("size_0x1fff", make_sized(0x1FFF), "fail", MSG_READ),
    FileCase("size_0x2000", make_sized(0x2000), "pass", written=0x2000),
    FileCase("size_0x8000", make_sized(0x8000), "pass", written=0x8000),
    FileCase("size_0x8001", make_sized(0x8001), "pass", written=0x8000),
    FileCase("folder", make_dir, "fail", MSG_OPEN),
    FileCase("fifo_without_writer", make_fifo, "fail", MSG_OPEN),
    FileCase("fifo_with_writer", make_fifo_with_writer, "fail", MSG_OPEN),
    FileCase("device_node", make_device_node, "fail", MSG_OPEN),
    FileCase("dev_zero", lambda w, img: "/dev/zero", "fail", MSG_OPEN),
    FileCase("no_read_permission", make_unreadable, "fail", MSG_OPEN, user=NOBODY),
    FileCase("symlink_loop", make_loop, "fail", MSG_OPEN),
    FileCase("dangling_symlink", make_dangling, "fail", MSG_OPEN),
    FileCase("symlink_to_image", make_link_to_good, "pass", written=0x3000),
    # Open for writing elsewhere: refused, as another program's unfinished file.
    FileCase("growing_while_read", make_growing, "fail", MSG_OPEN),
    # The same seen by a user who does not own the file: the guard that
    # detects the writer is not available to that user.
    FileCase("copy_in_progress_other_user", make_copy_in_progress, "fail", MSG_OPEN, user=NOBODY,
             known_fault="a file still open for writing is read unguarded by a user who does not own it: a "
                         "half-copied image (0x2400 of 0x3000 bytes) is accepted and written, zeros after the copied "
                         "part, and the run passes"),
    FileCase("name_with_spaces", make_named(b"my firmware  v2 .bin"), "pass", written=0x3000),
    FileCase("name_utf8", make_named("固件_prüfung_ñ.bin".encode()), "pass", written=0x3000),
    # GBK bytes; 0x5C ('\\') as a trail byte, and no valid UTF-8.
    FileCase("name_double_byte", make_named(b"\xb9\xcc\xbc\xfe\x95\x5c\xb5\x5c.bin"), "pass", written=0x3000),
    FileCase("path_259", make_long(259), "pass", written=0x3000),
    FileCase("path_300", make_long(300), "pass", written=0x3000),
]


def run_file_case(fc: FileCase, bin_dir, image) -> Checks:
    c = Checks()
    work = Work(bin_dir, "fwupgrade-cli", fc.name, world_writable=fc.user is not None)
    try:
        path = fc.make(work, image)
        arg = path if isinstance(path, str) else os.fsdecode(path)
        ran = emulate(work, ONE_FILE(work), ["--json", "--image", arg], 30, user=fc.user)
    finally:
        if hasattr(work, "bg"):
            work.bg.stop()
    want_code = 0 if fc.result == "pass" else 1
    c.expect(ran.code == want_code, f"exit code {ran.code}, expected {want_code}\n{tail(ran.err)}")
    # A guard against a hang, not a measure: a run takes about a second.
    c.expect(ran.seconds <= 20, f"took {ran.seconds:.1f} s")
    c.add(check_log(work.read_log(), fc.result.capitalize()))
    human = "Result       Pass\n" if fc.result == "pass" else f"Result       Fail: {fc.message}\n"
    c.expect(human.encode() in ran.err, f"no {human!r} in the text:\n{tail(ran.err)}")
    try:
        d = json.loads(ran.out.split(b"\n")[0])  # must be valid JSON whatever bytes the path holds
        c.add(contract_problem(d))
        c.expect(d["message"] == fc.message, f"JSON message {d['message']!r}")
        if fc.result == "pass":
            raw = os.fsencode(arg)
            try:
                want_path = raw.decode("utf-8")
                c.expect(d["image"]["path"] == want_path, f"JSON image path {d['image']['path']!r}")
            except UnicodeDecodeError:
                # Not UTF-8: the text stays valid, each byte that is not
                # part of a UTF-8 character as the character of its value
                # (the recording's rule), so the bytes can be told apart.
                got = d["image"]["path"]
                want = "".join(chr(ord(ch) - 0xDC00) if 0xDC80 <= ord(ch) <= 0xDCFF else ch
                               for ch in raw.decode("utf-8", errors="surrogateescape"))
                c.expect(got == want, f"JSON image path {got!r}, not {want!r}")
    except (ValueError, KeyError, IndexError, TypeError) as e:
        c.add(f"no valid JSON on stdout ({e}): {ran.out[:300]!r}")
    rep = report_fields(work)
    used = rep["controller"][0] if rep["controller"] else {}
    if fc.result == "pass":
        want = expected_flash(image_of(fc, image), "7c60", True, 384)
        try:
            flash = open(work.flash, "rb").read()
        except OSError:
            flash = b""
        if flash != want:
            c.add("flash differs: " + (first_difference(flash, want) if flash else "none saved"))
    else:
        c.expect(used.get("r13") == "0", f"a refused file was written: r13={used.get('r13')}")
    c.expect(not SANITIZER.search(ran.err + ran.out), "sanitizer report:\n" + tail(ran.err + ran.out))
    c.figures = f"{ran.seconds:.1f} s, exit {ran.code}"
    if not c.problems:
        work.cleanup()
    else:
        c.problems.append(f"(kept {work.dir})")
    return c


def ONE_FILE(work):
    return ["--config-pattern", "ramp", "--save-flash", work.flash]


def image_of(fc: FileCase, image):
    return sized(image, fc.written) if fc.written != 0x3000 else image[:0x3000]


def cmd_files(args) -> int:
    image = open(args.image, "rb").read()
    cases = [f for f in FILES if not args.only or re.search(args.only, f.name)]
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(run_file_case, f, args.bin, image): f for f in cases}
        for f in concurrent.futures.as_completed(futures):
            try:
                checks = f.result()
            except Exception as e:
                checks = Checks()
                checks.add(f"harness error: {e!r}")
            results.append(verdict("files/" + futures[f].name, checks, futures[f].known_fault))
    return summary("bad image files", results)


# ---- the result log on a hostile machine ----------------------------------------


def log_case_read_only_folder(bin_dir, image) -> Checks:
    """The program's folder is not the user's: the log cannot be created.
    The run itself must not suffer: Pass, exit 0, no crash, nothing written."""
    c = Checks()
    work = Work(bin_dir, "fwupgrade-cli", "ro-folder")
    os.chmod(work.dir, 0o755)
    os.chmod(work.tmp, 0o1777)
    ran = emulate(work, [], ["--json"], 30, user=NOBODY)
    c.expect(ran.code == 0, f"exit code {ran.code}\n{tail(ran.err)}")
    c.expect(b"Result       Pass\n" in ran.err, "no Pass text")
    c.expect(work.read_log() is None, "a log appeared in a folder the user may not write")
    c.expect(b"(the result line could not be written)\n" in ran.err, "no word that the log is missing the run")
    c.expect(b'"log_written":false' in ran.out, "JSON does not say the log was not written")
    c.expect(not [n for n in os.listdir(work.dir) if n.startswith(".fwupgrade-cli.log")], "temporary file left")
    c.expect(not SANITIZER.search(ran.err), "sanitizer report")
    c.figures = f"{ran.seconds:.1f} s, exit {ran.code}"
    c.work = work
    return c


def log_case_read_only_folder_writable_log(bin_dir, image) -> Checks:
    """The folder is read-only for the user but the log is theirs to write:
    the line still arrives (written in place) and the old lines stay."""
    c = Checks()
    work = Work(bin_dir, "fwupgrade-cli", "ro-folder-log")
    os.chmod(work.dir, 0o755)
    os.chmod(work.tmp, 0o1777)
    before = b"[Test_Log]\r\nFW_Upgrade_2011-05-09_08:15:42 = Pass\r\n"
    write(work.log, before)
    os.chown(work.log, *NOBODY)
    ran = emulate(work, ["--fail-report", "13:10"], [], 30, user=NOBODY)
    c.expect(ran.code == 1, f"exit code {ran.code}")
    log = work.read_log() or b""
    c.expect(log.startswith(before) and log.count(b"\n") == 3 and log.endswith(b" = Fail\r\n"),
             f"log {log!r}")
    c.figures = f"{ran.seconds:.1f} s, exit {ran.code}"
    c.work = work
    return c


def log_case_log_is_folder(bin_dir, image) -> Checks:
    c = Checks()
    work = Work(bin_dir, "fwupgrade-cli", "log-folder")
    os.mkdir(work.log)
    write(os.path.join(work.log, "keep.txt"), b"keep")
    ran = emulate(work, [], [], 30)
    c.expect(ran.code == 0, f"exit code {ran.code}")
    c.expect(b"Result       Pass\n" in ran.out, "no Pass text")
    c.expect(os.path.isdir(work.log) and os.listdir(work.log) == ["keep.txt"], "the folder was changed")
    c.expect(b"(the result line could not be written)\n" in ran.out, "no word that the log is missing the run")
    c.expect(not SANITIZER.search(ran.err), "sanitizer report")
    c.figures = f"{ran.seconds:.1f} s, exit {ran.code}"
    c.work = work
    return c


def log_case_log_is_fifo(bin_dir, image) -> Checks:
    c = Checks()
    work = Work(bin_dir, "fwupgrade-cli", "log-fifo")
    os.mkfifo(work.log)
    ran = emulate(work, ["--fail-report", "13:3"], [], 30)
    c.expect(ran.code == 1, f"exit code {ran.code} (a FIFO for a log must not hang or crash the run)")
    c.expect(stat.S_ISFIFO(os.lstat(work.log).st_mode), "the FIFO was replaced")
    c.figures = f"{ran.seconds:.1f} s, exit {ran.code}"
    c.work = work
    return c


def log_case_mixed_big_log(bin_dir, image) -> Checks:
    """A big log with CRLF and LF lines, other sections and bytes that are
    not text: everything kept byte for byte, one line added at the end of
    [Test_Log]."""
    c = Checks()
    work = Work(bin_dir, "fwupgrade-cli", "log-mixed")
    head = b"[Other]\r\nname=\xff\xfe\x00binary\r\n[Test_Log]\r\n"
    body = b"".join(b"FW_Upgrade_2011-05-09_%02d:%02d:%02d = Pass%s" %
                    (i // 3600 % 24, i // 60 % 60, i % 60, b"\r\n" if i % 2 else b"\n") for i in range(100000))
    tail_ = b"\x80\x81 not a key\n[Later]\nx=1"
    before = head + body + tail_
    write(work.log, before)
    ran = emulate(work, [], [], 60)
    c.expect(ran.code == 0, f"exit code {ran.code}")
    log = work.read_log() or b""
    added = len(log) - len(before)
    # The new line goes after the last line of [Test_Log] ("\x80\x81 not a key"),
    # ending as the file's first line does (CRLF).
    at = len(head + body) + len(b"\x80\x81 not a key\n")
    c.expect(log[:at] == before[:at] and log[at + added:] == before[at:], "other bytes changed")
    c.expect(LINE.match(log[at:at + added].rstrip(b"\r\n")) is not None and log[at:at + added].endswith(b"\r\n"),
             f"added {log[at:at + added]!r}")
    c.figures = f"{ran.seconds:.1f} s for a {len(before)}-byte log, exit {ran.code}"
    c.work = work
    return c


def log_case_disk_full(bin_dir, image) -> Checks:
    """The program's folder is on a full file system: the new log cannot be
    written, so the old one must stay whole, with no temporary file left,
    and the exit code must still arrive."""
    c = Checks()
    work = Work(bin_dir, "fwupgrade-cli", "disk-full")
    c.work = work
    full = work.path("full")
    os.mkdir(full)
    size = os.path.getsize(work.path("fwupgrade-cli")) + (512 << 10)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", full],
                      capture_output=True).returncode != 0:
        c.figures = "skipped: cannot mount a small file system here"
        return c
    try:
        shutil.copy2(work.path("fwupgrade-cli"), os.path.join(full, "fwupgrade-cli"))
        before = b"[Test_Log]\n" + b"".join(b"FW_Upgrade_2011-05-09_08:%02d:%02d = Pass\n" % (i // 60 % 60, i % 60)
                                            for i in range(3000))
        log = os.path.join(full, "fwupgrade-cli.log")
        write(log, before)
        # Fill what is left but a few KiB: less than the new log needs.
        fd = os.open(os.path.join(full, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while os.write(fd, b"\1" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        os.truncate(os.path.join(full, "filler"), max(0, os.path.getsize(os.path.join(full, "filler")) - 8192))
        argv = [work.path("fwupgrade-emulate"), "--quiet", "--report", work.report, "--timeout", "30",
                "--fail-report", "13:5", "--", os.path.join(full, "fwupgrade-cli")]
        ran = run(argv, work.dir, 60, env=base_env({"TMPDIR": work.tmp}))
        c.expect(ran.code == 1, f"exit code {ran.code}\n{tail(ran.err)}")
        c.expect(b"Result       Fail: Write Firmware Code Fail !!\n" in ran.out, "no failure text")
        c.expect(open(log, "rb").read() == before, "the old log did not stay whole")
        left = sorted(n for n in os.listdir(full) if n not in ("fwupgrade-cli", "fwupgrade-cli.log", "fwupgrade-cli.log.lock",
                                                               "fwupgrade-cli.log.keys", "fwupgrade-cli.log.rewrite",
                                                               "fwupgrade-runs.jsonl", "filler"))
        c.expect(not left, f"left behind: {left}")
        # The rewrite's copy could not be written whole: it stops the rewrite
        # before the log is touched and is left empty (no rewrite under way).
        copy = os.path.join(full, "fwupgrade-cli.log.rewrite")
        c.expect(not os.path.exists(copy) or os.path.getsize(copy) == 0, "the rewrite's copy was left holding a rewrite")
        # The journal's one short line may fit where the rewritten log did
        # not; if it is there it is whole and says what happened.
        journal = os.path.join(full, "fwupgrade-runs.jsonl")
        # Its records (the started one before the first packet, then the
        # final one) are each whole, and the last says how the run ended.
        if os.path.exists(journal):
            lines = open(journal, "rb").read().splitlines()
            records = [json.loads(line) for line in lines]
            c.expect(1 <= len(records) <= 2 and records[-1]["result"] in ("fail", None), f"journal: {lines!r}")
            c.expect(len({r["run_id"] for r in records}) == 1, f"journal: {lines!r}")
        c.expect(not SANITIZER.search(ran.err + ran.out), "sanitizer report")
        c.figures = f"{ran.seconds:.1f} s, exit {ran.code}"
    finally:
        subprocess.run(["umount", full], capture_output=True)
    return c


def log_case_output_unusable(bin_dir, image) -> Checks:
    """A station whose output is gone (closed, a full device, a reader that
    stopped reading) still gets the result line and the exit code."""
    c = Checks()
    work = Work(bin_dir, "fwupgrade-cli", "output")
    c.work = work
    runs = 0
    for name, shell in (("closed", ">&- 2>&-"), ("full device", ">/dev/full 2>/dev/full"),
                        ("reader gone", "| head -c 1 >/dev/null; exit ${PIPESTATUS[0]}")):
        cmd = (f"'{work.path('fwupgrade-emulate')}' --quiet --report '{work.report}' --timeout 30 -- "
               f"'{work.path('fwupgrade-cli')}' --json {shell}")
        ran = run(["bash", "-c", cmd], work.dir, 60, env=base_env({"TMPDIR": work.tmp}))
        runs += 1
        c.expect(ran.code == 0, f"{name}: exit code {ran.code}")
        log = work.read_log() or b""
        c.expect(log.count(b" = Pass\n") == runs and log.startswith(b"[Test_Log]\n"), f"{name}: log {log!r}")
    c.figures = f"{runs} runs"
    return c


LOG_CASES = [log_case_disk_full, log_case_output_unusable, log_case_read_only_folder, log_case_read_only_folder_writable_log, log_case_log_is_folder,
             log_case_log_is_fifo, log_case_mixed_big_log]


def cmd_log(args) -> int:
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(f, args.bin, None): f for f in LOG_CASES}
        for f in concurrent.futures.as_completed(futures):
            try:
                checks = f.result()
            except Exception as e:
                checks = Checks()
                checks.add(f"harness error: {e!r}")
            work = getattr(checks, "work", None)
            if work and not checks.problems:
                work.cleanup()
            elif work:
                checks.problems.append(f"(kept {work.dir})")
            results.append(verdict("log/" + futures[f].__name__[len("log_case_"):], checks))
    return summary("result log", results)


# ---- a shared station: many writers, whatever sits at the lock's name ------------

OPERATOR = (65533, 65533)  # a member of the station group, with a umask of 077
STATION_GROUP = 65500
SHARED_RUNS = 60  # programs started at once in each row


class Holder:
    """A program of another user (nobody) that holds a flock on `path`
    (opened read-only) until stopped."""

    def __init__(self, path):
        code = ("import fcntl, os, sys, time\n"
                "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                "print('held', flush=True)\n"
                "time.sleep(120)\n")
        self.proc = subprocess.Popen(["setpriv", f"--reuid={NOBODY[0]}", f"--regid={NOBODY[1]}", "--clear-groups",
                                      "--", sys.executable, "-c", code, path],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.held = self.proc.stdout.readline().strip() == b"held"

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def plant_directory(d, lock):
    os.mkdir(lock)


def plant_fifo(d, lock):
    os.mkfifo(lock)


def plant_symlink(d, lock):
    os.symlink(os.path.join(d, "elsewhere", "secret"), lock)


def plant_others_0600(d, lock):
    write(lock, b"")
    os.chown(lock, *NOBODY)
    os.chmod(lock, 0o600)


def plant_held_0644(d, lock):
    # An older program's lock file, which anyone may open: another user
    # holds a flock on it through a read-only descriptor.
    write(lock, b"")
    os.chmod(lock, 0o644)
    return Holder(lock)


def plant_held_folder(d, lock):
    # Nothing at the name, and another user holds the folder itself: the
    # one lock such a user can reach.
    return Holder(d)


def plant_group_lock_file(d, lock):
    # The lock file as the programs make it (0660, the station's group):
    # another user cannot open it, so cannot hold it.
    write(lock, b"")
    os.chown(lock, 0, STATION_GROUP)
    os.chmod(lock, 0o660)
    h = Holder(lock)
    return h


@dataclasses.dataclass
class SharedRow:
    name: str
    plant: Callable
    all_written: bool  # every line must arrive; else none may (the only lock held by another), each said so


SHARED = [
    SharedRow("directory at the lock's name", plant_directory, True),
    SharedRow("FIFO at the lock's name", plant_fifo, True),
    SharedRow("symbolic link at the lock's name", plant_symlink, True),
    SharedRow("another user's 0600 file at the lock's name", plant_others_0600, True),
    SharedRow("read-only flock of another user on a 0644 lock file", plant_held_0644, True),
    SharedRow("another user tries to hold the group's lock file", plant_group_lock_file, True),
    SharedRow("flock of another user on the folder, no lock file", plant_held_folder, False),
]


def run_shared_row(row: SharedRow, bin_dir) -> Checks:
    c = Checks()
    d = tempfile.mkdtemp(prefix="fw-shared-")
    holder = None
    try:
        # A station folder: root and the station group write it, set-group-ID
        # so new files get the group; others may look (so that they can try).
        os.chown(d, 0, STATION_GROUP)
        os.chmod(d, 0o2775)
        os.mkdir(os.path.join(d, "elsewhere"))
        program = os.path.join(d, "fwupgrade-cli")
        shutil.copy2(os.path.join(bin_dir, "fwupgrade-cli"), program)
        os.chmod(program, 0o755)
        log = program + ".log"
        journal = os.path.join(d, "fwupgrade-runs.jsonl")
        holder = row.plant(d, log + ".lock")
        if holder is not None and not holder.held and row.plant is not plant_group_lock_file:
            c.add("the other user's flock could not be set up")
            return c
        if row.plant is plant_group_lock_file:
            c.expect(not holder.held, "another user could hold the group's lock file")
        # Half as root, half as an operator of the station group under umask
        # 077; each fails at once (no controller at that path) and writes
        # its line and record.
        argv = [program, "--json", "--device", "/nonexistent/fwupgrade-shared"]
        env = base_env()
        procs = []
        start = time.monotonic()
        for i in range(SHARED_RUNS):
            if i % 2:
                cmd = ["setpriv", f"--reuid={OPERATOR[0]}", f"--regid={OPERATOR[1]}",
                       f"--groups={STATION_GROUP}", "--", "sh", "-c", 'umask 077; exec "$@"', "sh"] + argv
            else:
                cmd = argv
            procs.append(subprocess.Popen(cmd, cwd=d, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE))
        reports, texts = [], []
        for p in procs:
            try:
                out, err = p.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                out, err = p.communicate()
                c.add("a run did not end within 60 s")
            c.expect(p.returncode == 1, f"exit code {p.returncode}: {tail(err)}")
            texts.append(err)
            try:
                reports.append(json.loads(out.split(b"\n")[0]))
            except (ValueError, IndexError):
                c.add(f"no JSON: {out[:200]!r} {tail(err)}")
        seconds = time.monotonic() - start
        said_written = sum(1 for r in reports if r.get("log_written") is True)
        said_recorded = sum(1 for r in reports if r.get("journal_written") is True)
        try:
            lines = [l for l in open(log, "rb").read().split(b"\n")[1:] if l]
        except OSError:
            lines = []
        try:
            records = [json.loads(l) for l in open(journal, "rb").read().splitlines()]
        except OSError:
            records = []
        except ValueError as e:
            records = []
            c.add(f"a journal line is not JSON: {e}")
        # A lost line is never reported as written, and no line is written
        # that its run did not report.
        c.expect(len(lines) == said_written, f"{len(lines)} lines in the log, {said_written} runs said written")
        c.expect(len(set(lines)) == len(lines), "two runs wrote one key")
        c.expect(len(records) == said_recorded, f"{len(records)} records, {said_recorded} runs said recorded")
        if row.all_written:
            c.expect(said_written == SHARED_RUNS, f"only {said_written} of {SHARED_RUNS} lines written")
            c.expect(said_recorded == SHARED_RUNS, f"only {said_recorded} of {SHARED_RUNS} records written")
        else:
            c.expect(said_written == 0, f"{said_written} lines written while the only lock was held by another")
            unsaid = sum(1 for t in texts if f"another program holds the lock {d}".encode() not in t)
            c.expect(unsaid == 0, f"{unsaid} runs did not say which lock another program holds")
        for path in (log, journal):
            if os.path.exists(path):
                st = os.stat(path)
                c.expect(stat.S_IMODE(st.st_mode) == 0o660 and st.st_gid == STATION_GROUP,
                         f"{os.path.basename(path)}: mode {stat.S_IMODE(st.st_mode):o}, group {st.st_gid}")
        c.expect(not os.path.exists(os.path.join(d, "elsewhere", "secret")), "a link's target was made")
        left = [n for n in os.listdir(d) if ".tmp" in n or n.startswith(".fwlock")]
        c.expect(not left, f"left behind: {left}")
        c.expect(not any(SANITIZER.search(t) for t in texts), "sanitizer report")
        c.figures = (f"{SHARED_RUNS} runs in {seconds:.1f} s: {len(lines)} lines kept, {said_written} said written, "
                     f"{SHARED_RUNS - said_written} said not written; {len(records)} records")
    finally:
        if holder is not None:
            holder.stop()
        if not c.problems:
            shutil.rmtree(d, ignore_errors=True)
        else:
            c.problems.append(f"(kept {d})")
    return c


def cmd_shared(args) -> int:
    rows = [r for r in SHARED if not args.only or re.search(args.only, r.name)]
    results = []
    # One row at a time: each is 60 programs at once already.
    for row in rows:
        try:
            checks = run_shared_row(row, args.bin)
        except Exception as e:
            checks = Checks()
            checks.add(f"harness error: {e!r}")
        results.append(verdict("shared/" + row.name, checks))
    return summary("shared station", results)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    for name in ("matrix", "files", "log", "shared"):
        p = sub.add_parser(name)
        if name == "matrix":
            p.add_argument("--tool", choices=("cli", "window"), required=True)
            p.add_argument("--soak", action="store_true")
            p.add_argument("--res", default=os.path.join(os.path.dirname(__file__), "..", "..", "ui", "res"))
        p.add_argument("--jobs", type=int, default=3)
        p.add_argument("--only", default="")
        p.add_argument("bin")
        p.add_argument("image")
    args = ap.parse_args()
    global SOAK
    if getattr(args, "soak", False):
        if os.environ.get("FW_SOAK") != "1":
            say("SKIP: the long variant runs with FW_SOAK=1 (./dev.sh soak)")
            return SKIP
        SOAK = True
    needs = ["fwupgrade-emulate", "fwupgrade" if getattr(args, "tool", "cli") == "window" else "fwupgrade-cli"]
    for n in needs:
        if not os.access(os.path.join(args.bin, n), os.X_OK):
            say(f"SKIP: {n} not built in {args.bin}")
            return SKIP
    if args.cmd in ("files", "log", "shared") and os.geteuid() != 0:
        say("SKIP: needs root (device nodes, another user through setpriv)")
        return SKIP
    return {"matrix": cmd_matrix, "files": cmd_files, "log": cmd_log, "shared": cmd_shared}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
