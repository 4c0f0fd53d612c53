#!/usr/bin/env python3
"""fwupgrade-fixture as an operator uses it: the built program under
fwupgrade-emulate in a real X server (Xvfb), keys pressed with real input
events (xdotool), the screen captured (ImageMagick's import).

  fixture_xvfb.py BIN_DIR JSON_CONTRACT SCHEMA_DIR

FW_SHOTS_DIR keeps the screen captures (start, four writing, end, ...).

Cases:
  schedule  8 boards on 4 slots of a [Slots] map (one refuses packet 50,
            one is unplugged at packet 100): 8 results, each board written
            once, 6 flashes exact; Escape and Tab during the writes change
            nothing; the result log and the journal equal what
            fwupgrade-cli --watch writes for the same schedule, but for the
            log's name, front_end, times and run ids; Enter on Stop closes
            the ended window; exit 1 (two boards failed).
  no_map    no [Slots]: the boards' rows are their ports, as they arrive;
            exit 0, every board passed.
  stop      Space on the focused Stop while four boards are written: the
            window stays until their writes end, all four pass, a board
            plugged in after Stop is never opened; exit 0.
  sixteen   16 slots on a 1920x1080 screen: the window (its frame
            included) fits the screen's height, 16 boards written at once,
            all pass.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BIN = CONTRACT = SCHEMAS = ""  # main's arguments
SHOTS = os.environ.get("FW_SHOTS_DIR", "")
# Every wait below is a generous guard against a hang, never a measure.
GUARD_S = 120


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def start_xvfb(size="1100x800"):
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", size + "x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            fail("Xvfb did not start")
        number += chunk
    os.close(r)
    return xvfb, ":" + number.decode().strip()


def xdo(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=GUARD_S)


def shot(work, name):
    path = os.path.join(work, name + ".png")
    subprocess.run(["import", "-window", "root", path], check=False, timeout=GUARD_S)
    if SHOTS:
        shutil.copy(path, os.path.join(SHOTS, "fixture-" + name + ".png"))


def wait_for(what, done):
    deadline = time.monotonic() + GUARD_S
    while not done():
        if time.monotonic() > deadline:
            fail("waited too long for " + what)
        time.sleep(0.05)


def log_values(path):
    if not os.path.exists(path):
        return []
    lines = [l.strip() for l in open(path, encoding="latin-1") if " = " in l]
    return [l.split(" = ", 1)[1] for l in lines]


def report(text):
    """The emulator's report: controller number -> its fields."""
    out = {}
    for line in text.splitlines():
        if " controller " not in line or " place=" not in line:
            continue
        words = line.split()
        n = int(words[words.index("controller") + 1])
        fields = {}
        for w in words:
            if "=" in w:
                k, v = w.split("=", 1)
                fields[k] = v.strip('"')
        out[n] = fields
    return out


def station(work, slots):
    text = "[Station]\nStation=L3-07\nOperator=jdoe\n"
    if slots:
        text += "[Slots]\n" + "".join("%d-1=%s\n" % (i + 1, s) for i, s in enumerate(slots))
    open(os.path.join(work, "fwupgrade.ini"), "w").write(text)


def schedule(work, lines):
    path = os.path.join(work, "schedule")
    open(path, "w").write("".join(l + "\n" for l in lines))
    return path


