#!/usr/bin/env python3
"""The line report at scale: records through rsyslog into PostgreSQL, read back by --db.

A real PostgreSQL server, run by its own user (the system's postgres, else
a user this test makes) in a folder made with mkdtemp, listening on a unix
socket in that folder only (no TCP), with the shipped table
(deploy/postgresql/fwupgrade.sql) and password logins for the collector's
and the report's roles. A collector rsyslogd loads the shipped
deploy/rsyslog/fwupgrade-collector.conf (ompgsql, its password in a 0600
libpq password file); a station rsyslogd loads the shipped station snippet
and forwards to it over loopback TCP (the harness of collect_e2e.py).

Runs of fwupgrade-cli on emulated controllers (one failing at a packet),
one of them with an operator tag holding quotes and backslashes. Then:
every row's line is the station's journal line byte for byte (the tag
intact), and fwupgrade-report --json over the database (a URI, then a
libpq service) equals the report over the station's journal but for the
source members. A URI with a password is refused.

Then the window and filters pushed down to the server: a journal of edge
cases (runs across the window's ends, a started record that another run
on its port follows after the window, one still in flight, a malformed
line) is copied into a second database, and for each window and filter the
report over the database equals the one over the journal, with fewer
records read where the window leaves runs out.

    collect_pgsql_e2e.py BIN_DIR DEPLOY_DIR IMAGE

Exit 77 (skipped) only when PostgreSQL's server, rsyslogd or its ompgsql
module is not installed, or the test is not root.
"""
import json
import os
import pwd
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from collect_e2e import Rsyslogd, await_listening, find, free_port  # noqa: E402
import json_contract  # noqa: E402

SKIP = 77
# An operator's tag that a string-built statement would break on.
QUOTED_TAG = "O'Brien \"the\" \\ tester's \\'; DROP TABLE x; --"
SERIALS = ["PG-A1-0001", "PG-A2-0002", "PG-A3-0003"]
NOW = "2099-01-01T00:00:00Z"
# The edge cases are judged a minute after the window below ends.
EDGE_NOW = "2027-03-01T10:31Z"
PG_SOCKET_PORT = "5432"  # names the socket file only: no TCP is opened
SHIPPED_CONNINFO = "postgresql://fwupgrade_rsyslog@localhost:5432/fwupgrade?passfile=/etc/rsyslog-fwupgrade/pgpass"
SHIPPED_INPUT_PORT = 'port="10514"'
SHIPPED_OTHER_LOG = "/var/log/fwupgrade-collector-other.log"
# The station snippet's shipped names (collect_e2e.py puts its own in the same way).
SHIPPED_JOURNAL = "/var/lib/fwupgrade/fwupgrade-runs.jsonl"
SHIPPED_TARGET = 'target="collector.example"'


def pg_bin(name):
    for version in sorted(os.listdir("/usr/lib/postgresql"), reverse=True) if os.path.isdir(
            "/usr/lib/postgresql") else []:
        path = os.path.join("/usr/lib/postgresql", version, "bin", name)
        if os.access(path, os.X_OK):
            return path
    return shutil.which(name)


def ompgsql_present():
    for d in ("/usr/lib/x86_64-linux-gnu/rsyslog", "/usr/lib/rsyslog", "/usr/lib64/rsyslog"):
        if os.path.exists(os.path.join(d, "ompgsql.so")):
            return True
    return False


