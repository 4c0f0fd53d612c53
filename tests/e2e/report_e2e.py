#!/usr/bin/env python3
"""fwupgrade-report end to end: generated journals in, every form out.

The figures are computed again here, independently of the program, from the
same records; the program's --json must equal them. Usage:
    report_e2e.py FWUPGRADE-REPORT SCHEMA-DIR
"""
import csv
import datetime
import gzip
import io
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import zoneinfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report_journal as gen  # noqa: E402

PROGRAM, SCHEMA_DIR = sys.argv[1:3]
BERLIN = zoneinfo.ZoneInfo("Europe/Berlin")
NOW = "2027-12-01T00:00:00Z"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL", what)


def run(args, tz="Europe/Berlin"):
    env = dict(os.environ, TZ=tz)
    return subprocess.run([PROGRAM] + args, capture_output=True, text=True, env=env, timeout=120)


def report(args, tz="Europe/Berlin"):
    p = run(["--json", "--now", NOW] + args, tz)
    check(p.returncode == 0, f"{args}: exit {p.returncode}: {p.stderr}")
    doc = json.loads(p.stdout)
    validator.validate(doc)
    return doc


def parse_time(s):
    return datetime.datetime.strptime(s, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)


# ---- the reference -------------------------------------------------------

def runs_of(records, now=datetime.datetime(2027, 12, 1, tzinfo=datetime.timezone.utc)):
    by_id = {}
    for i, r in enumerate(records):
        by_id.setdefault(r["run_id"], []).append((i, r))
    out = []
    for run_id, recs in by_id.items():
        finals = [r for _, r in recs if r["record"] == "final"]
        starteds = [r for _, r in recs if r["record"] == "started"]
        f = finals[-1] if finals else None
        s = starteds[0] if starteds else None
        base = f or s
        c = base["controller"] or {}
        if f:
            if f["result"] == "pass":
                outcome = "pass"
            elif s or f["write_duration_s"] is not None or f["packets_written"] > 0:
                outcome = "failed"
            else:
                outcome = "skipped"
        else:
            t = parse_time(s["time"])
            followed = any(o["run_id"] != run_id and o["host"] == s["host"] and o["controller"]
                           and o["controller"]["port"] == c["port"] and parse_time(o["time"]) >= t
                           for o in records)
            outcome = "half_written" if followed or t < now - datetime.timedelta(minutes=15) else "in_flight"
        t = parse_time(base["time"])
        local = t.astimezone(BERLIN)
        img = base["image"]
        out.append({
            "outcome": outcome, "time": t,
            "station": base["tags"].get("station") or base["host"],
            "slot": c.get("slot") or c.get("port"), "user": base["user"], "serial": c.get("serial"),
            "hour": local.replace(minute=0, second=0, microsecond=0).strftime("%Y-%m-%d %H:00 %z"),
            "image": img["sha256"][:12] + " " + img["firmware"].strip(),
            "error": f["error"] if f else None, "detail": f["detail"] if f else None,
            "tags": base["tags"],
        })
    return out


def yields(runs, key):
    table = {}
    for r in runs:
        if r["outcome"] == "in_flight":
            continue
        k = key(r)
        row = table.setdefault(k, {"key": k, "attempted": 0, "passed": 0, "failed": 0, "skipped": 0,
                                   "half_written": 0})
        row["attempted"] += 1
        row[{"pass": "passed"}.get(r["outcome"], r["outcome"])] += 1
    return [table[k] for k in sorted(table)]


def fisher_greater(a, n1, b, n2):
    k, n = a + b, n1 + n2
    return sum(math.comb(n1, x) * math.comb(n2, k - x) for x in range(a, min(k, n1) + 1) if k - x <= n2) / \
        math.comb(n, k)


