#!/usr/bin/env python3
"""Prints the benchmark table from the figures run.sh gathered.

table.py RESULTS MICRO_JSON CORES LOADAVG

RESULTS holds one line per run, "TAG key=value ...", as fw-bench-launch,
fw-bench-hidcost and run.sh wrote them; MICRO_JSON is Google Benchmark's
JSON output. Each figure is the median of its runs with min..max beside it.
"""
import json
import statistics
import sys

MODELS = {"7c60": dict(packets=384, ident=16), "7c11": dict(packets=1365, ident=42)}
PACING_MS = 10.0


def load_results(path):
    runs = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            tag = parts[0].rsplit(".", 1)[0] if parts[0].startswith("cost.") else parts[0]
            fields = {"_tag": parts[0]}
            for p in parts[1:]:
                if p == "failed":
                    fields["failed"] = True
                if "=" in p:
                    k, v = p.split("=", 1)
                    try:
                        fields[k] = float(v)
                    except ValueError:
                        fields[k] = v
            runs.setdefault(tag, []).append(fields)
    return runs


def good(runs, key):
    return [r[key] for r in runs if not r.get("failed") and isinstance(r.get(key), float) and r[key] >= 0]


def fmt(v, digits):
    return "-" if v is None else f"{v:.{digits}f}"


rows = []  # (figure, runs, median, spread, floor, goal, verdict)


def row(figure, values, digits=1, unit="", floor="", goal=None, better="low"):
    """goal: a number the median is held against (<= for better=low)."""
    if not values:
        rows.append((figure, "0", "n/a", "", floor, "" if goal is None else goal_text(goal, better, unit), ""))
        return None
    med = statistics.median(values)
    spread = f"{fmt(min(values), digits)}..{fmt(max(values), digits)}" if len(values) > 1 else ""
    verdict = ""
    if goal is not None:
        ok = med <= goal[0] if better == "low" else med >= goal[0]
        verdict = "meets" if ok else "MISSES"
    rows.append((figure, str(len(values)), f"{fmt(med, digits)}{unit}", spread, floor,
                 "" if goal is None else goal_text(goal, better, unit), verdict))
    return med


def goal_text(goal, better, unit):
    op = goal[1] if len(goal) > 1 else ("<=" if better == "low" else ">=")
    return f"{op} {goal[0]:g}{unit}"


def section(title):
    rows.append(None)
    rows.append((title,))


