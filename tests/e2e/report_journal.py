"""Generated run journals for fwupgrade-report's tests and bench.

A line of three stations with four fixture slots each, every slot writing one
board after another. Records have the layout of fwupgrade-runs.jsonl
(doc/schema/journal-record.schema.json). One slot (BAD_STATION / BAD_SLOT)
fails at 12 %, every other at 1 %; the seed fixes every choice.
"""
import datetime
import json
import random
import uuid

STATIONS = ["line1-st1", "line1-st2", "line1-st3"]
SLOTS = ["A", "B", "C", "D"]
BAD_STATION, BAD_SLOT = "line1-st2", "C"
IMAGES = [
    ("a" * 63 + "1", " 1.0.01 (2024 / 06 / 17)"),
    ("b" * 63 + "2", " 1.0.02 (2024 / 09 / 02)"),
]
BEFORE = [{"version": "3.0", "build": 261, "date": "2010-07-27"},
          {"version": "3.1", "build": 270, "date": "2011-02-14"}]


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


def record(kind, run_id, t, station, slot, serial, image, before, user, result=None, error=None,
           detail=None, written=0, write_s=None, tags=None):
    sha, fw = image
    si = STATIONS.index(station) if station in STATIONS else 0
    port = "1-1.%d" % (SLOTS.index(slot) + 1 if slot in SLOTS else 9)
    rec = {
        "schema": 1, "record": kind, "run_id": run_id, "time": iso(t), "version": "0.1.0",
        "front_end": "cli", "host": "pc-%d" % (si + 1), "user": user,
        "tags": dict({"station": station}, **(tags or {})), "forced": False,
        "controller": {"path": "/dev/hidraw%d" % SLOTS.index(slot) if slot in SLOTS else "/dev/hidraw9",
                       "vendor_id": "5A3C", "product_id": "7C60", "version": "0100", "serial": serial,
                       "port": port, "slot": slot, "firmware_before": before},
        "family": 1,
        "image": {"source": "file", "path": "/srv/fw.bin", "sha256": sha, "length": 12288,
                  "file_sha256": sha, "file_length": 12288, "hw_id": " VID_5A3C / PID_7C60 / Rev_A",
                  "firmware": fw, "model_match": True},
        "calibration_merged": True, "result": result, "message": "" if result != "fail" else "Upgrade Fail !!",
        "error": error, "detail": detail, "packets_written": written, "packets_total": 384,
        "duration_s": 1.0, "write_duration_s": write_s, "signal": None,
        "log_key": None if kind == "started" else "FW_Upgrade_" + iso(t)[:19].replace("T", "_"),
        "device_locked": True, "device_lock_problem": None, "emulated": False,
        "system_journal_written": None if kind == "started" else True,
    }
    return rec


def line_journal(runs_per_slot=250, seed=7, start=datetime.datetime(2027, 3, 1, 6, 0, tzinfo=datetime.timezone.utc),
                 stations=STATIONS):
    """The records of a line, in time order, and the ground truth of each run."""
    rng = random.Random(seed)
    rng_uuid = random.Random(seed + 1)
    out = []
    serial_no = 0
    for station in stations:
        for slot in SLOTS:
            t = start + datetime.timedelta(seconds=rng.uniform(0, 30))
            rate = 0.12 if (station, slot) == (BAD_STATION, BAD_SLOT) else 0.01
            retry = None
            for n in range(runs_per_slot):
                run_id = str(uuid.UUID(int=rng_uuid.getrandbits(128), version=4))
                if retry:
                    serial, before = retry
                    retry = None
                else:
                    serial_no += 1
                    serial, before = "SN%06d" % serial_no, BEFORE[serial_no % 2]
                image = IMAGES[0] if n < runs_per_slot // 2 else IMAGES[1]
                user = "op%d" % (1 + (t.hour // 8) % 2)
                write_s = round(rng.uniform(3.5, 4.5), 3)
                fails = rng.random() < rate
                kind = rng.choice(["packet_refused", "device_gone", "device_gone", "timed_out", "device_busy",
                                   "half"]) if fails else None
                t_end = t + datetime.timedelta(seconds=write_s + 0.4)
                if kind == "device_busy":
                    out.append(record("final", run_id, t, station, slot, serial, image, before, user, "fail",
                                      "device_busy", "the lock is held by process 4242 of user op9"))
                    retry = (serial, before)
                elif kind == "half":
                    out.append(record("started", run_id, t, station, slot, serial, image, before, user))
                elif kind:
                    packet = rng.randint(1, 384)
                    detail = "packet %d of 384" % packet if kind != "timed_out" else \
                        "no answer after packet %d of 384" % packet
                    out.append(record("started", run_id, t, station, slot, serial, image, before, user))
                    out.append(record("final", run_id, t_end, station, slot, serial, image, before, user, "fail",
                                      kind, detail, packet - 1, write_s))
                    retry = (serial, before) if rng.random() < 0.5 else None
                else:
                    out.append(record("started", run_id, t, station, slot, serial, image, before, user))
                    out.append(record("final", run_id, t_end, station, slot, serial, image, before, user, "pass",
                                      None, None, 384, write_s))
                t = t_end + datetime.timedelta(seconds=rng.uniform(20, 40))
    out.sort(key=lambda r: r["time"])
    return out


def write_jsonl(path, records):
    with open(path, "w", encoding="utf-8") as f:
        for r in records:
            f.write(json.dumps(r, separators=(",", ":")) + "\n")
