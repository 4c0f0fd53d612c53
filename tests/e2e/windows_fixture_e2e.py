#!/usr/bin/env python3
"""fwupgrade-fixture.exe under Wine in Xvfb, against emulated controllers
that arrive on a schedule: every Wine process runs inside one
fwupgrade-emulate (Wine's HID bus reads the emulated hidraw nodes through
udev, notes in windows_e2e.py).

  windows_fixture_e2e.py WIN_BIN EMULATE

Wine 8 names no USB port, so the rows are the interfaces, "#1", "#2", ...
An unplug would take every device of the session with it under Wine, so
the failure here is a refused packet. Keys through Wine's own input: Escape,
Tab and Alt+F4 during the writes change nothing; Space on the focused Stop
stops, and the window ends only once the writes in flight have; a board
plugged in after Stop is never opened. FW_SHOTS_DIR keeps the captures.
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture_xvfb as fx  # noqa: E402  (Xvfb, xdotool, the log and the report)
import windows_e2e as win  # noqa: E402  (the Wine prefix)

IN_EMULATOR = 'wineserver -p && wine "$0" "$@"; rc=$?; wineserver -k; wineserver -w; exit $rc'


def main():
    win_bin, emulate = (os.path.abspath(a) for a in sys.argv[1:3])
    for tool in ("Xvfb", "xdotool", "import", "wine"):
        if shutil.which(tool) is None:
            print("SKIP: %s is not installed" % tool)
            return 77
    root = tempfile.mkdtemp(prefix="fwupgrade-e2e-fixture-wine.")
    prefix = win.Prefix()
    xvfb, display = fx.start_xvfb()
    try:
        os.environ["DISPLAY"] = display
        work = os.path.join(root, "wine")
        os.makedirs(work)
        shutil.copy(os.path.join(win_bin, "fwupgrade-fixture.exe"), work)
        fx.station(work, [])
        env = win.wine_env(prefix.path, {"DISPLAY": display, "TMPDIR": work})
        sched = fx.schedule(work, [
            "--port 1 --arrive-at 3000 --serial SN-41",
            "--port 2 --arrive-at 3000 --serial SN-42 --fail-report 13:50",
            "--port 3 --arrive-at 3000 --serial SN-43",
            "--port 4 --arrive-at 3000 --serial SN-44",
            "--port 5 --arrive-at 30000 --serial SN-45",
        ])
        run = fx.Fixture(work, env, sched, 5, emulate=emulate,
                         program=["sh", "-c", IN_EMULATOR, os.path.join(work, "fwupgrade-fixture.exe")])
        time.sleep(1.0)
        fx.shot(work, "wine-start")
        fx.wait_for("four writes", lambda: len(fx.journal(work)) >= 4 or not run.alive())
        time.sleep(1.0)
        fx.shot(work, "wine-four-writing")
        for key in ("Escape", "Tab", "alt+F4", "Escape"):
            run.key(key)
            time.sleep(0.3)
        if not run.alive():
            fx.fail("Escape, Tab or Alt+F4 during the writes ended the window")
        run.key("space")
        stopped_with = len(run.log())
        time.sleep(0.5)
        alive_after_stop = run.alive()
        fx.shot(work, "wine-stopping")
        code, out = run.wait()
        rep = fx.report(out)
        values = sorted(run.log())
        print("wine: exit %d, %d results when Stop was pressed, window there after Stop: %s, log %s" %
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
        if not all(r["front_end"] == "fixture" for r in fx.journal(work)):
            fx.fail("front_end")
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