def reference(runs):
    counted = [r for r in runs if r["outcome"] != "in_flight"]
    total = yields(runs, lambda r: "")[0] if counted else {"key": "", "attempted": 0, "passed": 0, "failed": 0,
                                                             "skipped": 0, "half_written": 0}
    pareto = {}
    for r in counted:
        if r["outcome"] != "pass":
            e = r["error"] or r["outcome"]
            pareto[e] = pareto.get(e, 0) + 1
    breaks = [0] * 10
    for r in counted:
        m = re.search(r"packet (\d+) of (\d+)", r["detail"] or "")
        if r["outcome"] in ("failed", "skipped") and m:
            breaks[min(9, int(m.group(1)) * 10 // int(m.group(2)))] += 1
    # Slots: each against the rest of its station, Holm over all compared.
    slots = []
    for st in sorted({r["station"] for r in counted}):
        of = [r for r in counted if r["station"] == st]
        names = sorted({r["slot"] for r in of})
        if len(names) < 2:
            continue
        for sl in names:
            a = sum(1 for r in of if r["slot"] == sl and r["outcome"] != "pass")
            n1 = sum(1 for r in of if r["slot"] == sl)
            b = sum(1 for r in of if r["slot"] != sl and r["outcome"] != "pass")
            slots.append((st, sl, fisher_greater(a, n1, b, len(of) - n1)))
    order = sorted(range(len(slots)), key=lambda i: slots[i][2])
    holm, running = {}, 0.0
    for rank, i in enumerate(order):
        running = max(running, min(1.0, (len(slots) - rank) * slots[i][2]))
        holm[i] = running
    return {
        "total": total,
        "station": yields(runs, lambda r: r["station"]),
        "slot": yields(runs, lambda r: f"{r['station']} / {r['slot']}"),
        "operator": yields(runs, lambda r: r["user"]),
        "hour": yields(runs, lambda r: r["hour"]),
        "image": yields(runs, lambda r: r["image"]),
        "pareto": sorted(pareto.items(), key=lambda kv: (-kv[1], kv[0])),
        "breaks": breaks,
        "p": {(st, sl): p for st, sl, p in slots},
        "flagged": {(slots[i][0], slots[i][1]) for i in holm if holm[i] < 0.01},
    }


def same_figures(doc, ref, what):
    check(doc["total"] == ref["total"], f"{what}: total {doc['total']} != {ref['total']}")
    for k in ("station", "slot", "operator", "hour", "image"):
        check(doc["yield"][k] == ref[k], f"{what}: yield by {k} differs:\n  {doc['yield'][k]}\n  {ref[k]}")
    check([(e["error"], e["count"]) for e in doc["pareto"]] == ref["pareto"],
          f"{what}: pareto {doc['pareto']} != {ref['pareto']}")
    check([b["count"] for b in doc["write_breaks"]] == ref["breaks"], f"{what}: breaks differ")
    flagged = {(s["station"], s["slot"]) for s in doc["slot_test"]["slots"] if s["flagged"]}
    check(flagged == ref["flagged"], f"{what}: flagged {flagged} != {ref['flagged']}")
    for s in doc["slot_test"]["slots"]:
        p = ref["p"][(s["station"], s["slot"])]
        check(abs(s["p"] - p) <= 1e-9 + 1e-6 * p, f"{what}: p of {s['station']}/{s['slot']}: {s['p']} != {p}")


def write(path, records, extra_lines=()):
    gen.write_jsonl(path, records)
    return path


with open(os.path.join(SCHEMA_DIR, "report.schema.json"), encoding="utf-8") as f:
    import jsonschema  # python3-jsonschema (dev.sh installs it)
    validator = jsonschema.Draft7Validator(json.load(f))

tmp = tempfile.mkdtemp(prefix="fwupgrade-report-e2e.")
line = gen.line_journal()
journal = write(os.path.join(tmp, "fwupgrade-runs.jsonl"), line)
ref_runs = runs_of(line)

# ---- the line: figures, the one bad slot ---------------------------------
doc = report([journal])
same_figures(doc, reference(ref_runs), "line")
check(reference(ref_runs)["flagged"] == {(gen.BAD_STATION, gen.BAD_SLOT)},
      "the reference flags the bad slot alone (the fixture itself)")
check(doc["records"] == len(line) and doc["malformed"]["count"] == 0, "line: every record loaded")
text = run(["--now", NOW, journal]).stdout
flag_lines = [t for t in text.splitlines() if "FLAGGED" in t]
check(len(flag_lines) == 1 and f"{gen.BAD_STATION} / {gen.BAD_SLOT}:" in flag_lines[0],
      f"the summary flags the bad slot alone: {flag_lines}")
w = sorted(r["write_duration_s"] for r in line if r["record"] == "final" and r["write_duration_s"] is not None)
check(doc["write_durations"]["count"] == len(w) and doc["write_durations"]["min_s"] == w[0]
      and doc["write_durations"]["max_s"] == w[-1], f"line: write durations {doc['write_durations']}")
med = (w[len(w) // 2] if len(w) % 2 else (w[len(w) // 2 - 1] + w[len(w) // 2]) / 2)
check(abs(doc["write_durations"]["median_s"] - med) < 0.0006, "line: median write duration")
first, last = min(r["time"] for r in ref_runs), max(r["time"] for r in ref_runs)
hours = (last - first).total_seconds() / 3600
passed = doc["total"]["passed"]
check(abs(doc["throughput"]["passed_per_hour"] - passed / hours) < 0.01, "line: boards passed per hour")
# Boards never passed, or passed with the older image, are on an older version.
latest = {}
for r in sorted(ref_runs, key=lambda r: r["time"]):
    if r["outcome"] == "pass":
        latest[r["serial"]] = r["image"]
older = {r["serial"] for r in ref_runs if r["outcome"] != "in_flight"} - \
    {s for s, img in latest.items() if img.endswith(gen.IMAGES[1][1].strip())}
check({b["serial"] for b in doc["older_boards"]} == older, "line: the boards on an older version")

# ---- filters, each a bound value -----------------------------------------
cases = [
    (["--station", "line1-st2"], lambda r: r["station"] == "line1-st2"),
    (["--slot", "C"], lambda r: r["slot"] == "C"),
    (["--station", "line1-st1", "--slot", "B"], lambda r: r["station"] == "line1-st1" and r["slot"] == "B"),
    (["--serial", "SN000042"], lambda r: r["serial"] == "SN000042"),
    (["--tag", "station=line1-st3"], lambda r: r["tags"].get("station") == "line1-st3"),
    (["--station", "' OR 1=1 --"], lambda r: False),
    (["--since", "2027-03-01T08:00:00+01:00", "--until", "2027-03-01T09:00"],
     lambda r: datetime.datetime(2027, 3, 1, 7, tzinfo=datetime.timezone.utc) <= r["time"]
     < datetime.datetime(2027, 3, 1, 8, tzinfo=datetime.timezone.utc)),
]
for args, keep in cases:
    d = report(args + [journal])
    sub = [r for r in ref_runs if keep(r)]
    same_figures(d, reference(sub), " ".join(args))

# ---- rotated journals: .gz, .1 and the current one read as one ------------
third = len(line) // 3
with gzip.open(os.path.join(tmp, "rot.jsonl.2.gz"), "wt", encoding="utf-8") as f:
    for r in line[:third]:
        f.write(json.dumps(r) + "\n")
write(os.path.join(tmp, "rot.jsonl.1"), line[third:2 * third])
write(os.path.join(tmp, "rot.jsonl"), line[2 * third:])
d = report([os.path.join(tmp, n) for n in ("rot.jsonl.2.gz", "rot.jsonl.1", "rot.jsonl")])
check(d["records"] == len(line), "rotated: every record")
same_figures(d, reference(ref_runs), "rotated")
# A truncated .gz: what it holds before the cut is read, the cut is named.
data = open(os.path.join(tmp, "rot.jsonl.2.gz"), "rb").read()
open(os.path.join(tmp, "cut.jsonl.gz"), "wb").write(data[:len(data) // 2])
d = report([os.path.join(tmp, "cut.jsonl.gz")])
check(d["malformed"]["count"] >= 1 and 0 < d["records"] < third, f"cut gz: {d['records']} records, "
      f"{d['malformed']}")
# Two gzip members in one file (rotations concatenated) read as one.
with open(os.path.join(tmp, "two.jsonl.gz"), "wb") as f:
    for part in (line[:third], line[third:]):
        f.write(gzip.compress("".join(json.dumps(r) + "\n" for r in part).encode()))
check(report([os.path.join(tmp, "two.jsonl.gz")])["records"] == len(line), "two gzip members: every record")
# What cannot be a journal ends the run at once with its name: nothing
# there, a folder, a FIFO no one writes (no hang).
os.mkfifo(os.path.join(tmp, "fifo.jsonl"))
for name in ("no-such.jsonl", "", "fifo.jsonl"):
    p = run(["--json", os.path.join(tmp, name)])
    check(p.returncode == 1 and "cannot read" in p.stderr and p.stdout == "",
          f"journal {name!r}: exit {p.returncode} {p.stderr}")

# ---- a clock change: --since in local time, hours kept apart ---------------
def every_ten_minutes(start, count, station="line1-st1"):
    recs, t = [], start
    for i in range(count):
        rid = "00000000-0000-4000-8000-%012d" % i
        recs.append(gen.record("final", rid, t, station, "A", "DST%03d" % i, gen.IMAGES[0], gen.BEFORE[0], "op1",
                               "pass", None, None, 384, 4.0))
        t += datetime.timedelta(minutes=10)
    return recs


spring = every_ten_minutes(datetime.datetime(2027, 3, 28, 0, 0, tzinfo=datetime.timezone.utc), 18)
autumn = every_ten_minutes(datetime.datetime(2027, 10, 30, 23, 0, tzinfo=datetime.timezone.utc), 24)
dst = write(os.path.join(tmp, "dst.jsonl"), spring + autumn)
dst_runs = runs_of(spring + autumn)
utc = datetime.timezone.utc
for since, cut in [
    ("2027-03-28T03:30", datetime.datetime(2027, 3, 28, 1, 30, tzinfo=utc)),   # CEST, just after the change
    ("2027-03-28T01:30", datetime.datetime(2027, 3, 28, 0, 30, tzinfo=utc)),   # CET, before it
    ("2027-03-28T01:30:00Z", datetime.datetime(2027, 3, 28, 1, 30, tzinfo=utc)),
    ("2027-10-31T02:30", datetime.datetime(2027, 10, 31, 0, 30, tzinfo=utc)),  # the repeated hour: the first
    ("2027-10-31T02:30+01:00", datetime.datetime(2027, 10, 31, 1, 30, tzinfo=utc)),  # the second
]:
    d = report(["--since", since, dst])
    ref = reference([r for r in dst_runs if r["time"] >= cut])
    check(d["total"] == ref["total"], f"--since {since}: {d['total']} != {ref['total']}")
    check(d["yield"]["hour"] == ref["hour"], f"--since {since}: hours {d['yield']['hour']} != {ref['hour']}")
hours = [h["key"] for h in report([dst])["yield"]["hour"]]
check("2027-10-31 02:00 +0200" in hours and "2027-10-31 02:00 +0100" in hours,
      f"the repeated hour is two hours: {hours}")
p = run(["--since", "2027-03-28T02:30", dst])
check(p.returncode == 2 and "never shows" in p.stderr, f"a local time the clock skipped: {p.returncode} {p.stderr}")

# ---- malformed lines: counted, named, skipped ----------------------------
good = line[:40]
text = [json.dumps(r) for r in good]
bad_at = {3: "{not json", 8: "[1, 2]", 13: json.dumps(dict(good[0], schema=3)), 17: '{"schema":1}',
          21: json.dumps(dict(good[1], time="yesterday")), 25: '{"schema":1,"record":"final"' + "\x00" * 3,
          29: json.dumps(dict(good[2], record="final", result=None))}
lines = []
for i, t in enumerate(text):
    while len(lines) + 1 in bad_at:
        lines.append(bad_at[len(lines) + 1])
    lines.append(t)
lines.insert(30, "")  # a blank line is no record, nor malformed
mal = os.path.join(tmp, "malformed.jsonl")
with open(mal, "wb") as f:
    f.write(("\n".join(lines) + "\n").encode() + b"\xff\xfe garbage\r\n" + json.dumps(good[0]).encode()[:50])
d = report([mal])
check(d["records"] == len(good), f"malformed: {d['records']} records of {len(good)}")
check(d["malformed"]["count"] == len(bad_at) + 2, f"malformed: count {d['malformed']['count']}")
named = [int(m["where"].split(":")[1]) for m in d["malformed"]["first"]]
check(named == sorted(bad_at)[:5], f"malformed: first lines {named}")

# ---- half-written or still in flight ---------------------------------------
base = datetime.datetime(2027, 5, 1, 12, 0, tzinfo=utc)
flight = [
    gen.record("started", "00000000-0000-4000-8000-000000000001", base, "line1-st1", "A", "F1",
               gen.IMAGES[0], gen.BEFORE[0], "op1"),
    gen.record("started", "00000000-0000-4000-8000-000000000002", base, "line1-st1", "B", "F2",
               gen.IMAGES[0], gen.BEFORE[0], "op1"),
    gen.record("final", "00000000-0000-4000-8000-000000000003", base + datetime.timedelta(minutes=2),
               "line1-st1", "B", "F3", gen.IMAGES[0], gen.BEFORE[0], "op1", "pass", None, None, 384, 4.0),
]
fj = write(os.path.join(tmp, "flight.jsonl"), flight)
for now, half, in_flight in [("2027-05-01T12:05:00Z", 1, 1), ("2027-05-01T12:16:00Z", 2, 0)]:
    p = run(["--json", "--now", now, fj])
    d = json.loads(p.stdout)
    check((d["total"]["half_written"], d["in_flight"]) == (half, in_flight),
          f"--now {now}: half-written {d['total']['half_written']}, in flight {d['in_flight']}")

# ---- CSV: the same totals; a formula in a serial stays text ----------------
# A station tag and a serial that would be markup, a formula or a quote
# break; the serial's board never passes, so it is listed as older.
EVIL_STATION = '=HYPERLINK("//evil.example")"><img src=//evil.example/x onerror=alert(1)>'
EVIL_SERIAL = '<script>alert(1)</script>&"\''
hostile = []
for r in line[:20]:
    r = dict(r, tags={"station": EVIL_STATION})
    if r["result"] != "pass":
        r["controller"] = dict(r["controller"], serial=EVIL_SERIAL)
    hostile.append(r)
hostile.append(gen.record("final", "00000000-0000-4000-8000-0000000000ee", parse_time(line[20]["time"]),
                          "line1-st1", "A", EVIL_SERIAL, gen.IMAGES[0], gen.BEFORE[0], "op1", "fail",
                          "device_busy", "held"))
hj = write(os.path.join(tmp, "hostile.jsonl"), hostile)
p = run(["--csv", "--now", NOW, journal])
rows = list(csv.reader(io.StringIO(p.stdout)))
total = next(r for r in rows if r and r[0] == "total")
check([int(x) for x in total[2:]] == [doc["total"][k] for k in ("attempted", "passed", "failed", "skipped",
                                                                 "half_written")], f"csv total {total}")
p = run(["--csv", "--now", NOW, hj])
cells = [c for r in csv.reader(io.StringIO(p.stdout)) for c in r]
check(not any(c.startswith("=") for c in cells) and any(c.startswith("'=HYPERLINK") for c in cells),
      "csv: a formula is led by a quote")

# ---- HTML: one page, nothing outside, every text escaped --------------------
from html.parser import HTMLParser  # noqa: E402


class Markup(HTMLParser):
    """The page's tags and attributes; text is only text."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags, self.attrs, self.style, self.text, self._in_style = set(), [], "", "", False

    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        self.attrs += [(tag, k, v or "") for k, v in attrs]
        self._in_style = tag == "style"

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)

    def handle_endtag(self, tag):
        self._in_style = False

    def handle_data(self, data):
        if self._in_style:
            self.style += data
        else:
            self.text += data


ALLOWED_TAGS = {"html", "head", "meta", "title", "style", "body", "h1", "h2", "h3", "p", "ul", "li", "table", "tr",
                "th", "td", "section", "svg", "rect", "text"}
for name, src in (("line.html", journal), ("hostile.html", hj)):
    page_path = os.path.join(tmp, name)
    p = run(["--html", page_path, "--now", NOW, src])
    check(p.returncode == 0, f"--html: exit {p.returncode} {p.stderr}")
    page = open(page_path, encoding="utf-8").read()
    m = Markup()
    m.feed(page)
    check(m.tags <= ALLOWED_TAGS, f"{name}: tags beyond the page's own: {m.tags - ALLOWED_TAGS}")
    for tag, k, v in m.attrs:
        check(k not in ("src", "href", "xlink:href", "srcset", "action", "style") and not k.startswith("on"),
              f"{name}: <{tag} {k}=...>")
        check("//" not in v and ":" not in v, f"{name}: <{tag} {k}={v!r}>")
    check("url(" not in m.style and "@import" not in m.style and "//" not in m.style, f"{name}: the style reaches out")
    check(page.lower().count("<svg") >= 3, f"{name}: the charts are inline SVG")
    if name == "line.html":
        for bad in ("http:", "https:", "//", "src="):
            check(bad not in page.lower(), f"{name}: holds {bad!r}")
    else:
        check(EVIL_SERIAL in m.text and EVIL_STATION in m.text, "hostile: serial and station shown as text")
        check("&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;&#39;" in page, "hostile: the serial escaped")

# ---- usage errors ---------------------------------------------------------
for args in (["--bogus", journal], [], ["--since", "2027-13-01", journal], ["--since", "x", journal],
             ["--tag", "no-value", journal], ["--tag", "k=", journal], ["--html", "", journal],
             ["--csv", "--json", journal], ["--until", "2027-01-01", "--since", "2027-02-01", journal],
             ["--station", "a", "--station", "b", journal]):
    p = run(args)
    check(p.returncode == 2 and p.stderr.startswith("fwupgrade-report: "), f"{args}: exit {p.returncode}")
check("Holm" in run(["--help"]).stdout and "0.01" in run(["--help"]).stdout, "--help names the test and alpha")

if failures:
    print(f"{len(failures)} failed")
    sys.exit(1)
print("ok: fwupgrade-report end to end")