class Postgres:
    """One PostgreSQL server of this test: its data, socket and log in `folder`."""

    def __init__(self, folder, user):
        self.folder = folder
        self.user = user
        self.data = os.path.join(folder, "data")
        self.socket = os.path.join(folder, "socket")
        self.log = os.path.join(folder, "server.log")
        os.makedirs(self.socket)
        entry = pwd.getpwnam(user)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        for p in (folder, self.socket):
            os.chown(p, self.uid, self.gid)
        os.chmod(folder, 0o711)  # the socket's folder must be reachable by its clients
        self.as_user([pg_bin("initdb"), "-D", self.data, "--auth-local=peer", "--auth-host=reject",
                      "-U", "postgres", "--no-instructions", "-E", "UTF8", "--locale=C"])
        with open(os.path.join(self.data, "pg_hba.conf"), "w") as f:
            # The superuser by its system user; every other role by password.
            f.write(f"local all postgres peer map=test\nlocal all all scram-sha-256\n")
        with open(os.path.join(self.data, "pg_ident.conf"), "w") as f:
            f.write(f"test {user} postgres\n")
        self.proc = subprocess.Popen(
            [pg_bin("postgres"), "-D", self.data, "-k", self.socket, "-c", "listen_addresses=",
             "-p", PG_SOCKET_PORT, "-c", "fsync=off"],
            stdin=subprocess.DEVNULL, stdout=open(self.log, "w"), stderr=subprocess.STDOUT,
            user=self.uid, group=self.gid, extra_groups=[], cwd=folder, start_new_session=True)
        deadline = time.monotonic() + 60  # a generous guard against a hang
        while time.monotonic() < deadline:
            if subprocess.run([pg_bin("pg_isready"), "-h", self.socket, "-p", PG_SOCKET_PORT, "-q"]).returncode == 0:
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise RuntimeError("the PostgreSQL server did not start:\n" + self.output())

    def as_user(self, argv, **kw):
        r = subprocess.run(argv, capture_output=True, text=True, user=self.uid, group=self.gid, extra_groups=[],
                           cwd=self.folder, **kw)
        if r.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)} exited {r.returncode}:\n{r.stdout}{r.stderr}")
        return r.stdout

    def psql(self, db, *args, **kw):
        return self.as_user([pg_bin("psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", self.socket,
                             "-p", PG_SOCKET_PORT, "-U", "postgres", "-d", db] + list(args), **kw)

    def query(self, db, sql):
        return self.psql(db, "-A", "-t", "-c", sql)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(2)  # fast shutdown
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def output(self):
        with open(self.log, errors="replace") as f:
            return f.read()


def server_user():
    """The system's postgres user, else a user of this test's own."""
    try:
        pwd.getpwnam("postgres")
        return "postgres"
    except KeyError:
        pass
    name = "fwupgrade-pgtest"
    try:
        pwd.getpwnam(name)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name], check=True)
    return name


def without_source(report):
    return {k: v for k, v in report.items() if k not in ("journals", "source")}


SCHEMA = {}


def report(bin_dir, args, env=None, now=NOW):
    r = subprocess.run([os.path.join(bin_dir, "fwupgrade-report"), "--json", "--now", now] + args,
                       capture_output=True, text=True, env=env, timeout=120)
    if r.returncode != 0:
        raise RuntimeError(f"fwupgrade-report {args} exited {r.returncode}: {r.stderr}")
    doc = json.loads(r.stdout)
    problem = json_contract.violation(SCHEMA["report"], "report", doc)
    if problem:
        raise RuntimeError(f"fwupgrade-report {args}: {problem}")
    return doc


def make_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


# ---- the edge cases of the window's push-down ------------------------------
def case_record(kind, run, minute, serial, port, station="L2-01", result="pass", extra=None):
    r = {"schema": 1, "record": kind, "run_id": run, "time": f"2027-03-01T10:{minute:02d}:00.000Z",
         "host": "st2", "user": "op", "tags": {"station": station},
         "controller": {"path": "/dev/hidraw0", "product_id": "7c60", "serial": serial, "port": port,
                        "firmware_before": {"version": "1.00", "build": 7, "date": "2026-01-01"}},
         "image": {"sha256": "ab" * 32, "firmware": "2.00"}}
    if kind == "final":
        r["result"] = result
        r["write_duration_s"] = 3.5
        r["packets_written"] = 384 if result == "pass" else 40
        r["packets_total"] = 384
        if result == "fail":
            r["error"] = "write_failed"
            r["detail"] = "packet 41 of 384"
    if extra:
        r.update(extra)
    return json.dumps(r, separators=(",", ":"))


