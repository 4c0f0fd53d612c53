#!/usr/bin/env python3
"""The run journal collected by an existing log engine, as a line does it.

Two real rsyslogd on loopback, each with its own configuration, work folder
and port in a folder of this test (nothing of the system's is read or
touched): a station that loads deploy/rsyslog/fwupgrade.conf (imfile on the
journal, mmjsonparse, omfwd over TCP) and a collector (imtcp, mmjsonparse,
the parsed records to a file). Four flashes of fwupgrade-cli against
emulated controllers of their own serials, with deploy/logrotate/fwupgrade
rotating the journal between the first three (forced, with a state file of
the test). Before the first rotation a link to a file outside is planted at
the rotated name: that rotation must be refused and say so, the file
outside stay as it was, and the rotation run right after work. The last
flash loads IMAGE from a path of some 2,000 characters and carries tags
near their cap: its record arrives whole, the path cut with the marker.
Then a line that is not JSON is appended to the journal: it must arrive
too, marked as unparsed. The collector must get exactly one final record
per run, each with its serial, the image's SHA-256 and the result, and each
once, and each run's started record once. Prints the figures: the time
from a run's exit to its record at the collector, and the events there.

    collect_e2e.py BIN_DIR DEPLOY_DIR IMAGE

Exit 77 (skipped) only when rsyslogd is not installed.
"""
import datetime
import gzip
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
SERIALS = ["SLOT-A1-0001", "SLOT-A2-0002", "SLOT-A3-0003", "SLOT-A4-0004"]
# The last run: an image at a long path, and tags near their cap (one of
# 128 characters outside ASCII, 768 bytes as JSON).
LONG_RUN = 3
LONG_TAGS = ["--tag", "operator=" + "\u00e9" * 100, "--tag", "station=L3-07", "--tag", "board=B7"]
NOT_JSON = "this line is not a record {"
CUT_MARKER = "...(cut)"
# The shipped files name the packaged station's paths and a collector of
# the line; the test puts its own in their place and changes nothing else.
SHIPPED_JOURNAL = "/var/lib/fwupgrade/fwupgrade-runs.jsonl"
SHIPPED_TARGET = 'target="collector.example"'
SHIPPED_PORT = 'port="10514"'


def find(program):
    return shutil.which(program) or next(
        (p for p in (f"/usr/sbin/{program}", f"/sbin/{program}") if os.access(p, os.X_OK)), None)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def await_listening(port, collector):
    """Waits (10 s at most, a guard against a hang) until the collector takes
    connections on `port`."""
    deadline = time.monotonic() + 10
    while not listening(port) and time.monotonic() < deadline:
        time.sleep(0.05)
    if not listening(port):
        raise RuntimeError("the collector does not listen:\n" + collector.output())


class Rsyslogd:
    """One rsyslogd in the foreground, with its own configuration and folder."""

    def __init__(self, binary, folder, config):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.conf = os.path.join(folder, "rsyslog.conf")
        with open(self.conf, "w") as f:
            f.write(f'global(workDirectory="{folder}")\n' + config)
        check = subprocess.run([binary, "-N1", "-f", self.conf], capture_output=True, text=True)
        if check.returncode != 0:
            raise RuntimeError(f"rsyslogd refuses {self.conf}:\n{check.stdout}{check.stderr}")
        self.err = open(os.path.join(folder, "rsyslogd.err"), "w")
        self.proc = subprocess.Popen(
            [binary, "-n", "-f", self.conf, "-i", os.path.join(folder, "rsyslogd.pid")],
            stdin=subprocess.DEVNULL, stdout=self.err, stderr=subprocess.STDOUT, start_new_session=True)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()

    def output(self):
        with open(os.path.join(self.folder, "rsyslogd.err"), errors="replace") as f:
            return f.read()


def collected(path):
    """The records at the collector: one parsed JSON object per line."""
    records = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    records.append(json.loads(line))
    except FileNotFoundError:
        pass
    return records


