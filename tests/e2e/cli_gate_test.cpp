// fwupgrade-cli --watch with the station's gate: a program of the test
// executive's (tests/e2e/gate_double.cpp) answers for each arriving board
// before its write, and only the boards it approves are written; and
// --board-timeout, which ends a slow board as timed_out while the others
// go on. The tests run as root, as a station's service does: root runs
// only a gate the station's settings name, in folders root alone can
// change, so each test keeps its gates in a private folder under /run.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "cli_e2e_util.h"

namespace {

using e2e::CliE2eTest;
using e2e::Result;
namespace fs = e2e::fs;

class CliGateTest : public CliE2eTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "the gate's rules for root need root (a station's service runs as root)";
    CliE2eTest::SetUp();
    std::string pattern = "/run/fwupgrade-gate-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << "a private folder under /run";
    m_gates = pattern;
    m_log = Dir() / "gate-log";
    fs::create_directories(m_log);
    setenv("FW_GATE_LOG", m_log.c_str(), 1);
  }
  void TearDown() override {
    if (!m_gates.empty()) fs::remove_all(m_gates);
    unsetenv("FW_GATE_LOG");
    CliE2eTest::TearDown();
  }

  // The gate double copied to `relative` in the private folder, root's,
  // mode 0755.
  fs::path Gate(const std::string& relative) {
    const fs::path to = m_gates / relative;
    fs::create_directories(to.parent_path());
    fs::copy_file(e2e::Env("FW_GATE_DOUBLE"), to);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
    return to;
  }
  void Settings(const std::string& ini) {
    e2e::WriteBytes(Dir() / "fwupgrade.ini", {ini.begin(), ini.end()});
  }
  std::string WriteSchedule(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    e2e::WriteBytes(Dir() / "schedule", {text.begin(), text.end()});
    return (Dir() / "schedule").string();
  }
  std::string GateLog(const std::string& serial) {
    return fs::exists(m_log / (serial + ".txt")) ? e2e::ReadText(m_log / (serial + ".txt")) : "";
  }
  static std::string AsArray(const std::string& lines) {
    std::string out;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out += (out.empty() ? "" : ",") + line;
    return "[" + out + "]";
  }

  fs::path m_gates;
  fs::path m_log;
};

