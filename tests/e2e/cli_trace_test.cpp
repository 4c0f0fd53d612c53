// Which board, which slot, which station: a fixture of three emulated
// controllers with serials of their own on the ports of a hub, a slot map
// and station tags in fwupgrade.ini beside the program, chosen by serial
// and by port, and what the listing, the run JSON, the --all rows and the
// journal say of them; a run killed during its write still leaves its
// started record.
#include <signal.h>

#include <string>
#include <vector>

#include "cli_e2e_util.h"

namespace {

using e2e::CliE2eTest;
using e2e::ReadText;

// Serials and ports: SN-0041 in slot A1 (1-1.2), SN-0042 in A2 (1-1.3),
// SN-0043 in A3 (1-1.4).
const std::vector<std::string> kFixture = {"--controller", "--serial", "SN-0041", "--port-path", "1-1.2",
                                           "--controller", "--serial", "SN-0042", "--port-path", "1-1.3",
                                           "--controller", "--serial", "SN-0043", "--port-path", "1-1.4"};

class CliTraceTest : public CliE2eTest {
 protected:
  void SetUp() override {
    CliE2eTest::SetUp();
    e2e::WriteBytes(Dir() / "fwupgrade.ini", [] {
      const std::string ini =
          "[Slots]\n1-1.2=A1\n1-1.3=A2\n1-1.4=A3\n[Station]\nStation=L3-07\nOperator=day-shift\n";
      return std::vector<unsigned char>(ini.begin(), ini.end());
    }());
  }
};

TEST_F(CliTraceTest, AFixtureOfThreeBySerialPortAndSlot) {
  const e2e::Result r =
      RunScript(kFixture,
                "CLI --list > list.txt; CLI --list --json > list.json 2>/dev/null; "
                "CLI --serial SN-0042 --tag order=WO-17 --tag operator=jdoe --json > run.json "
                "2>/dev/null; echo run=$?; "
                "CLI --all --port 1-1.2 --port 1-1.4 --json > all.json 2>all.err; echo all=$?");
  ASSERT_NE(r.out.find("run=0\nall=0\n"), std::string::npos) << r.out << r.err << ReadText(Dir() / "all.err");

  const std::string list = ReadText(Dir() / "list.txt");
  for (const char* row :
       {"SERIAL   PORT   SLOT", "SN-0041  1-1.2  A1", "SN-0042  1-1.3  A2", "SN-0043  1-1.4  A3"})
    EXPECT_NE(list.find(row), std::string::npos) << row << " in\n" << list;
  EXPECT_EQ(CheckJson(ReadText(Dir() / "list.json"), R"PY(
assert [(c["serial"], c["port"], c["slot"]) for c in d["controllers"]] == \
    [("SN-0041", "1-1.2", "A1"), ("SN-0042", "1-1.3", "A2"), ("SN-0043", "1-1.4", "A3")], d
)PY"),
            "");
  // --serial chose the middle board, and only it was written.
  EXPECT_EQ(CheckJson(ReadText(Dir() / "run.json"), R"PY(
c = d["controller"]
assert d["result"] == "pass" and (c["serial"], c["port"], c["slot"]) == ("SN-0042", "1-1.3", "A2"), d
assert len(d["run_id"]) == 36, d
)PY"),
            "");
  // --all with two ports: the outer boards, each row and line naming its slot.
  EXPECT_EQ(CheckJson(ReadText(Dir() / "all.json"), R"PY(
assert d["count"] == 2 and d["passed"] == 2, d
assert [(e["controller"]["slot"], e["controller"]["serial"]) for e in d["controllers"]] == \
    [("A1", "SN-0041"), ("A3", "SN-0043")], d
)PY"),
            "");
  const std::string rows = ReadText(Dir() / "all.err");
  // Slot, serial and the firmware the board had before its path.
  EXPECT_NE(rows.find("A1  SN-0041  fw 3.0  /dev/fwemu/hidraw0  7C60  Pass"), std::string::npos) << rows;
  EXPECT_NE(rows.find("A3  SN-0043  fw 3.0  /dev/fwemu/hidraw2  7C60  Pass"), std::string::npos) << rows;
  EXPECT_EQ(ControllerField(r.report, 0, "r13_ok"), "384");
  EXPECT_EQ(ControllerField(r.report, 1, "r13_ok"), "384");
  EXPECT_EQ(ControllerField(r.report, 2, "r13_ok"), "384");

  // The journal: a started and a final record per write, the station's
  // tags with the run's, and each board's slot.
  const std::string journal = ReadText(Dir() / "fwupgrade-runs.jsonl");
  EXPECT_EQ(CheckJson(
                "[" +
                    [&] {
                      std::string joined;
                      for (char c : journal) joined += c == '\n' ? ',' : c;
                      if (!joined.empty()) joined.pop_back();
                      return joined;
                    }() +
                    "]",
                R"PY(
assert len(d) == 6 and [r["record"] for r in d][:2] == ["started", "final"], [r["record"] for r in d]
one = [r for r in d if r["controller"]["serial"] == "SN-0042"]
assert [r["record"] for r in one] == ["started", "final"] and one[0]["run_id"] == one[1]["run_id"], one
assert one[1]["tags"] == {"station": "L3-07", "operator": "jdoe", "order": "WO-17"}, one[1]
assert one[1]["controller"]["slot"] == "A2" and one[1]["controller"]["port"] == "1-1.3", one[1]
assert one[1]["forced"] is False and one[1]["image"]["model_match"] is True, one[1]
c = one[1]["controller"]
assert (c["firmware_version"], c["firmware_build"], c["firmware_date"]) == ("3.0", 261, "2010-07-27"), one[1]
assert one[1]["calibration_merged"] is True and one[1]["result"] == "pass", one[1]
assert not one[1]["log_key"].endswith(" "), one[1]
fixture = [r for r in d if r["controller"]["serial"] != "SN-0042"]
assert sorted(r["controller"]["slot"] for r in fixture if r["record"] == "final") == ["A1", "A3"], fixture
assert all(r["tags"] == {"station": "L3-07", "operator": "day-shift"} for r in fixture), fixture
assert len({r["run_id"] for r in d}) == 3, d
)PY"),
            "");
}

// A serial or port that several controllers have: refused with exit 2,
// nothing logged, nothing sent to any controller.
TEST_F(CliTraceTest, SeveralMatchingIsRefused) {
  const e2e::Result r = RunScript({"--controller", "--serial", "DUP-1", "--port-path", "1-1.2",
                                   "--controller", "--serial", "DUP-1", "--port-path", "1-1.3"},
                                  "CLI --serial DUP-1 --json > dup.json 2>dup.err; echo dup=$?");
  EXPECT_NE(r.out.find("dup=2\n"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(CheckJson(ReadText(Dir() / "dup.json"), R"PY(
assert d["result"] == "refused" and d["error"] == "several_controllers" and d["count"] == 2, d
assert d["exit_code"] == 2 and d["detail"] == "--serial DUP-1", d
assert [c["port"] for c in d["controllers"]] == ["1-1.2", "1-1.3"], d
)PY",
                      "refusal"),
            "");
  EXPECT_NE(ReadText(Dir() / "dup.err").find("2 accepted controllers have USB serial DUP-1"),
            std::string::npos);
  EXPECT_FALSE(e2e::fs::exists(Dir() / "fwupgrade-cli.log")) << r.log;
  EXPECT_FALSE(e2e::fs::exists(Dir() / "fwupgrade-runs.jsonl"));
  for (int i : {0, 1}) {
    EXPECT_EQ(ControllerField(r.report, i, "r2"), "0") << r.report;
    EXPECT_EQ(ControllerField(r.report, i, "r13"), "0") << r.report;
  }
}

// A serial or port that no controller has is a missing controller, as a
// --device with none there: no_controller, exit 1, a result line and a
// journal record; with --all the others named are written all the same.
TEST_F(CliTraceTest, NoneMatchingIsAMissingController) {
  const e2e::Result r =
      RunScript({"--controller", "--serial", "SN-1", "--port-path", "1-1.2", "--controller", "--serial",
                 "SN-2", "--port-path", "1-1.3"},
                "CLI --serial NOPE --json > none.json 2>none.err; echo none=$?; "
                "CLI --port 9-9 > port.txt 2>&1; echo port=$?; "
                "CLI --all --port 1-1.3 --port 9-9 --json > all.json 2>all.err; echo all=$?");
  EXPECT_NE(r.out.find("none=1\nport=1\nall=1\n"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(CheckJson(ReadText(Dir() / "none.json"), R"PY(
assert d["result"] == "fail" and d["exit_code"] == 1 and d["error"] == "no_controller", d
assert d["detail"] == "--serial NOPE", d
assert d["message"] == "No accepted controller has USB serial NOPE (2 found; see --list)", d
assert d["log_written"] is True and d["journal_written"] is True, d
)PY",
                      "run"),
            "");
  EXPECT_NE(ReadText(Dir() / "port.txt").find("Error        no_controller: --port 9-9"), std::string::npos)
      << ReadText(Dir() / "port.txt");
  EXPECT_EQ(CheckJson(ReadText(Dir() / "all.json"), R"PY(
assert d["exit_code"] == 1 and d["count"] == 2 and d["passed"] == 1, d
one, none = d["controllers"]
assert one["result"] == "pass" and one["controller"]["port"] == "1-1.3", one
assert none["error"] == "no_controller" and none["detail"] == "--port 9-9", none
)PY",
                      "all"),
            "");
  // One line per attempt: the two missing ones and the two of --all.
  EXPECT_EQ(LogLines(r.log, " Fail"), 3) << r.log;
  EXPECT_EQ(LogLines(r.log, " Pass"), 1) << r.log;
  EXPECT_EQ(CheckJson(
                "[" +
                    [&] {
                      std::string lines = ReadText(Dir() / "fwupgrade-runs.jsonl"), joined;
                      for (char c : lines) joined += c == '\n' ? ',' : c;
                      if (!joined.empty() && joined.back() == ',') joined.pop_back();
                      return joined;
                    }() +
                    "]",
                R"PY(
final = [x for x in d if x["record"] == "final"]
missing = [x["detail"] for x in final if x["error"] == "no_controller"]
assert missing == ["--serial NOPE", "--port 9-9", "--port 9-9"], final
)PY"),
            "");
  EXPECT_EQ(ControllerField(r.report, 0, "r13"), "0") << r.report;
  EXPECT_EQ(ControllerField(r.report, 1, "r13"), "384") << r.report;
}

// A run killed during its write (power lost, the station's watchdog) leaves
// the started record: the board it was writing is known to be half-written.
TEST_F(CliTraceTest, KilledMidWriteLeavesTheStartedRecord) {
  const e2e::Process p =
      StartUnderEmulator({"--controller", "--serial", "SN-0042", "--port-path", "1-1.3", "--latency", "20"},
                         {"--tag", "order=WO-17"});
  const e2e::fs::path journal = Dir() / "fwupgrade-runs.jsonl";
  ASSERT_TRUE(e2e::WaitForText(journal, "\"record\":\"started\"")) << ReadText(p.err);
  ASSERT_TRUE(e2e::WaitForText(p.err, "Progress  10 %")) << ReadText(p.err);
  const std::optional<pid_t> cli = e2e::ChildOf(p.pid);
  ASSERT_TRUE(cli.has_value());
  ASSERT_EQ(kill(*cli, SIGKILL), 0);
  const e2e::Result r = Collect(p);
  EXPECT_EQ(r.code, 128 + SIGKILL) << r.err;
  EXPECT_EQ(LogLines(r.log, " Pass") + LogLines(r.log, " Fail"), 0) << r.log;
  const std::string text = ReadText(journal);
  EXPECT_EQ(CheckJson(text, R"PY(
assert d["record"] == "started" and d["result"] is None, d
assert d["controller"]["serial"] == "SN-0042" and d["controller"]["port"] == "1-1.3", d
assert d["tags"]["order"] == "WO-17" and d["calibration_merged"] is True, d
)PY"),
            "")
      << text;
  const int written = std::stoi(ControllerField(r.report, 0, "r13_ok"));
  EXPECT_GT(written, 0);
  EXPECT_LT(written, 384) << "the write was cut";
}

}  // namespace