def edge_journal():
    lines = [
        # Started before the window, final inside: a failed run of the window.
        case_record("started", "r1", 5, "S1", "1-1"),
        case_record("final", "r1", 12, "S1", "1-1", result="fail"),
        # Inside, passed, another station and slot.
        case_record("started", "r2", 14, "S2", "1-2", station="L2-02"),
        case_record("final", "r2", 15, "S2", "1-2", station="L2-02"),
        # Started inside, never finished; another run comes to its port after
        # the window: half-written, known only from that later record.
        case_record("started", "r3", 16, "S3", "1-3"),
        case_record("started", "r4", 40, "S4", "1-3"),
        case_record("final", "r4", 41, "S4", "1-3"),
        # Started inside, final after the window: the run is not the window's.
        case_record("started", "r5", 18, "S5", "1-4"),
        case_record("final", "r5", 35, "S5", "1-4"),
        # Ended before the write: skipped.
        case_record("final", "r6", 19, "S6", "1-1", result="fail",
                    extra={"packets_written": 0, "write_duration_s": None, "detail": "refused"}),
        "this line is not a record {",
        # Long before the window.
        case_record("started", "r0", 0, "S0", "1-5"),
        case_record("final", "r0", 1, "S0", "1-5"),
        # Started at the window's end with a slot label, in flight as of --now.
        case_record("started", "r7", 29, "S7", "1-6", extra={"controller": {
            "path": "/dev/hidraw1", "product_id": "7c60", "serial": "S7", "port": "1-6", "slot": "A7"}}),
        # A later attempt at S1 that passed, outside the window.
        case_record("started", "r8", 50, "S1", "1-1"),
        case_record("final", "r8", 51, "S1", "1-1"),
    ]
    return "\n".join(lines) + "\n"


EDGE_QUERIES = [
    [],
    ["--since", "2027-03-01T10:10Z", "--until", "2027-03-01T10:30Z"],
    ["--since", "2027-03-01T10:10Z"],
    ["--until", "2027-03-01T10:17Z"],
    ["--station", "L2-01", "--since", "2027-03-01T10:10Z", "--until", "2027-03-01T10:30Z"],
    ["--serial", "S1"],
    ["--slot", "A7"],
    ["--tag", "station=L2-02"],
]


