"""Reading recordings of HID calls (fwupgrade-cli --record, the window's
RecordFile) for the tests: the canonical form the golden recordings are
stored in, and the wire a controller sees.

The canonical form keeps what a controller and the program exchanged and
leaves out what differs from run to run: times, durations, the version and
system of the header, and paths (the interfaces are named hid0, hid1, ... in
the order the program first saw them). Each interface's lines come together,
in their recorded order, so that controllers written at once on workers of
their own (--all) give the same file every time; handles are numbered anew
in that order. A canonical recording is itself a recording: it replays.
"""
import json

TIMES = ("t", "us")


def load(path):
    """The lines of a recording as dicts, the header first."""
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    lines = [json.loads(line) for line in text.splitlines() if line.strip()]
    if not lines or lines[0].get("kind") != "recording":
        raise ValueError(f"{path}: not a recording (no header line)")
    return lines


def _interfaces(lines):
    """Path -> canonical name, in the order the program first saw them."""
    names = {}

    def see(path):
        if path not in names:
            names[path] = f"hid{len(names)}"

    for e in lines[1:]:
        for p in e.get("paths", []):
            see(p)
        if "path" in e:
            see(e["path"])
    return names


def canonical(lines):
    """The canonical form of a recording, as a list of dicts."""
    names = _interfaces(lines)
    header = dict(lines[0], version="", system="")
    top, per = [], {name: [] for name in names.values()}
    handle_path = {}
    for e in lines[1:]:
        e = {k: v for k, v in e.items() if k not in TIMES}
        if e["kind"] == "enumerate":
            e["paths"] = [names[p] for p in e["paths"]]
            top.append(e)
            continue
        if "path" in e:
            path = names[e["path"]]
            e["path"] = path
            if e["kind"] == "open" and e.get("handle"):
                handle_path[e["handle"]] = path
        elif e.get("handle") in handle_path:
            path = handle_path[e["handle"]]
        else:
            top.append(e)
            continue
        per[path].append(e)
    out = [header] + top
    renumber = {}
    for name in names.values():
        for e in per[name]:
            if e.get("handle"):
                if e["kind"] == "open":
                    renumber[(name, e["handle"])] = len(renumber) + 1
                e["handle"] = renumber[(name, e["handle"])]
            out.append(e)
    return out


def dumps(lines):
    """Lines as the recorder writes them: compact, one object a line."""
    return "".join(json.dumps(e, separators=(",", ":"), ensure_ascii=True) + "\n" for e in lines)


def wire(lines, statuses=True):
    """What each interface's controller saw: per canonical interface name,
    the list of (kind, report, length, sent, status, received); without
    `statuses`, (kind, report, length, sent, received): what went over the
    wire, whatever the system made of the device's answer."""
    out, path_of = {}, {}
    for e in canonical(lines):
        if e["kind"] == "open" and e.get("handle"):
            path_of[e["handle"]] = e["path"]
        elif e["kind"] in ("get", "set"):
            status = (e["status"],) if statuses else ()
            out.setdefault(path_of[e["handle"]], []).append(
                (e["kind"], e["report"], e["length"], e.get("sent", "")) + status + (e.get("received", ""),))
    return out


def status_differences(a, b):
    """The exchanges of two wires of the same bytes whose statuses differ:
    [(interface, index, status in a, status in b)]."""
    out = []
    for name in sorted(set(a) & set(b)):
        for i, (p, q) in enumerate(zip(a[name], b[name])):
            if p[4] != q[4]:
                out.append((name, i, p[4], q[4]))
    return out


def first_difference(a, b):
    """Where two wires first differ, as a sentence; None when they agree."""
    for name in sorted(set(a) | set(b)):
        x, y = a.get(name, []), b.get(name, [])
        for i, (p, q) in enumerate(zip(x, y)):
            if p != q:
                return f"{name} exchange {i}: {p} against {q}"
        if len(x) != len(y):
            return f"{name}: {len(x)} exchanges against {len(y)}"
    return None