def main():
    results, micro_path, cores, load = sys.argv[1:5]
    runs = load_results(results)
    failures = sorted({r["_tag"] for rs in runs.values() for r in rs if r.get("failed")})

    costs = {k: v for k, v in runs.items() if k.startswith("cost.")}
    all_costs = [r for rs in costs.values() for r in rs if not r.get("failed")]
    set_us = good(all_costs, "set_us")
    set_cpu_us = statistics.median(good(all_costs, "set_cpu_us") or [0.0])
    cost_med_ms = statistics.median(set_us) / 1000 if set_us else 0.0

    # 1. Firmware write ---------------------------------------------------
    section("1. Firmware write (write = first to last report 13 in the exchange record + one 10 ms interval)")
    row("emulated set-feature, no pause (us per exchange)", set_us, 1)
    row("get-feature, no pause (us per exchange)", good(all_costs, "get_us"), 1)
    sleep = good(all_costs, "sleep_ms")
    row("SleepMs(10) as slept (ms)", sleep, 3, floor="10")
    paced = good(all_costs, "paced_ms")
    row("bare loop: set-feature + SleepMs(10) (ms per packet)", paced, 3)
    paced_ms = statistics.median(paced) if paced else PACING_MS + cost_med_ms

    def write_rows(label, tag, model, cost_tag=None):
        m = MODELS[model]
        floor = m["packets"] * PACING_MS
        rs = [r for r in runs.get(tag, []) if not r.get("failed") and r.get("r13") == m["packets"]]
        writes = good(rs, "write_ms")
        med = row(f"{label}: write time (ms)", writes, 0, floor=f"{floor:.0f}")
        # Ratio to the bare loop (set-feature + SleepMs(10) through the same
        # backend on the same emulated controller) measured just before each
        # run, else the median bare loop: the program's own time per packet.
        # The floor (packets x 10 ms) is printed beside it; on a busy machine
        # the bare loop itself runs above it.
        matched = runs.get(cost_tag, []) if cost_tag else []
        ratios = []
        for i, r in enumerate(rs):
            c = matched[i].get("paced_ms") if i < len(matched) and not matched[i].get("failed") else None
            loop_ms = c if isinstance(c, float) and c > 0 else paced_ms
            ratios.append(r["write_ms"] / (m["packets"] * loop_ms))
        row(f"{label}: write / bare loop (same run)", ratios, 4,
            floor=f"{m['packets']} x {paced_ms:.3f} ms", goal=(1.01,))
        # Against a bare loop of the backend's set-feature and SleepMs(10):
        # what the interval has beyond it is the program's own time.
        row(f"{label}: packet interval, median (ms)", good(rs, "gap_median_ms"), 3,
            floor=f"{paced_ms:.3f} bare loop")
        return med

    write_rows("cli 0x7C60", "cli.7c60", "7c60", "cost.7c60")
    write_rows("cli 0x7C11", "cli.7c11", "7c11", "cost.7c11")
    if "win.7c60" in runs:
        write_rows("window 0x7C60", "win.7c60", "7c60", "cost.win7c60")
        write_rows("window 0x7C11", "win.7c11", "7c11", "cost.win7c11")
    row("cross-check: cli 0x7C60 under fwupgrade-emulate (ms)", good(runs.get("emulate.7c60", []), "write_ms"), 0,
        floor="3840")
    row("cli --json write_duration_s (incl. calibration read, s)",
        good(runs.get("cli.json.7c60", []), "write_duration_s"), 3, floor="4.000")

    # 2. Start to ready ---------------------------------------------------
    section("2. Start to ready (ms from fork; identification done = arrival of its last report 7)")
    for model, m in MODELS.items():
        floor = m["ident"] * PACING_MS
        ready = [r for r in runs.get(f"ready.{model}", []) if not r.get("failed")]
        if ready:
            shown = all(r.get("shown") == 1 and r.get("upgrade_enabled") == 1 for r in ready)
            row(f"window 0x{model.upper()}: exec to main()", good(ready, "mark_main_ms"), 1)
            row(f"window 0x{model.upper()}: identification done", good(ready, "ident_r7_ms"), 1,
                floor=f"{floor:.0f}")
            row(f"window 0x{model.upper()}: ready (lines shown, Upgrade on)"
                + ("" if shown else " [NOT READY]"), good(ready, "mark_ready_ms"), 1, floor=f"{floor:.0f}",
                goal=(floor + 100,))
            tails = [r["mark_ready_ms"] - r["ident_r7_ms"] for r in ready
                     if isinstance(r.get("mark_ready_ms"), float) and r.get("ident_r7_ms", -1) >= 0]
            tail = row(f"window 0x{model.upper()}: identification done to ready", tails, 1)
            real = good(runs.get(f"real.{model}", []), "ident_r7_ms")
            if real:
                row(f"fwupgrade 0x{model.upper()} (no driver): identification done", real, 1,
                    floor=f"{floor:.0f}")
                if tail is not None:
                    row(f"fwupgrade 0x{model.upper()}: ready, estimated (above + tail)",
                        [v + tail for v in real], 1, floor=f"{floor:.0f}", goal=(floor + 100,))
        tag = f"cli.{model}"
        cli = [r for r in runs.get(tag, []) if not r.get("failed")]
        row(f"cli 0x{model.upper()}: identification done", good(cli, "ident_r7_ms"), 1, floor=f"{floor:.0f}",
            goal=(floor + 100,))
        row(f"cli 0x{model.upper()}: first firmware packet (after the calibration read)",
            good(cli, "first13_ms"), 1, floor=f"{2 * floor:.0f}", goal=(2 * floor + 100,))

    # 3. Result log append --------------------------------------------------
    section("3. Appending the result line (WriteTestLog: read, rebuild, write, flush, rename)")
    micro = {}
    try:
        with open(micro_path) as f:
            for b in json.load(f).get("benchmarks", []):
                if b.get("run_type") == "iteration" and not b.get("error_occurred"):
                    micro.setdefault(b["run_name"], []).append(b)
    except (OSError, ValueError):
        failures.append("micro-benchmarks")

    def micro_row(label, name, key, scale, unit, digits, goal=None):
        values = [b[key] * scale.get(b.get("time_unit", "ns"), 1) for b in micro.get(name, [])]
        row(label, values, digits, unit=unit, goal=goal)

    to_ms = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    to_us = {k: v * 1e3 for k, v in to_ms.items()}
    to_ns = {k: v * 1e6 for k, v in to_ms.items()}
    for lines in (10, 10000, 100000):
        name = f"BM_WriteTestLog_Append/{lines}"
        goal = (50, "<") if lines == 100000 else None
        micro_row(f"log of {lines:,} lines: wall time", name, "real_time", to_ms, " ms", 2, goal)
        micro_row(f"log of {lines:,} lines: CPU time", name, "cpu_time", to_ms, " ms", 2)

    # 4. Memory and CPU -------------------------------------------------------
    section("4. Memory (VmHWM when the write ends) and CPU time during the write (all threads)")
    pre = runs.get("preload", [{}])[0]
    preload_kb = None
    if isinstance(pre.get("preload_kb"), float) and isinstance(pre.get("plain_kb"), float):
        preload_kb = pre["preload_kb"] - pre["plain_kb"]
        row("umockdev preload's own share of RSS (cli --help, kB)", [preload_kb], 0)
    for label, tag in (("cli 0x7C60", "cli.7c60"), ("cli 0x7C11", "cli.7c11"), ("window 0x7C60", "win.7c60"),
                       ("window 0x7C11", "win.7c11")):
        rs = [r for r in runs.get(tag, []) if not r.get("failed")]
        if tag not in runs:
            continue
        hwm = [v / 1024 for v in good(rs, "hwm_write_kb")]
        cli = tag.startswith("cli")
        row(f"{label}: peak RSS (MiB, under the preload)", hwm, 2, goal=(8,) if cli else None)
        row(f"{label}: CPU during the write (% of its duration)", good(rs, "cpu_write_pct"), 2, unit=" %",
            goal=(2,))
        net = [100 * (r["cpu_write_ms"] - r["r13"] * set_cpu_us / 1000) / r["cpu_window_ms"]
               for r in rs if isinstance(r.get("cpu_write_ms"), float)]
        row(f"{label}: CPU less the emulated ioctls' ({set_cpu_us:.0f} us each)", net, 2, unit=" %", goal=(2,))
    for model in MODELS:
        real = [v / 1024 for v in good(runs.get(f"real.{model}", []), "hwm_last_kb")]
        if real:
            row(f"fwupgrade 0x{model.upper()} (no driver): peak RSS at ready (MiB)", real, 2)

    # 5. Google Benchmark -----------------------------------------------------
    section("5. Google Benchmark")
    micro_row("ScanFirmwareHeader, 32 KB, no tag (us)", "BM_ScanFirmwareHeader_NoTag", "real_time", to_us, "", 2)
    micro_row("WritePrivateProfileString, replace a key (us)", "BM_WritePrivateProfileString/1", "real_time", to_us,
              "", 0)
    micro_row("WritePrivateProfileString, add a key (us)", "BM_WritePrivateProfileString/0", "real_time", to_us, "",
              0)
    micro_row("WritePrivateProfileString, add a key: CPU (us)", "BM_WritePrivateProfileString/0", "cpu_time", to_us,
              "", 0)

    # Print ------------------------------------------------------------------
    head = ("Figure", "Runs", "Median", "Min..max", "Floor", "Goal", "")
    body = [r for r in rows if r is not None and len(r) > 1]
    widths = [max(len(str(r[i])) for r in body + [head]) for i in range(len(head))]
    line = "  ".join("-" * w for w in widths)
    print(f"fwupgrade benchmark table ({cores} cores, load average {load}; median of the runs, min..max beside)")
    print("  ".join(h.ljust(w) for h, w in zip(head, widths)))
    print(line)
    for r in rows:
        if r is None:
            continue
        if len(r) == 1:
            print(f"\n{r[0]}")
            continue
        cells = [str(c) for c in r]
        print("  ".join(c.rjust(w) if 1 <= i <= 4 else c.ljust(w) for i, (c, w) in enumerate(zip(cells, widths))))
    if failures:
        print("\nruns that failed: " + ", ".join(failures))
    print("\nGoals are printed beside the figures; nothing here passes or fails.")


main()