def main():
    bin_dir, deploy_dir, image = sys.argv[1], sys.argv[2], sys.argv[3]
    rsyslogd = find("rsyslogd")
    if os.geteuid() != 0:
        print("SKIP: the server runs as a user of its own, which only root can arrange")
        return SKIP
    if pg_bin("postgres") is None or pg_bin("initdb") is None:
        print("SKIP: PostgreSQL's server is not installed (./dev.sh deps installs postgresql)")
        return SKIP
    if rsyslogd is None or not ompgsql_present():
        print("SKIP: rsyslogd or its ompgsql module is not installed (./dev.sh deps installs rsyslog-pgsql)")
        return SKIP

    SCHEMA["report"] = json_contract.validator(os.path.join(deploy_dir, os.pardir, "doc", "schema"), "report")
    work = tempfile.mkdtemp(prefix="fw-pgsql-")
    problems = []
    daemons = []
    server = None
    try:
        server = Postgres(tempfile.mkdtemp(prefix="fw-pgsql-server-"), server_user())
        writer_pw, reader_pw = secrets.token_hex(16), secrets.token_hex(16)
        # The shipped file through psql's input: the server's user may not
        # read this tree.
        with open(os.path.join(deploy_dir, "postgresql", "fwupgrade.sql")) as f:
            table_sql = f.read()
        for db in ("fwupgrade", "fwupgrade_cases"):
            server.as_user([pg_bin("createdb"), "-h", server.socket, "-p", PG_SOCKET_PORT, "-U", "postgres", db])
            server.psql(db, "-f", "-", input=table_sql)
        # Loading it again changes nothing that is there.
        server.psql("fwupgrade", "-f", "-", input=table_sql)
        server.psql("fwupgrade", "-c",
                    f"CREATE ROLE fwupgrade_rsyslog LOGIN PASSWORD '{writer_pw}' IN ROLE fwupgrade_writer;"
                    f"CREATE ROLE fwupgrade_report LOGIN PASSWORD '{reader_pw}' IN ROLE fwupgrade_reader;")
        server.psql("fwupgrade", "-c", "GRANT CONNECT ON DATABASE fwupgrade_cases TO fwupgrade_report;")
        server.psql("fwupgrade_cases", "-c", "GRANT SELECT ON fwupgrade_record TO fwupgrade_report;")

        # The collector: the shipped configuration, its password in a file of its own.
        secret_dir = os.path.join(work, "rsyslog-fwupgrade")
        os.makedirs(secret_dir, mode=0o700)
        passfile = os.path.join(secret_dir, "pgpass")
        make_private(passfile, f"{server.socket}:{PG_SOCKET_PORT}:fwupgrade:fwupgrade_rsyslog:{writer_pw}\n")
        with open(os.path.join(deploy_dir, "rsyslog", "fwupgrade-collector.conf")) as f:
            collector_conf = f.read()
        for shipped in (SHIPPED_CONNINFO, SHIPPED_INPUT_PORT, SHIPPED_OTHER_LOG):
            if shipped not in collector_conf:
                raise RuntimeError(f"the shipped collector configuration no longer holds {shipped}")
        if writer_pw in collector_conf or "pass=" in collector_conf.replace("passfile=", ""):
            raise RuntimeError("the collector configuration holds a password")
        port = free_port()
        collector_conf = (collector_conf
                          .replace(SHIPPED_CONNINFO, SHIPPED_CONNINFO.replace("@localhost:5432/", f"@:{PG_SOCKET_PORT}/")
                                   .replace("/etc/rsyslog-fwupgrade/pgpass", f"{passfile}&host={server.socket}"))
                          .replace(SHIPPED_INPUT_PORT, f'port="{port}" address="127.0.0.1"')
                          .replace(SHIPPED_OTHER_LOG, os.path.join(work, "other.log")))
        collector_file = os.path.join(work, "collector", "60-fwupgrade-collector.conf")
        os.makedirs(os.path.dirname(collector_file))
        with open(collector_file, "w") as f:
            f.write(collector_conf)
        collector = Rsyslogd(rsyslogd, os.path.join(work, "collector"), f'include(file="{collector_file}")\n')
        daemons.append(collector)
        await_listening(port, collector)

        # The station: fwupgrade-cli, the emulator and the shipped snippet.
        station = os.path.join(work, "station")
        os.makedirs(station)
        for p in ("fwupgrade-cli", "fwupgrade-emulate"):
            shutil.copy2(os.path.join(bin_dir, p), os.path.join(station, p))
        journal = os.path.join(station, "fwupgrade-runs.jsonl")
        with open(os.path.join(deploy_dir, "rsyslog", "fwupgrade.conf")) as f:
            snippet = f.read()
        for shipped in (SHIPPED_JOURNAL, SHIPPED_TARGET, SHIPPED_INPUT_PORT):
            if shipped not in snippet:
                raise RuntimeError(f"the shipped station snippet no longer holds {shipped}")
        snippet = (snippet.replace(SHIPPED_JOURNAL, journal).replace(SHIPPED_TARGET, 'target="127.0.0.1"')
                   .replace(SHIPPED_INPUT_PORT, f'port="{port}"'))
        snippet_file = os.path.join(work, "station-rsyslog", "60-fwupgrade.conf")
        os.makedirs(os.path.dirname(snippet_file))
        with open(snippet_file, "w") as f:
            f.write(snippet)
        daemons.append(Rsyslogd(rsyslogd, os.path.join(work, "station-rsyslog"), f'include(file="{snippet_file}")\n'))

        runs = [
            (SERIALS[0], [], ["--tag", f"operator={QUOTED_TAG}", "--tag", "station=L1-01"], 0),
            (SERIALS[1], ["--fail-report", "13:50"], ["--tag", "operator=ann", "--tag", "station=L1-01"], None),
            (SERIALS[2], [], ["--tag", "operator=ann", "--tag", "station=L1-01"], 0),
        ]
        for serial, emulate_extra, cli_extra, want in runs:
            r = subprocess.run([os.path.join(station, "fwupgrade-emulate"), "--quiet", "--serial", serial]
                               + emulate_extra + ["--timeout", "60", "--", os.path.join(station, "fwupgrade-cli"),
                                                  "--json"] + cli_extra,
                               cwd=station, capture_output=True, text=True, timeout=120)
            if want is not None and r.returncode != want:
                problems.append(f"the run of {serial} exited {r.returncode}: {r.stderr}")
            if want is None and r.returncode == 0:
                problems.append(f"the run of {serial} with a refused packet passed")
        with open(journal, "rb") as f:
            journal_lines = [line.rstrip(b"\n").decode() for line in f if line.strip()]

        # Wait for every line in the database (a generous guard against a hang).
        deadline = time.monotonic() + 90
        rows = []
        while time.monotonic() < deadline:
            rows = json.loads(server.query("fwupgrade", "SELECT coalesce(json_agg(line ORDER BY id), '[]') "
                                           "FROM fwupgrade_record") or "[]")
            if len(rows) >= len(journal_lines):
                break
            time.sleep(0.1)
        time.sleep(1)  # a duplicate would come right after
        rows = json.loads(server.query("fwupgrade", "SELECT coalesce(json_agg(line ORDER BY id), '[]') "
                                       "FROM fwupgrade_record") or "[]")
        if rows != journal_lines:
            problems.append(f"the rows are not the journal's lines, byte for byte:\nrows    {rows}\njournal "
                            f"{journal_lines}")
        stored_tag = server.query("fwupgrade", "SELECT DISTINCT record -> 'tags' ->> 'operator' FROM "
                                  "fwupgrade_record WHERE serial = 'PG-A1-0001'").rstrip("\n")
        if stored_tag != QUOTED_TAG:
            problems.append(f"the quoted tag arrived as {stored_tag!r}, not {QUOTED_TAG!r}")
        columns = server.query("fwupgrade", "SELECT DISTINCT kind || ' ' || station || ' ' || tag FROM "
                               "fwupgrade_record ORDER BY 1").split()
        if columns != ["final", "L1-01", "fwupgrade-runs", "started", "L1-01", "fwupgrade-runs"]:
            problems.append(f"the trigger's columns hold {columns}")
        if os.path.exists(os.path.join(work, "other.log")):
            problems.append("the collector put records aside as not the stations'")

        # The report over the database, through a URI and through a service;
        # the passwords come from libpq's own files.
        pgpass = os.path.join(work, "report.pgpass")
        make_private(pgpass, f"{server.socket}:{PG_SOCKET_PORT}:*:fwupgrade_report:{reader_pw}\n")
        services = os.path.join(work, "pg_service.conf")
        with open(services, "w") as f:
            f.write(f"[line1]\nhost={server.socket}\nport={PG_SOCKET_PORT}\ndbname=fwupgrade\n"
                    f"user=fwupgrade_report\n")
        env = dict(os.environ, PGPASSFILE=pgpass, PGSERVICEFILE=services)
        for k in ("PGPASSWORD", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE", "PGSERVICE"):
            env.pop(k, None)
        uri = f"postgresql:///fwupgrade?host={server.socket}&port={PG_SOCKET_PORT}&user=fwupgrade_report"
        from_journal = report(bin_dir, [journal])
        for target in (uri, "service=line1"):
            from_db = report(bin_dir, ["--db", target], env=env)
            if without_source(from_db) != without_source(from_journal):
                problems.append(f"--db {target} and the journal disagree:\n{json.dumps(without_source(from_db))}\n"
                                f"{json.dumps(without_source(from_journal))}")
            if from_db["source"]["kind"] != "postgresql" or from_db["source"]["database"] != target:
                problems.append(f"the report over {target} names its source {from_db['source']}")
        if from_journal["source"]["kind"] != "journal" or from_journal["source"]["database"] is not None:
            problems.append(f"the report over the journal names its source {from_journal['source']}")
        total = from_journal["total"]
        if (total["attempted"], total["passed"], total["failed"]) != (3, 2, 1):
            problems.append(f"the journal's report counts {total}, not 3 runs of which one failed")
        operators = sorted(y["key"] for y in from_journal["yield"]["operator"])
        if len(operators) != 1:
            problems.append(f"operators {operators}")
        text = subprocess.run([os.path.join(bin_dir, "fwupgrade-report"), "--now", NOW, "--db", uri], env=env,
                              capture_output=True, text=True, timeout=120)
        if text.returncode != 0 or "from the database " + uri not in text.stdout or "Source: records the line's " \
                "collector received" not in text.stdout:
            problems.append(f"the text over the database does not say its source:\n{text.stdout}{text.stderr}")
        # A password on the command line is refused before any connection.
        with_pw = uri.replace("postgresql:///", f"postgresql://fwupgrade_report:{reader_pw}@/")
        for bad in (with_pw, uri + f"&password={reader_pw}", f"service=line1 password={reader_pw}"):
            r = subprocess.run([os.path.join(bin_dir, "fwupgrade-report"), "--db", bad], env=env,
                               capture_output=True, text=True, timeout=60)
            if r.returncode != 2 or ".pgpass" not in r.stderr or r.stdout:
                problems.append(f"--db with a password was not refused: {r.returncode} {r.stdout}{r.stderr}")
        # Without the password file's line libpq has no password, and says so.
        r = subprocess.run([os.path.join(bin_dir, "fwupgrade-report"), "--db", uri],
                           env=dict(env, PGPASSFILE=os.path.join(work, "none")), capture_output=True, text=True,
                           timeout=60)
        if r.returncode != 1 or "password" not in r.stderr:
            problems.append(f"a connection without a password did not fail as it should: {r.returncode} {r.stderr}")

        # The window and filters on the server: edge cases copied in as lines.
        edge = os.path.join(work, "edge.jsonl")
        with open(edge, "w") as f:
            f.write(edge_journal())
        server.psql("fwupgrade_cases", "-c",
                    "\\copy fwupgrade_record(line) FROM STDIN WITH (FORMAT csv, QUOTE E'\\x01', DELIMITER E'\\x02')",
                    input=edge_journal())
        cases_uri = uri.replace("///fwupgrade?", "///fwupgrade_cases?")
        fewer = 0
        for args in EDGE_QUERIES:
            j = report(bin_dir, args + [edge], now=EDGE_NOW)
            d = report(bin_dir, args + ["--db", cases_uri], env=env, now=EDGE_NOW)
            windowed = any(a in args for a in ("--since", "--until"))
            # Over the database only the rows the window and filters need are
            # read (checked below), the malformed row is named by its id, and
            # it was received now: outside a window of 2027.
            a = {k: v for k, v in without_source(j).items() if k not in ("records", "malformed")}
            b = {k: v for k, v in without_source(d).items() if k not in ("records", "malformed")}
            if not windowed and d["malformed"]["count"] != j["malformed"]["count"]:
                problems.append(f"edge cases {args}: malformed {d['malformed']} against {j['malformed']}")
            if a != b:
                problems.append(f"edge cases {args}: the database and the journal disagree:\n{json.dumps(b)}\n"
                                f"{json.dumps(a)}")
            if d["records"] > j["records"]:
                problems.append(f"edge cases {args}: {d['records']} records read of {j['records']}")
            fewer += d["records"] < j["records"]
            if not args and (d["records"], d["malformed"]["count"]) != (j["records"], j["malformed"]["count"]):
                problems.append(f"edge cases without a window: {d['records']} records and "
                                f"{d['malformed']} against {j['records']} and {j['malformed']}")
            if not args and [m["where"] for m in d["malformed"]["first"]] != ["fwupgrade_record:11: not JSON"]:
                problems.append(f"the malformed row is named {d['malformed']['first']}")
        window = report(bin_dir, EDGE_QUERIES[1] + ["--db", cases_uri], env=env, now=EDGE_NOW)
        half = window["total"]
        if (half["attempted"], half["failed"], half["skipped"], half["half_written"], half["passed"],
                window["in_flight"]) != (4, 1, 1, 1, 1, 1):
            problems.append(f"the window of the edge cases counts {half}, {window['in_flight']} in flight")
        if fewer < 3:
            problems.append(f"the window and filters read fewer rows in only {fewer} of {len(EDGE_QUERIES)} cases")

        print(f"PostgreSQL {server.as_user([pg_bin('postgres'), '--version']).strip()} as {server.user} on "
              f"{server.socket}; rsyslogd {rsyslogd} with ompgsql, collector on 127.0.0.1:{port}")
        print(f"  {len(rows)} rows for {len(journal_lines)} journal lines; the quoted tag arrived as {stored_tag!r}")
        print(f"  the report over --db (URI and service) equals the journal's: {total}")
        print(f"  edge cases: {len(EDGE_QUERIES)} windows and filters, {fewer} of them read fewer rows")
    except (RuntimeError, OSError, subprocess.SubprocessError, ValueError, KeyError) as e:
        problems.append(f"{type(e).__name__}: {e}")
    finally:
        for d in daemons:
            d.stop()
        if problems:
            for d in daemons:
                print(f"--- {d.conf}\n{d.output()}")
            if server:
                print(f"--- {server.log}\n{server.output()[-4000:]}")
        if server:
            server.stop()
    for p in problems:
        print("FAIL", p)
    if not problems:
        shutil.rmtree(work, ignore_errors=True)
        if server:
            shutil.rmtree(server.folder, ignore_errors=True)
    else:
        print(f"(left for a look: {work})")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