// Six boards arrive, one a second slot each; the gate answers yes, yes
// (flooding its stdout), no, never, crashes, and prints junk. Only the two
// it approved are written; each other one is refused_by_gate with how the
// gate ended and its first stderr line, escaped and cut, and nothing sent.
TEST_F(CliGateTest, OnlyTheBoardsTheGateApprovesAreWritten) {
  const fs::path gate = Gate("bin/gate");
  Settings("[Policy]\nGate=" + gate.string() + "\n");
  const std::vector<std::string> serials = {"GATE-YES",  "GATE-FLOOD-YES", "GATE-NO",
                                            "GATE-HANG", "GATE-CRASH",     "GATE-JUNK"};
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < serials.size(); ++i)
    lines.push_back("--serial " + serials[i] + " --port " + std::to_string(i + 1) + " --arrive-at " +
                    std::to_string(200 * i));
  const Result r = RunUnderEmulator({"--schedule", WriteSchedule(lines)},
                                    {"--watch", "--boards", "6", "--gate-timeout", "2", "--json"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Gate         " + gate.string() + " ([Policy] Gate)"), std::string::npos) << r.err;
  struct Row {
    const char* serial;
    int r13;  // firmware packets the board received
  };
  const Row rows[] = {{"GATE-YES", 384}, {"GATE-FLOOD-YES", 384}, {"GATE-NO", 0},
                      {"GATE-HANG", 0},  {"GATE-CRASH", 0},       {"GATE-JUNK", 0}};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(rows[i].serial + std::string("\n") + r.report);
    EXPECT_EQ(ControllerField(r.report, i, "serial"), rows[i].serial);
    EXPECT_EQ(ControllerField(r.report, i, "r13"), std::to_string(rows[i].r13));
    // Every board was asked, with its identity in its environment.
    const std::string log = GateLog(rows[i].serial);
    EXPECT_NE(log.find("FWUPGRADE_SERIAL=" + std::string(rows[i].serial) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("FWUPGRADE_PORT=" + std::to_string(i + 1) + "-1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("FWUPGRADE_DRY_RUN=0\n"), std::string::npos) << log;
  }
  EXPECT_EQ(LogLines(r.log, " Pass"), 2) << r.log;
  EXPECT_EQ(LogLines(r.log, " Fail"), 4) << r.log;

  // The gate's input is one JSON object, the same board as its variables
  // and as the journal names it.
  const std::string journal = e2e::ReadText(Dir() / "fwupgrade-runs.jsonl");
  const std::string yesLog = GateLog("GATE-YES");
  const std::string input = yesLog.substr(yesLog.find("input=") + 6);
  EXPECT_EQ(CheckJson("[" + input + "," + AsArray(journal).substr(1), R"PY(
gate, records = d[0], d[1:]
yes = [x for x in records if x["record"] == "final" and x["controller"]["serial"] == "GATE-YES"][0]
assert gate["schema"] == 1 and gate["serial"] == "GATE-YES" and gate["port"] == "1-1", gate
assert gate["path"] == yes["controller"]["path"] and gate["model"] == yes["controller"]["product_id"], gate
assert gate["image"]["sha256"] == yes["image"]["sha256"] and gate["image"]["version"].startswith("1.0"), gate
assert gate["firmware_before"] and gate["dry_run"] is False and gate["slot"] == "1-1", gate
)PY"),
            "");

  // Each board's result and record, as the gate ended.
  EXPECT_EQ(CheckJson(AsArray(journal), R"PY(
final = {x["controller"]["serial"]: x for x in d if x["record"] == "final"}
started = [x["controller"]["serial"] for x in d if x["record"] == "started"]
assert sorted(started) == ["GATE-FLOOD-YES", "GATE-YES"], started
assert len(final) == 6, final.keys()
want = {
    "GATE-YES": ("pass", None, "write", "exit status 0", None),
    "GATE-FLOOD-YES": ("pass", None, "write", "exit status 0", None),
    "GATE-NO": ("fail", "refused_by_gate", "refuse", "exit status 1",
                "exit status 1: operator check failed: board not tested"),
    "GATE-HANG": ("fail", "refused_by_gate", "refuse", "no answer within 2 s", "no answer within 2 s"),
    "GATE-CRASH": ("fail", "refused_by_gate", "refuse", "ended by SIGSEGV", "ended by SIGSEGV"),
    "GATE-JUNK": ("fail", "refused_by_gate", "refuse", "exit status 2", None),
}
for serial, (result, error, decision, end, detail) in want.items():
    x = final[serial]
    assert x["result"] == result and x["error"] == error, (serial, x["result"], x["error"], x["detail"])
    assert x["gate"]["decision"] == decision and x["gate"]["end"] == end, (serial, x["gate"])
    assert x["gate"]["program"].endswith("/bin/gate"), x["gate"]
    if detail is not None:
        assert x["detail"] == detail, (serial, x["detail"])
    if result == "fail":
        assert x["packets_written"] == 0, x
junk = final["GATE-JUNK"]["detail"]
assert junk.startswith("exit status 2: \\x1B[31mjunk\\x01\\xFFzzz"), junk
assert junk.endswith("...(cut)") and len(junk) < 260 and "more" not in junk, junk
)PY"),
            "");
  EXPECT_EQ(CheckJson(AsArray(r.out), R"PY(
ended = [e for e in d if e["event"] == "ended"]
assert len(ended) == 6 and sum(e["passed"] for e in ended) == 2, ended
assert all(e["run"]["gate"]["decision"] == ("write" if e["passed"] else "refuse") for e in ended), ended
)PY",
                      "watch-event"),
            "");
}

// --dry-run asks the gate too, saying so, and writes nothing either way.
TEST_F(CliGateTest, ADryRunAsksTheGateAndWritesNothing) {
  Settings("[Policy]\nGate=" + Gate("gate").string() + "\n");
  const Result r =
      RunUnderEmulator({"--controller", "--serial", "DRY-YES", "--controller", "--serial", "DRY-NO"},
                       {"--watch", "--boards", "2", "--dry-run"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(GateLog("DRY-YES").find("FWUPGRADE_DRY_RUN=1\n"), std::string::npos);
  EXPECT_NE(GateLog("DRY-YES").find("\"dry_run\":true"), std::string::npos);
  EXPECT_NE(r.err.find("refused_by_gate"), std::string::npos) << r.err;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ControllerField(r.report, i, "r13"), "0") << r.report;
}

// The station's gate answers for every run that writes, not only --watch:
// --all writes only the board it approves, and a single run of a board it
// refuses ends refused_by_gate with nothing sent (a station's test
// executive is asked whichever way an operator starts the program).
TEST_F(CliGateTest, TheStationsGateAnswersForAllAndASingleRun) {
  Settings("[Policy]\nGate=" + Gate("gate").string() + "\n");
  const Result all = RunUnderEmulator(
      {"--controller", "--serial", "ALL-YES", "--controller", "--serial", "ALL-NO"}, {"--all"});
  EXPECT_EQ(all.code, 1) << all.out << all.err;
  EXPECT_EQ(ControllerField(all.report, 0, "r13"), "384") << all.report;
  EXPECT_EQ(ControllerField(all.report, 1, "r13"), "0") << all.report;
  EXPECT_NE(GateLog("ALL-NO").find("FWUPGRADE_SERIAL=ALL-NO\n"), std::string::npos);
  const Result one = RunUnderEmulator({"--controller", "--serial", "ONE-NO"}, {"--json"});
  EXPECT_EQ(one.code, 1) << one.out << one.err;
  EXPECT_NE(one.out.find("\"error\":\"refused_by_gate\""), std::string::npos) << one.out;
  EXPECT_EQ(ControllerField(one.report, 0, "r13"), "0") << one.report;
}

// The rules for root: a gate from the command line is refused before any
// board is touched; the station's gate in a folder its group may write is
// refused, every board with it; a path with spaces and ';' is run as the
// one program it names, never through a shell.
TEST_F(CliGateTest, TheRootRules) {
  {
    SCOPED_TRACE("a command-line gate at euid 0");
    const Result r =
        RunUnderEmulator({}, {"--watch", "--boards", "1", "--gate", Gate("cl").string(), "--json"});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("--gate is refused for a program running as root"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"error\":\"usage\""), std::string::npos) << r.out;
    EXPECT_EQ(ControllerField(r.report, 0, "r2"), "0") << "not even identified\n" << r.report;
    EXPECT_EQ(GateLog("SN-0001"), "");
  }
  {
    SCOPED_TRACE("the station's gate in a group-writable folder");
    const fs::path gate = Gate("shared/gate");
    ::chmod(gate.parent_path().c_str(), 0775);
    Settings("[Policy]\nGate=" + gate.string() + "\n");
    const Result r = RunUnderEmulator({"--controller", "--serial", "ROOT-YES"}, {"--watch", "--boards", "1"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("may be written by its group or by others"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("refused_by_gate"), std::string::npos) << r.err;
    EXPECT_EQ(ControllerField(r.report, 0, "r13"), "0") << r.report;
    EXPECT_EQ(GateLog("ROOT-YES"), "") << "never run";
  }
  {
    SCOPED_TRACE("a path with spaces and ';'");
    const fs::path gate = Gate("gate dir; touch PWNED/my gate; touch PWNED2");
    Settings("[Policy]\nGate=" + gate.string() + "\n");
    const Result r = RunUnderEmulator({"--controller", "--serial", "SEMI-YES"}, {"--watch", "--boards", "1"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(ControllerField(r.report, 0, "r13"), "384") << r.report;
    EXPECT_NE(GateLog("SEMI-YES").find("argv0=" + gate.string() + "\n"), std::string::npos)
        << GateLog("SEMI-YES");
    EXPECT_FALSE(fs::exists(Dir() / "PWNED") || fs::exists(Dir() / "PWNED2") || fs::exists("PWNED") ||
                 fs::exists("PWNED2"));
  }
}

// --board-timeout: a board whose every report is slow is ended at its
// deadline as timed_out, its write stopped, while the two others, on the
// same watch, are written whole.
TEST_F(CliGateTest, ABoardTimeoutEndsTheSlowBoardOnly) {
  const Result r = RunUnderEmulator({"--controller", "--serial", "FAST-1", "--controller", "--serial", "SLOW",
                                     "--latency", "40", "--controller", "--serial", "FAST-2"},
                                    {"--watch", "--boards", "3", "--board-timeout", "6", "--json"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(ControllerField(r.report, 0, "r13_ok"), "384") << r.report;
  EXPECT_EQ(ControllerField(r.report, 2, "r13_ok"), "384") << r.report;
  const int slow = std::atoi(ControllerField(r.report, 1, "r13").c_str());
  EXPECT_GT(slow, 0) << "the slow board's write had begun\n" << r.report;
  EXPECT_LT(slow, 384) << "and was stopped\n" << r.report;
  const std::string journal = e2e::ReadText(Dir() / "fwupgrade-runs.jsonl");
  EXPECT_EQ(CheckJson(AsArray(journal), "slow = " + std::to_string(slow) + R"PY(
final = {x["controller"]["serial"]: x for x in d if x["record"] == "final"}
assert final["FAST-1"]["result"] == "pass" and final["FAST-2"]["result"] == "pass", final
s = final["SLOW"]
assert s["result"] == "fail" and s["error"] == "timed_out", s
assert "--board-timeout 6 s passed" in s["detail"], s["detail"]
# What the record says was taken is what the board took, or one short
# (the packet on its way at the deadline, named in_flight).
assert s["packets_written"] in (slow, slow - 1), (s["packets_written"], slow)
)PY"),
            "");
}

}  // namespace