class Fixture:
    """fwupgrade-fixture under the emulator, in the X server."""

    def __init__(self, work, env, sched, boards, emulate=None, program=None):
        self.work = work
        self.env = env
        self.out = open(os.path.join(work, "emulate.out"), "w")
        self.proc = subprocess.Popen(
            [emulate or os.path.join(work, "fwupgrade-emulate"), "--schedule", sched, "--timeout", str(GUARD_S),
             "--"] + (program or [os.path.join(work, "fwupgrade-fixture")]) + ["--boards", str(boards)],
            cwd=work, env=env, stdout=self.out, stderr=subprocess.STDOUT)
        found = xdo("search", "--sync", "--onlyvisible", "--name", "^Fixture Upgrade$")
        if found.returncode != 0 or not found.stdout.split():
            self.proc.kill()
            fail("the window did not appear")
        self.window = found.stdout.split()[0]
        # A bare X server gives the keyboard to the window under the pointer.
        xdo("mousemove", "--window", self.window, "500", "300")

    def alive(self):
        return self.proc.poll() is None

    def key(self, name):
        xdo("key", name)

    def log(self):
        return log_values(os.path.join(self.work, "fwupgrade-fixture.log"))

    def wait(self):
        try:
            code = self.proc.wait(GUARD_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("fwupgrade-fixture did not end")
        self.out.close()
        return code, open(os.path.join(self.work, "emulate.out")).read()


def prepare(root, name, slots):
    work = os.path.join(root, name)
    os.makedirs(work)
    for prog in ("fwupgrade-fixture", "fwupgrade-emulate", "fwupgrade-cli"):
        shutil.copy(os.path.join(BIN, prog), work)
    station(work, slots)
    return work


def journal(work):
    path = os.path.join(work, "fwupgrade-runs.jsonl")
    return [json.loads(l) for l in open(path)] if os.path.exists(path) else []


def validate(work, records):
    path = os.path.join(work, "records.json")
    json.dump(records, open(path, "w"))
    r = subprocess.run([sys.executable, CONTRACT, SCHEMAS, "journal-record", path], capture_output=True, text=True)
    if r.returncode != 0:
        fail("journal records against their schema: " + r.stdout + r.stderr)


# What differs between two runs of the same schedule by design: when, which
# run, which front end, the hidraw node (its number is the emulator's), and
# where the log and the journal are (each run has a folder of its own, and
# the log is named for its program).
VARYING = {"run_id", "time", "front_end", "duration_s", "write_duration_s", "log_key", "log", "journal"}


def comparable(record):
    r = {k: v for k, v in record.items() if k not in VARYING}
    r["controller"] = {k: v for k, v in (r.get("controller") or {}).items() if k != "path"}
    return r


# The schedule: 8 boards on 4 ports, 2 each, the first four plugged in
# together 1.5 s after the program starts (so the start shows empty rows),
# the second of each port once the first has left. Board 4 (port 4's
# first) is unplugged at packet 100, board 7 (port 3's second) refuses
# packet 50; the second boards stay plugged in, so the end shows their
# results, the failure among them.
LEAVE = " --leave-after-write 300"
SCHEDULE = [
    "--port 1 --arrive-at 1500 --serial SN-01" + LEAVE,
    "--port 2 --arrive-at 1500 --serial SN-02" + LEAVE,
    "--port 3 --arrive-at 1500 --serial SN-03" + LEAVE,
    "--port 4 --arrive-at 1500 --serial SN-04 --unplug-after 100",
    "--port 1 --arrive-at 1500 --serial SN-05",
    "--port 2 --arrive-at 1500 --serial SN-06",
    "--port 3 --arrive-at 1500 --serial SN-07 --fail-report 13:50",
    "--port 4 --arrive-at 1500 --serial SN-08",
]
REFUSED, UNPLUGGED = 6, 3


def reference_digest(root, env):
    work = prepare(root, "reference", [])
    r = subprocess.run([os.path.join(work, "fwupgrade-emulate"), "--", os.path.join(work, "fwupgrade-cli")],
                       cwd=work, env=env, capture_output=True, text=True, timeout=GUARD_S)
    if r.returncode != 0:
        fail("the reference write: " + r.stdout + r.stderr)
    return report(r.stdout + r.stderr)[0]["flash_sha256"]


def case_schedule(root, env, reference):
    work = prepare(root, "schedule", ["A1", "A2", "B1", "B2"])
    fx = Fixture(work, env, schedule(work, SCHEDULE), 8)
    time.sleep(0.5)
    shot(work, "start")
    if fx.log():
        fail("results before any board was plugged in")
    # Four boards being written: every row shows its packets moving.
    wait_for("four writes", lambda: len(journal(work)) >= 4 or not fx.alive())
    time.sleep(0.8)
    shot(work, "four-writing")
    before = len(fx.log())
    for name in ("Escape", "Tab", "Escape"):
        fx.key(name)
    time.sleep(0.3)
    if not fx.alive():
        fail("Escape or Tab during the writes ended the window")
    wait_for("8 results", lambda: len(fx.log()) >= 8 or not fx.alive())
    time.sleep(0.6)
    if not fx.alive():
        fail("the window ended by itself after --boards 8; it stays until closed")
    shot(work, "end")
    # Enter on the focused Close ends the window.
    fx.key("Return")
    code, out = fx.wait()
    print("schedule: exit %d, %d results before the keys during the writes" % (code, before))
    if code != 1:
        fail("exit %d, not 1 (two boards failed)\n%s" % (code, out))
    values = fx.log()
    if sorted(values) != ["Fail"] * 2 + ["Pass"] * 6:
        fail("log values %s" % values)
    rep = report(out)
    if sorted(rep) != list(range(8)):
        fail("the emulator's report: %s" % out)
    exact = 0
    for n, c in rep.items():
        if c["r2"] != "2" or c["other"] != "0":
            fail("controller %d not written exactly once: %s" % (n, c))
        exact += c["flash_sha256"] == reference and c["r13_ok"] == "384"
    if exact != 6:
        fail("%d flashes exact, not 6\n%s" % (exact, out))
    if rep[REFUSED]["r13"] != "50" or rep[UNPLUGGED]["r13_ok"] != "100":
        fail("the refused and the unplugged board: %s, %s" % (rep[REFUSED], rep[UNPLUGGED]))
    records = journal(work)
    validate(work, records)
    if not all(r["front_end"] == "fixture" for r in records):
        fail("front_end")

    # The same schedule through fwupgrade-cli --watch, in a folder of its own.
    cli = prepare(root, "watch", ["A1", "A2", "B1", "B2"])
    r = subprocess.run([os.path.join(cli, "fwupgrade-emulate"), "--schedule", schedule(cli, SCHEDULE), "--",
                        os.path.join(cli, "fwupgrade-cli"), "--watch", "--boards", "8"],
                       cwd=cli, env=env, capture_output=True, text=True, timeout=GUARD_S)
    if r.returncode != 1:
        fail("--watch exit %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
    cli_values = log_values(os.path.join(cli, "fwupgrade-cli.log"))
    if sorted(cli_values) != sorted(values):
        fail("logs differ: %s against --watch's %s" % (values, cli_values))
    keys = lambda p: sorted(l.split(" = ")[0].rstrip("0123456789:-_") for l in open(p) if " = " in l)
    if keys(os.path.join(work, "fwupgrade-fixture.log")) != keys(os.path.join(cli, "fwupgrade-cli.log")):
        fail("the logs' keys differ")
    theirs = journal(cli)
    by = lambda recs: sorted((json.dumps(comparable(x), sort_keys=True) for x in recs))
    if by(records) != by(theirs):
        mine, other = set(by(records)), set(by(theirs))
        fail("journals differ:\n fixture only: %s\n watch only: %s" % (sorted(mine - other)[:2],
                                                                     sorted(other - mine)[:2]))
    print("schedule: %d journal records, equal to --watch's but for the varying fields" % len(records))


def case_no_map(root, env):
    work = prepare(root, "no_map", [])
    fx = Fixture(work, env, schedule(work, [
        "--port 2 --arrive-at 300 --serial SN-21",
        "--port 5 --arrive-at 900 --serial SN-22",
        "--port 3 --arrive-at 1500 --serial SN-23",
    ]), 3)
    wait_for("3 results", lambda: len(fx.log()) >= 3 or not fx.alive())
    time.sleep(0.5)
    shot(work, "no-map")
    fx.key("Escape")
    code, out = fx.wait()
    records = [r for r in journal(work) if r["record"] == "final"]
    ports = [r["controller"]["port"] for r in sorted(records, key=lambda r: r["time"])]
    print("no_map: exit %d, ports %s" % (code, ports))
    if code != 0 or fx.log() != ["Pass"] * 3 or ports != ["2-1", "5-1", "3-1"]:
        fail("no map: exit %d, log %s, ports %s\n%s" % (code, fx.log(), ports, out))
    if any("slot" in r["controller"] and r["controller"]["slot"] for r in records):
        fail("a slot without a map")


def case_stop(root, env):
    work = prepare(root, "stop", ["A1", "A2", "B1", "B2"])
    fx = Fixture(work, env, schedule(work, [
        "--port 1 --arrive-at 0 --serial SN-31",
        "--port 2 --arrive-at 0 --serial SN-32",
        "--port 3 --arrive-at 0 --serial SN-33",
        "--port 4 --arrive-at 0 --serial SN-34",
        "--port 5 --arrive-at 6000 --serial SN-35",
    ]), 5)
    wait_for("four writes", lambda: len(journal(work)) >= 4 or not fx.alive())
    fx.key("space")
    stopped_with = len(fx.log())
    time.sleep(0.3)
    alive_after_stop = fx.alive()
    shot(work, "stopping")
    code, out = fx.wait()
    rep = report(out)
    print("stop: exit %d, %d results when Stop was pressed, window there after Stop: %s" %
          (code, stopped_with, alive_after_stop))
    if stopped_with != 0 or not alive_after_stop:
        fail("Stop did not wait for the writes in flight")
    if code != 0 or fx.log() != ["Pass"] * 4:
        fail("stop: exit %d, log %s\n%s" % (code, fx.log(), out))
    for n in range(4):
        if rep[n]["r13_ok"] != "384":
            fail("board %d not written whole: %s" % (n, rep[n]))
    if 4 in rep and rep[4].get("r2", "0") != "0":
        fail("a board plugged in after Stop was opened: %s" % rep[4])


def case_sixteen(root, env):
    # A screen of its own, the size of the line's.
    xvfb, display = start_xvfb("1920x1080")
    saved = os.environ["DISPLAY"]
    try:
        os.environ["DISPLAY"] = display
        env = dict(env, DISPLAY=display)
        work = prepare(root, "sixteen", ["S%02d" % (i + 1) for i in range(16)])
        fx = Fixture(work, env, schedule(work, [
            "--port %d --arrive-at 800 --serial SN-%02d" % (i + 1, i + 51) for i in range(16)]), 16)
        # The window's outer size, its frame included.
        geometry = xdo("getwindowgeometry", "--shell", fx.window).stdout
        size = dict(l.split("=", 1) for l in geometry.split() if "=" in l)
        wait_for("sixteen writes", lambda: len(journal(work)) >= 16 or not fx.alive())
        time.sleep(0.4)
        shot(work, "sixteen-writing")
        wait_for("16 results", lambda: len(fx.log()) >= 16 or not fx.alive())
        time.sleep(0.4)
        shot(work, "sixteen-end")
        fx.key("Return")
        code, out = fx.wait()
        print("sixteen: window %sx%s at %s,%s; exit %d" %
              (size.get("WIDTH"), size.get("HEIGHT"), size.get("X"), size.get("Y"), code))
        if int(size.get("HEIGHT", "0")) + int(size.get("Y", "0")) > 1080 or int(size.get("HEIGHT", "0")) < 400:
            fail("the 16-slot window does not fit a 1080-line screen: %s" % geometry)
        if code != 0 or fx.log() != ["Pass"] * 16:
            fail("sixteen: exit %d, log %s\n%s" % (code, fx.log(), out))
    finally:
        os.environ["DISPLAY"] = saved
        xvfb.send_signal(signal.SIGTERM)
        xvfb.wait()


def main():
    global BIN, CONTRACT, SCHEMAS
    BIN, CONTRACT, SCHEMAS = sys.argv[1:4]
    for tool in ("Xvfb", "xdotool", "import"):
        if shutil.which(tool) is None:
            print("SKIP: %s is not installed (./dev.sh deps installs it)" % tool)
            sys.exit(77)
    root = tempfile.mkdtemp(prefix="fwupgrade-e2e-fixture.")
    xvfb, display = start_xvfb()
    try:
        os.environ["DISPLAY"] = display  # for xdotool and import too
        env = dict(os.environ)
        env.pop("QT_QPA_PLATFORM", None)
        env["XDG_RUNTIME_DIR"] = os.path.join(root, "xdg")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        reference = reference_digest(root, env)
        wanted = sys.argv[4:] or ["schedule", "no_map", "stop", "sixteen"]
        if "schedule" in wanted:
            case_schedule(root, env, reference)
        if "no_map" in wanted:
            case_no_map(root, env)
        if "stop" in wanted:
            case_stop(root, env)
        if "sixteen" in wanted:
            case_sixteen(root, env)
        print("PASS")
    finally:
        xvfb.send_signal(signal.SIGTERM)
        xvfb.wait()
        if not os.environ.get("FW_KEEP_WORK"):
            shutil.rmtree(root, ignore_errors=True)
        else:
            print("work kept in " + root)


if __name__ == "__main__":
    main()
