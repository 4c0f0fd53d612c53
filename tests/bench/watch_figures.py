#!/usr/bin/env python3
"""Figures of one fwupgrade-cli --watch run under fwupgrade-emulate (watch.sh).

watch_figures.py single EVENTS REPORT
    T1: the arrival-to-result time of the one board, in seconds.
watch_figures.py fixture EVENTS REPORT SLOTS PER_SLOT STAGGER_MS LEAVE_MS T1
    One row: boards per hour, the two ideals, the ratio to the schedule's
    ideal with the goal (within 5 %), and the arrival-to-first-report times.
"""
import json
import re
import sys


def load(events_path, report_path):
    events = []
    with open(events_path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("{"):
                events.append(json.loads(line))
    report = open(report_path).read()
    m = re.search(r"program .*started_utc_ms=(\d+)", report)
    started = int(m.group(1)) if m else None
    arrivals = {}  # path -> arrival, ms since 1970
    for line in report.splitlines():
        p = re.search(r" path=(\S+)", line)
        a = re.search(r" arrived_ms=([0-9.]+)", line)
        if p and a and started is not None:
            arrivals[p.group(1)] = started + float(a.group(1))
    return events, arrivals


def utc_ms(text):
    # "2026-12-19T03:34:18.425Z"
    from datetime import datetime, timezone
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp() * 1000


def main():
    mode, events_path, report_path = sys.argv[1:4]
    events, arrivals = load(events_path, report_path)
    attached = {e["board"]: e for e in events if e["event"] == "attached"}
    ended = {e["board"]: e for e in events if e["event"] == "ended"}
    if mode == "single":
        b = next(iter(ended))
        arrival = arrivals[attached[b]["path"]]
        print(f"{(utc_ms(ended[b]['time_utc']) - arrival) / 1000:.3f}")
        return
    slots, per, stagger, leave = (int(x) for x in sys.argv[4:8])
    t1 = float(sys.argv[8])
    boards = len(ended)
    passed = sum(1 for e in ended.values() if e["passed"])
    first = min(arrivals.values())
    last = max(utc_ms(e["time_utc"]) for e in ended.values())
    window_h = (last - first) / 3600e3
    per_hour = boards / window_h if window_h > 0 else 0
    pacing_ideal = slots * 3600 / t1
    # The schedule with every board taking T1: slot s's first board at
    # s * stagger, each next one `leave` after the one before ended.
    ideal_last = max(s * stagger / 1000 + per * t1 + (per - 1) * leave / 1000 for s in range(slots))
    sched_ideal = boards / (ideal_last / 3600)
    ratio = per_hour / sched_ideal
    lat = sorted(utc_ms(e["time_utc"]) - arrivals[e["path"]] for e in attached.values() if e["path"] in arrivals)
    med = lat[len(lat) // 2] if lat else float("nan")
    top = lat[-1] if lat else float("nan")
    verdict = "meets" if ratio >= 0.95 else "MISSES"
    goal = ">= 0.95" if slots == 16 else ""
    print(f"{slots:<6} {boards:>7} {passed:>9} {per_hour:>12.0f} {pacing_ideal:>12.0f} {sched_ideal:>12.0f} "
          f"{ratio:>8.3f} {goal + (' ' + verdict if goal else ''):>8} {med:>14.1f} {top:>14.1f}")


main()