def main():
    bin_dir, deploy_dir, image = sys.argv[1], sys.argv[2], sys.argv[3]
    rsyslogd = find("rsyslogd")
    if rsyslogd is None:
        print("SKIP: rsyslogd is not installed (./dev.sh deps installs it)")
        return SKIP
    logrotate = find("logrotate")
    if logrotate is None:
        print("FAIL: logrotate is not installed (./dev.sh deps installs it)")
        return 1

    work = tempfile.mkdtemp(prefix="fw-collect-")
    problems = []
    daemons = []
    try:
        station = os.path.join(work, "station")
        os.makedirs(station)
        for p in ("fwupgrade-cli", "fwupgrade-emulate"):
            shutil.copy2(os.path.join(bin_dir, p), os.path.join(station, p))
        journal = os.path.join(station, "fwupgrade-runs.jsonl")
        records_file = os.path.join(work, "collector", "records.jsonl")
        port = free_port()

        # The collector: what a line's central rsyslog would do with them.
        collector = Rsyslogd(rsyslogd, os.path.join(work, "collector"), f"""
module(load="imtcp")
module(load="mmjsonparse")
template(name="record" type="string" string="%$!all-json%\\n")
ruleset(name="stations") {{
  action(type="mmjsonparse" cookie="")
  if $parsesuccess == "OK" then action(type="omfile" file="{records_file}" template="record")
  else action(type="omfile" file="{work}/collector/unparsed.log")
}}
input(type="imtcp" address="127.0.0.1" port="{port}" ruleset="stations")
""")
        daemons.append(collector)
        await_listening(port, collector)

        # The station: the shipped snippet, with this test's journal and collector.
        with open(os.path.join(deploy_dir, "rsyslog", "fwupgrade.conf")) as f:
            snippet = f.read()
        for shipped in (SHIPPED_JOURNAL, SHIPPED_TARGET, SHIPPED_PORT):
            if shipped not in snippet:
                raise RuntimeError(f"the shipped snippet no longer holds {shipped}")
        snippet = (snippet.replace(SHIPPED_JOURNAL, journal)
                   .replace(SHIPPED_TARGET, 'target="127.0.0.1"')
                   .replace(SHIPPED_PORT, f'port="{port}"'))
        snippet_file = os.path.join(work, "station-rsyslog", "60-fwupgrade.conf")
        os.makedirs(os.path.dirname(snippet_file))
        with open(snippet_file, "w") as f:
            f.write(snippet)
        daemons.append(Rsyslogd(rsyslogd, os.path.join(work, "station-rsyslog"),
                                f'include(file="{snippet_file}")\n'))

        # The shipped rotation, on this test's journal, as this test's user
        # (the station's group need not exist here).
        with open(os.path.join(deploy_dir, "logrotate", "fwupgrade")) as f:
            rotation = f.read()
        if SHIPPED_JOURNAL not in rotation:
            raise RuntimeError(f"the shipped logrotate file no longer names {SHIPPED_JOURNAL}")
        rotation = rotation.replace(SHIPPED_JOURNAL, journal).replace("root fwupgrade", "root root")
        rotate_conf = os.path.join(work, "logrotate.conf")
        with open(rotate_conf, "w") as f:
            f.write(rotation)

        def rotate():
            return subprocess.run([logrotate, "-f", "-s", os.path.join(work, "logrotate.state"), rotate_conf],
                                  capture_output=True, text=True)

        # The image at a path of some 2,000 characters.
        long_dir = os.path.join(work, *(["d" * 200] * 10))
        os.makedirs(long_dir)
        long_image = os.path.join(long_dir, "image.bin")
        shutil.copy2(image, long_image)

        outside = os.path.join(work, "outside.txt")
        with open(outside, "w") as f:
            f.write("not the journal\n")
        arrivals = []
        for n, serial in enumerate(SERIALS):
            if n == 1:
                # A link planted at the rotated name: refused, said, not
                # followed, and the rotation right after works.
                os.symlink(outside, journal + ".1")
                r = rotate()
                if r.returncode == 0 or "refused" not in r.stderr:
                    problems.append(f"a rotation at a planted link was not refused: {r.returncode} {r.stderr}")
                if os.path.islink(journal + ".1"):
                    problems.append("the planted link is still at the rotated name")
                with open(outside) as f:
                    if f.read() != "not the journal\n":
                        problems.append("the rotation wrote through the planted link")
                if any(name.startswith("outside") and name != "outside.txt" for name in os.listdir(work)):
                    problems.append(f"the rotation followed the link: {os.listdir(work)}")
            if 0 < n < LONG_RUN:
                r = rotate()
                if r.returncode != 0:
                    problems.append(f"logrotate before run {n + 1}: {r.stdout}{r.stderr}")
            extra = ["--image", long_image] + LONG_TAGS if n == LONG_RUN else []
            # Watched while it runs: the record arrives before the emulator's
            # own wrap-up ends.
            out_file = os.path.join(work, f"run{n + 1}.json")
            with open(out_file, "w") as out, open(os.path.join(work, f"run{n + 1}.err"), "w") as err:
                run = subprocess.Popen([os.path.join(station, "fwupgrade-emulate"), "--quiet", "--serial",
                                        serial, "--timeout", "60", "--", os.path.join(station, "fwupgrade-cli"),
                                        "--json"] + extra, cwd=station, stdout=out, stderr=err)
                seen = None
                deadline = time.monotonic() + 90
                while time.monotonic() < deadline:
                    mine = [r for r in collected(records_file)
                            if (r.get("controller") or {}).get("serial") == serial and r.get("record") == "final"]
                    if mine:
                        seen = (time.time(), mine[0])
                        break
                    if run.poll() is not None and run.returncode != 0:
                        break
                    time.sleep(0.005)
                code = run.wait(timeout=90)
            if code != 0:
                problems.append(f"run {n + 1} ({serial}) exited {code}")
                continue
            with open(out_file) as f:
                result = json.load(f)
            arrived = None
            if seen is None:
                problems.append(f"run {n + 1} ({serial}): no record at the collector")
            else:
                # From the record's own time (written as it is appended) to
                # its arrival, on the one clock of this machine.
                stamp = seen[1].get("time", "")
                written = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                    tzinfo=datetime.timezone.utc).timestamp()
                arrived = seen[0] - written
            arrivals.append((serial, result.get("result"), arrived))

        # A line that is not JSON arrives too, marked as such.
        with open(journal, "a") as f:
            f.write(NOT_JSON + "\n")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not any(
                r.get("record") == "unparsed" for r in collected(records_file)):
            time.sleep(0.05)
        # Late duplicates (a rotated file read again) would come within a
        # second or two.
        time.sleep(2)
        records = collected(records_file)
        unparsed = [r for r in records if r.get("record") == "unparsed"]
        if [r.get("line") for r in unparsed] != [NOT_JSON]:
            problems.append(f"the line that is not JSON arrived as {unparsed}, not once marked unparsed")
        records = [r for r in records if r.get("record") != "unparsed"]
        long_final = [r for r in records if r.get("record") == "final"
                      and (r.get("controller") or {}).get("serial") == SERIALS[LONG_RUN]]
        if long_final:
            r = long_final[0]
            path = (r.get("image") or {}).get("path") or ""
            if not path.startswith(work) or not path.endswith(CUT_MARKER):
                problems.append(f"the long image path arrived as {path!r}, not cut with the marker")
            if (r.get("tags") or {}).get("operator") != "\u00e9" * 100:
                problems.append(f"the long run's tags arrived as {r.get('tags')}")
            size = max(len(line.encode()) for line in open(journal, encoding="ascii") if SERIALS[LONG_RUN] in line)
            print(f"  the long run's record: {size} bytes in the journal")
        local = []
        for name in sorted(os.listdir(station)):
            if name.startswith("fwupgrade-runs.jsonl"):
                opener = gzip.open if name.endswith(".gz") else open
                with opener(os.path.join(station, name), "rt", encoding="ascii") as f:
                    local += [json.loads(line) for line in f if line.strip() and line.strip() != NOT_JSON]

        # Each run's started record (before its first packet) and its final
        # record, with one run id, each once.
        started = [r for r in records if r.get("record") == "started"]
        finals = [r for r in records if r.get("record") == "final"]
        if len(started) + len(finals) != len(records):
            problems.append(f"records neither started nor final: {records}")
        for kind, group in (("final", finals), ("started", started)):
            serials = [(r.get("controller") or {}).get("serial") for r in group]
            if sorted(serials) != sorted(SERIALS):
                problems.append(f"the collector holds the {kind} serials {serials}, not each of {SERIALS} once")
        if sorted(r.get("run_id") for r in started) != sorted(r.get("run_id") for r in finals):
            problems.append("a started record without its final one, or the other way round")
        for r in finals:
            sha = (r.get("image") or {}).get("sha256") or ""
            if len(sha) != 64 or any(c not in "0123456789abcdef" for c in sha):
                problems.append(f"a record without the image's SHA-256: {r}")
            if r.get("result") != "pass":
                problems.append(f"a record without the run's result (pass): {r}")
        local_serials = sorted((r.get("controller") or {}).get("serial") for r in local if r.get("record") == "final")
        if local_serials != sorted(SERIALS):
            problems.append(f"the station's journal files hold {local_serials}")
        rotated = [n for n in os.listdir(station) if n.startswith("fwupgrade-runs.jsonl.")]
        if len(rotated) != 2:
            problems.append(f"two rotations should leave two rotated files, not {rotated}")
        if os.path.exists(os.path.join(work, "collector", "unparsed.log")):
            problems.append("the collector got lines that are not JSON")

        print(f"rsyslogd {rsyslogd}, collector on 127.0.0.1:{port}; journal rotated between the runs "
              f"({len(rotated)} rotated files)")
        for serial, result, arrived in arrivals:
            shown = f"{arrived * 1000:.0f} ms" if arrived is not None else "never"
            print(f"  {serial}: result {result}, at the collector {shown} after it was written")
        print(f"  events at the collector: {len(records)} ({len(finals)} final, {len(started)} started) "
              f"for {len(SERIALS)} runs "
              f"({len(local)} records in the station's journal files)")
    except (RuntimeError, OSError, subprocess.SubprocessError, ValueError) as e:
        problems.append(str(e))
    finally:
        for d in daemons:
            d.stop()
        if problems:
            for d in daemons:
                print(f"--- {d.conf}\n{d.output()}")
    for p in problems:
        print("FAIL", p)
    if not problems:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"(left for a look: {work})")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
