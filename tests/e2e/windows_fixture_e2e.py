#!/usr/bin/env python3
"""fwupgrade-fixture.exe under Wine in Xvfb, against emulated controllers
that arrive on a schedule: every Wine process runs inside one
fwupgrade-emulate (Wine's HID bus reads the emulated hidraw nodes through
udev, notes in windows_e2e.py).

  windows_fixture_e2e.py WIN_BIN EMULATE [CASE...]

Cases:
  schedule  the schedule of fixture_xvfb.py: 8 boards on 4 ports (one
            refuses packet 50, one is unplugged at packet 100, the second
            board of each port plugged in once the first has left; the
            unplugged one's successor a while later, see SCHEDULE): 8
            results, each board written once, 6 flashes exact; Escape, Tab
            and Alt+F4 during the writes change nothing; the log and the
            journal equal what fwupgrade-cli.exe --watch writes under Wine
            for the same schedule, but for the log's name, front_end, times,
            run ids and the interfaces' paths.
  stop      Space on the focused Stop while four boards are written: the
            window ends only once their writes have, a board plugged in
            after Stop is never opened.
  help      --help with its output redirected prints the usage there; with
            no standard handles and no console to attach (as from Explorer)
            (started by "start", as Explorer starts it) it is a message box,
            which Enter closes, exit 0.

Wine 8 names no USB port, so the rows are the interfaces, "#1", "#2", ...
in the order they were seen, and a [Slots] map cannot place them: each
board Wine lists is an interface path of its own (a new instance ID), so
the schedule's 8 boards make 8 rows, the first four Empty again once their
boards have left.
FW_SHOTS_DIR keeps the captures.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture_xvfb as fx  # noqa: E402  (Xvfb, xdotool, the log and the report)
import windows_e2e as win  # noqa: E402  (the Wine prefix)

# fixture_xvfb.py's schedule, but for one thing: the board that takes the
# unplugged one's port arrives a while after the unplug, not in the same
# instant. Wine's HID bus now and then never lists an interface added in
# the instant another is removed (1 run in 5 here: 7 results, the eighth
# board never seen by either program).
SCHEDULE = [line if "SN-08" not in line else line.replace("--arrive-at 1500", "--arrive-at 7000")
            for line in fx.SCHEDULE]

IN_EMULATOR = 'wineserver -p && wine "$0" "$@"; rc=$?; wineserver -k; wineserver -w; exit $rc'


def in_emulator(work, exe):
    return ["sh", "-c", IN_EMULATOR, os.path.join(work, exe)]


def case_schedule(root, env, emulate, reference):
    work = os.path.join(root, "schedule")
    os.makedirs(work)
    shutil.copy(os.path.join(WIN_BIN, "fwupgrade-fixture.exe"), work)
    fx.station(work, [])
    env = dict(env, TMPDIR=work)
    run = fx.Fixture(work, env, fx.schedule(work, SCHEDULE), 8, emulate=emulate,
                     program=in_emulator(work, "fwupgrade-fixture.exe"))
    time.sleep(0.5)
    fx.shot(work, "wine-start")
    fx.wait_for("four writes", lambda: len(fx.journal(work)) >= 4 or not run.alive())
    time.sleep(1.0)
    fx.shot(work, "wine-four-writing")
    for key in ("Escape", "Tab", "alt+F4", "Escape"):
        run.key(key)
        time.sleep(0.3)
    if not run.alive():
        fx.fail("Escape, Tab or Alt+F4 during the writes ended the window")
    fx.wait_for("8 results", lambda: len(run.log()) >= 8 or not run.alive())
    time.sleep(1.0)
    if not run.alive():
        fx.fail("the window ended by itself after --boards 8; it stays until closed")
    fx.shot(work, "wine-end")
    run.key("Return")
    code, out = run.wait()
    values = run.log()
    rep = fx.report(out)
    exact = sum(c.get("flash_sha256") == reference and c.get("r13_ok") == "384" for c in rep.values())
    print("wine schedule: exit %d, log %s, %d flashes exact" % (code, sorted(values), exact))
    if code != 1 or sorted(values) != ["Fail"] * 2 + ["Pass"] * 6:
        fx.fail("exit %d, log %s\n%s" % (code, values, out))
    if sorted(rep) != list(range(8)):
        fx.fail("the emulator's report: %s" % out)
    for n, c in rep.items():
        if c["r2"] != "2" or c["other"] != "0":
            fx.fail("controller %d not written exactly once: %s" % (n, c))
    if exact != 6:
        fx.fail("%d flashes exact, not 6\n%s" % (exact, out))
    if rep[fx.REFUSED]["r13"] != "50" or rep[fx.UNPLUGGED]["r13_ok"] != "100":
        fx.fail("the refused and the unplugged board: %s, %s" % (rep[fx.REFUSED], rep[fx.UNPLUGGED]))
    records = fx.journal(work)
    if not all(r["front_end"] == "fixture" for r in records):
        fx.fail("front_end")
    errors = sorted(r.get("error") or "" for r in records if r["record"] == "final")
    if errors != [""] * 6 + ["device_gone", "packet_refused"]:
        fx.fail("the final records' errors: %s" % errors)

    # The same schedule through fwupgrade-cli.exe --watch, in a folder of its own.
    cli = os.path.join(root, "watch")
    os.makedirs(cli)
    shutil.copy(os.path.join(WIN_BIN, "fwupgrade-cli.exe"), cli)
    fx.station(cli, [])
    r = subprocess.run([emulate, "--schedule", fx.schedule(cli, SCHEDULE), "--timeout", str(fx.GUARD_S), "--"]
                       + in_emulator(cli, "fwupgrade-cli.exe") + ["--watch", "--boards", "8"],
                       cwd=cli, env=dict(env, TMPDIR=cli), capture_output=True, text=True, timeout=fx.GUARD_S)
    if r.returncode != 1:
        fx.fail("--watch exit %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
    cli_values = fx.log_values(os.path.join(cli, "fwupgrade-cli.log"))
    if sorted(cli_values) != sorted(values):
        fx.fail("logs differ: %s against --watch's %s" % (values, cli_values))
    keys = lambda p: sorted(l.split(" = ")[0].rstrip("0123456789:-_") for l in open(p, encoding="latin-1")
                            if " = " in l)
    if keys(os.path.join(work, "fwupgrade-fixture.log")) != keys(os.path.join(cli, "fwupgrade-cli.log")):
        fx.fail("the logs' keys differ")
    by = lambda recs: sorted((json.dumps(fx.comparable(x), sort_keys=True) for x in recs))
    if by(records) != by(fx.journal(cli)):
        mine, other = set(by(records)), set(by(fx.journal(cli)))
        fx.fail("journals differ:\n fixture only: %s\n watch only: %s" % (sorted(mine - other)[:2],
                                                                        sorted(other - mine)[:2]))
    print("wine schedule: %d journal records, equal to --watch's but for the varying fields" % len(records))


def case_stop(root, env, emulate):
    work = os.path.join(root, "stop")
    os.makedirs(work)
    shutil.copy(os.path.join(WIN_BIN, "fwupgrade-fixture.exe"), work)
    fx.station(work, [])
    env = dict(env, TMPDIR=work)
    sched = fx.schedule(work, [
        "--port 1 --arrive-at 3000 --serial SN-41",
        "--port 2 --arrive-at 3000 --serial SN-42 --fail-report 13:50",
        "--port 3 --arrive-at 3000 --serial SN-43",
        "--port 4 --arrive-at 3000 --serial SN-44",
        "--port 5 --arrive-at 30000 --serial SN-45",
    ])
    run = fx.Fixture(work, env, sched, 5, emulate=emulate, program=in_emulator(work, "fwupgrade-fixture.exe"))
    fx.wait_for("four writes", lambda: len(fx.journal(work)) >= 4 or not run.alive())
    time.sleep(0.3)
    run.key("space")
    stopped_with = len(run.log())
    time.sleep(0.5)
    alive_after_stop = run.alive()
    fx.shot(work, "wine-stopping")
    code, out = run.wait()
    rep = fx.report(out)
    values = sorted(run.log())
    print("wine stop: exit %d, %d results when Stop was pressed, window there after Stop: %s, log %s" %
          (code, stopped_with, alive_after_stop, values))
    if not alive_after_stop or stopped_with == 4:
        fx.fail("Stop did not wait for the writes in flight")
    if code != 1 or values != ["Fail", "Pass", "Pass", "Pass"]:
        fx.fail("exit %d, log %s\n%s" % (code, values, out))
    for n in range(4):
        want = "50" if n == 1 else "384"
        if rep[n]["r13"] != want or rep[n]["r2"] != "2":
            fx.fail("controller %d: %s" % (n, rep[n]))
    if 4 in rep and rep[4].get("r2", "0") != "0":
        fx.fail("a board plugged in after Stop was opened: %s" % rep[4])


def case_help(root, env):
    work = os.path.join(root, "help")
    os.makedirs(work)
    exe = os.path.join(work, "fwupgrade-fixture.exe")
    shutil.copy(os.path.join(WIN_BIN, "fwupgrade-fixture.exe"), work)
    # Redirected: the usage in the file.
    r = subprocess.run(["wine", exe, "--help"], cwd=work, env=env, capture_output=True, timeout=fx.GUARD_S)
    if r.returncode != 0 or b"Usage: fwupgrade-fixture" not in r.stdout:
        fx.fail("--help redirected: exit %d, out %r" % (r.returncode, r.stdout[:200]))
    # Started as Explorer starts it (start: no standard handles, no console
    # to attach): a message box. (A descriptor closed under Wine is no test
    # of that: Wine's own pipe takes its number.)
    proc = subprocess.Popen(["wine", "start", "/wait", "/unix", exe, "--help"], cwd=work, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    found = fx.xdo("search", "--sync", "--onlyvisible", "--name", "^fwupgrade-fixture$")
    if found.returncode != 0 or not found.stdout.split():
        proc.kill()
        fx.fail("--help without a console showed no message box")
    time.sleep(0.5)
    fx.shot(work, "wine-help-box")
    fx.xdo("mousemove", "--window", found.stdout.split()[0], "20", "20")
    fx.xdo("key", "Return")
    try:
        code = proc.wait(fx.GUARD_S)
    except subprocess.TimeoutExpired:
        proc.kill()
        fx.fail("the message box did not end the program")
    print("wine help: redirected %d bytes; message box closed by Enter, exit %d" % (len(r.stdout), code))
    if code != 0:
        fx.fail("--help from the message box: exit %d" % code)


WIN_BIN = ""


def main():
    global WIN_BIN
    WIN_BIN, emulate = (os.path.abspath(a) for a in sys.argv[1:3])
    for tool in ("Xvfb", "xdotool", "import", "wine"):
        if shutil.which(tool) is None:
            print("SKIP: %s is not installed" % tool)
            return 77
    wanted = sys.argv[3:] or ["schedule", "stop", "help"]
    root = tempfile.mkdtemp(prefix="fwupgrade-e2e-fixture-wine.")
    prefix = win.Prefix()
    # Tall enough for the 8 rows Wine makes of the schedule (one per interface).
    xvfb, display = fx.start_xvfb("1280x1024")
    try:
        os.environ["DISPLAY"] = display
        env = win.wine_env(prefix.path, {"DISPLAY": display})
        if "schedule" in wanted:
            # The image's flash as the Linux program writes it (the emulator's folder has it).
            fx.BIN = os.path.dirname(emulate)
            renv = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(root, "xdg"))
            os.makedirs(renv["XDG_RUNTIME_DIR"], mode=0o700)
            case_schedule(root, env, emulate, fx.reference_digest(root, renv))
        if "stop" in wanted:
            case_stop(root, env, emulate)
        if "help" in wanted:
            case_help(root, env)
        print("PASS")
        return 0
    finally:
        xvfb.terminate()
        xvfb.wait()
        prefix.close()
        if not os.environ.get("FW_KEEP_WORK"):
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
