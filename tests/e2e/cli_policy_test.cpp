// fwupgrade-cli's gate before every write, end to end under the emulator:
// the station's version policy over every pair of versions and every
// setting, the approved list, and --dry-run. The stored image is 1.0 of
// 2024-06-17; each board reports its version in report 2 (--report2).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_e2e_util.h"

namespace e2e {
namespace {

// The boards of the table, one per pair of versions, as report 2 gives
// them (day, month, year, version, ...) and the USB serial they carry.
struct Board {
  const char* serial;
  const char* report2;
  const char* order;  // the image against the board
};
const Board kBoards[] = {
    {"OLDER", "27071030000001", "older"},           // 3.0 of 2010-07-27: the image is older
    {"SAME", "17062410000001", "same"},             // 1.0 of 2024-06-17, another build
    {"NEWER", "17062409000001", "newer"},           // 0.9 of 2024-06-17
    {"BLANK", "FFFFFFFF000001", "not_comparable"},  // a blank board
};

class CliPolicyTest : public CliE2eTest {
 protected:
  void Settings(const std::string& ini) { WriteBytes(Dir() / "fwupgrade.ini", {ini.begin(), ini.end()}); }

  static std::vector<std::string> FourBoards() {
    std::vector<std::string> args;
    int port = 1;
    for (const Board& b : kBoards) {
      args.insert(args.end(), {"--controller", "--serial", b.serial, "--report2", b.report2, "--port-path",
                               "1-1." + std::to_string(port++)});
    }
    return args;
  }

  // Each journal line as one array.
  std::string Journal() {
    std::string out;
    std::istringstream in(ReadText(Dir() / "fwupgrade-runs.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out += (out.empty() ? "" : ",") + line;
    return "[" + out + "]";
  }

  void Fresh() {
    std::filesystem::remove(Dir() / "fwupgrade-cli.log");
    std::filesystem::remove(Dir() / "fwupgrade-runs.jsonl");
  }
};

// Every pair of versions under every setting, through --all (each board
// is an attempt of its own): the result, the exit code, the log, the
// record, and the report 13 count of each board.
TEST_F(CliPolicyTest, VersionPolicyTable) {
  struct Case {
    const char* name;
    const char* ini;
    std::vector<std::string> flags;
    // Per board (older, same, newer, not comparable): the result word.
    std::vector<std::string> results;
    int exitCode;
  };
  const Case cases[] = {
      {"no policy writes every board", "", {}, {"pass", "pass", "pass", "pass"}, 0},
      {"Older=refuse", "[Policy]\nOlder=refuse\n", {}, {"fail", "pass", "pass", "pass"}, 1},
      {"Same=skip", "[Policy]\nSame=skip\n", {}, {"pass", "skipped", "pass", "pass"}, 0},
      {"both", "[Policy]\nOlder=refuse\nSame=skip\n", {}, {"fail", "skipped", "pass", "pass"}, 1},
      {"--allow-older",
       "[Policy]\nOlder=refuse\nSame=skip\n",
       {"--allow-older"},
       {"pass", "skipped", "pass", "pass"},
       0},
      {"--reinstall",
       "[Policy]\nOlder=refuse\nSame=skip\n",
       {"--reinstall"},
       {"fail", "pass", "pass", "pass"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Settings(c.ini);
    std::vector<std::string> args{"--all", "--json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Result r = RunUnderEmulator(FourBoards(), args);
    EXPECT_EQ(r.code, c.exitCode) << r.out << r.err;
    int pass = 0, fail = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(kBoards[i].serial);
      const bool written = c.results[i] == "pass";
      pass += written ? 1 : 0;
      fail += c.results[i] == "fail" ? 1 : 0;
      // No report 13 reaches a refused or skipped board.
      EXPECT_EQ(ControllerField(r.report, static_cast<int>(i), "r13"), written ? "384" : "0") << r.report;
    }
    // A skipped board gets no line in the result log; a refused one a Fail.
    EXPECT_EQ(LogLines(r.log, " Pass"), pass) << r.log;
    EXPECT_EQ(LogLines(r.log, " Fail"), fail) << r.log;
    const std::string expected = "{" + [&] {
      std::string m;
      for (std::size_t i = 0; i < 4; ++i)
        m += std::string(i ? "," : "") + "'" + kBoards[i].serial + "':('" + c.results[i] + "','" +
             kBoards[i].order + "')";
      return m;
    }() + "}";
    const std::string allowOlder =
        std::find(c.flags.begin(), c.flags.end(), "--allow-older") != c.flags.end() ? "True" : "False";
    const std::string reinstall =
        std::find(c.flags.begin(), c.flags.end(), "--reinstall") != c.flags.end() ? "True" : "False";
    EXPECT_EQ(
        CheckJson(
            r.out,
            "want = " + expected +
                "\n"
                "got = {e['controller']['serial']: (e['result'], e['version_check']['order']) "
                "for e in d['controllers']}\n"
                "assert got == want, (got, want)\n"
                "assert d['skipped'] == sum(1 for v in want.values() if v[0] == 'skipped'), d\n"
                "for e in d['controllers']:\n"
                "    assert e['allow_older'] is " +
                allowOlder + " and e['reinstall'] is " + reinstall +
                ", e\n"
                "    if e['result'] == 'fail':\n"
                "        assert e['error'] == 'image_older' and e['exit_code'] == 1, e\n"
                "        assert 'controller 3.0 (2010-07-27)' in e['detail'], e\n"
                "    if e['result'] == 'skipped':\n"
                "        assert e['exit_code'] == 0 and e['error'] is None and not e['log_written'], e\n",
            "all"),
        "");
    // The journal: one final record per board with the same finding; a
    // started record only where a packet went out.
    EXPECT_EQ(
        CheckJson(Journal(),
                  "want = " + expected +
                      "\n"
                      "final = {r['controller']['serial']: (r['result'], r['version_check']['order']) "
                      "for r in d if r['record'] == 'final'}\n"
                      "assert final == want, (final, want)\n"
                      "started = sorted(r['controller']['serial'] for r in d if r['record'] == 'started')\n"
                      "assert started == sorted(k for k, v in want.items() if v[0] == 'pass'), started\n"
                      "for r in d:\n"
                      "    assert r['allow_older'] is " +
                      allowOlder + " and r['reinstall'] is " + reinstall +
                      ", r\n"
                      "    if r['controller']['serial'] == 'BLANK':\n"
                      "        assert r['version_check']['board'].startswith('unreadable'), r\n"),
        "");
  }
}

// The single run and --watch follow the same policy.
TEST_F(CliPolicyTest, SingleRunAndWatchFollowThePolicy) {
  Settings("[Policy]\nOlder=refuse\nSame=skip\n");
  {
    const Result r = RunUnderEmulator({"--report2", kBoards[0].report2}, {});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Error        image_older: image 1.0 (2024-06-17), controller 3.0 (2010-07-27)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(ControllerField(r.report, 0, "r13"), "0");
  }
  Fresh();
  {
    const Result r = RunUnderEmulator({"--report2", kBoards[1].report2}, {"--json"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(ControllerField(r.report, 0, "r13"), "0");
    EXPECT_EQ(LogLines(r.log, " Pass") + LogLines(r.log, " Fail"), 0) << r.log;
    EXPECT_EQ(CheckJson(r.out, "assert d['result'] == 'skipped' and d['exit_code'] == 0, d", "run"), "");
  }
  Fresh();
  {
    // Two boards one after another in one slot: the same version is
    // skipped, the older one written (the station's Older=write).
    Settings("[Policy]\nSame=skip\n");
    const Result r =
        RunUnderEmulator({"--controller", "--serial", "S1", "--report2", kBoards[1].report2, "--port", "1",
                          "--leave-after-write", "0", "--leave-at", "1500", "--controller", "--serial", "S2",
                          "--port", "1", "--arrive-at", "1600"},
                         {"--watch", "--boards", "2"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(ControllerField(r.report, 0, "r13"), "0") << r.report;
    EXPECT_EQ(ControllerField(r.report, 1, "r13"), "384") << r.report;
    EXPECT_EQ(LogLines(r.log, " Pass"), 1) << r.log;
    EXPECT_NE(r.out.find("serial S1, firmware 1.0): Skipped"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("serial S2, firmware 3.0): Pass"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Result       Pass (1 of 2 boards passed, 1 skipped)"), std::string::npos) << r.out;
  }
}

// The approved list: the stored image is checked too, an unlisted image is
// refused before any packet, a listed one written, a malformed list refused
// naming its line.
TEST_F(CliPolicyTest, ApprovedImages) {
  const std::string stored = "9a8d4aaecc3e77c7314a44d9a3e5cc822109e73b4b439c38a16ac1f8c5faf7c2";
  const std::string other(64, 'e');
  struct Case {
    const char* name;
    std::string list;
    int exitCode;
    std::string error;  // "" for a pass
    std::string detail;
  };
  const Case cases[] = {
      {"the stored image, not listed", "# release 2.0\n" + other + "\n", 1, "image_not_approved",
       "not approved"},
      {"a malformed list", other + "\n" + stored + " image.bin\n", 1, "approved_list_bad",
       "approved.txt line 2"},
      {"the stored image listed", "# release 1.0\n" + other + "\n" + stored + "  # 1.0\n", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Settings("[Policy]\nApprovedImages=approved.txt\n");
    WriteBytes(Dir() / "approved.txt", {c.list.begin(), c.list.end()});
    const Result r = RunUnderEmulator({}, {"--json"});
    EXPECT_EQ(r.code, c.exitCode) << r.out << r.err;
    EXPECT_EQ(ControllerField(r.report, 0, "r13"), c.error.empty() ? "384" : "0") << r.report;
    if (c.error.empty()) {
      EXPECT_EQ(CheckJson(r.out, "assert d['result'] == 'pass', d", "run"), "");
    } else {
      EXPECT_EQ(CheckJson(r.out,
                          "assert d['error'] == '" + c.error + "' and '" + c.detail +
                              "' in d['detail'] and d['exit_code'] == 1, d",
                          "run"),
                "");
    }
  }
}

// --all --dry-run against a fixture of three: what it would write to
// which board, nothing sent for the write, no result line, a dry_run
// record per board.
TEST_F(CliPolicyTest, DryRunOfAFixtureOfThree) {
  Settings("[Slots]\n1-1.1=A1\n1-1.2=A2\n1-1.3=A3\n");
  std::vector<std::string> emulator;
  for (int i = 1; i <= 3; ++i)
    emulator.insert(emulator.end(), {"--controller", "--serial", "SN-" + std::to_string(i), "--port-path",
                                     "1-1." + std::to_string(i)});
  const Result r = RunUnderEmulator(emulator, {"--all", "--dry-run"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ControllerField(r.report, i, "r13"), "0") << r.report;
    // Discovery's look and the identification's open, never the write's
    // reopen: one identity get and one configuration read (16 packets).
    EXPECT_EQ(ControllerField(r.report, i, "opens"), "2") << r.report;
    EXPECT_EQ(ControllerField(r.report, i, "r2"), "1") << r.report;
    EXPECT_EQ(ControllerField(r.report, i, "r7"), "16") << r.report;
    const std::string n = std::to_string(i + 1);
    EXPECT_NE(r.out.find("would write image stored in the program (version 1.0 (2024-06-17), sha256 "
                         "9a8d4aaecc3e77c7314a44d9a3e5cc822109e73b4b439c38a16ac1f8c5faf7c2) to board SN-" +
                         n + " in slot A" + n + ", which has version 3.0 (2010-07-27)"),
              std::string::npos)
        << r.out;
  }
  EXPECT_NE(r.out.find("Result       Pass (3 of 3 would be written)"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(Dir() / "fwupgrade-cli.log")) << r.log;
  EXPECT_EQ(CheckJson(Journal(),
                      "assert len(d) == 3 and all(r['record'] == 'dry_run' and r['result'] == 'would_write' "
                      "and r['packets_written'] == 0 and r['log_key'] is None for r in d), d\n"
                      "assert sorted(r['controller']['slot'] for r in d) == ['A1', 'A2', 'A3'], d\n"),
            "");
}

// --serials: a fixture writes only the boards its list names; a list that
// cannot be read is refused before anything is sent.
TEST_F(CliPolicyTest, SerialsChooseTheBoardsOfAFixture) {
  std::vector<std::string> emulator;
  for (int i = 1; i <= 3; ++i)
    emulator.insert(emulator.end(), {"--controller", "--serial", "SN-" + std::to_string(i)});
  const std::string list = "SN-1\n  # SN-2 waits for its rework\nSN-3  # the last\n";
  WriteBytes(Dir() / "serials.txt", {list.begin(), list.end()});
  const Result r = RunUnderEmulator(emulator, {"--all", "--serials", (Dir() / "serials.txt").string()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(ControllerField(r.report, 0, "r13"), "384") << r.report;
  EXPECT_EQ(ControllerField(r.report, 1, "r13"), "0") << r.report;
  EXPECT_EQ(ControllerField(r.report, 1, "r2"), "0") << "left alone: not even identified\n" << r.report;
  EXPECT_EQ(ControllerField(r.report, 2, "r13"), "384") << r.report;
  EXPECT_NE(r.out.find("Left alone   /dev/fwemu/hidraw1 (serial SN-2 is not in " +
                       (Dir() / "serials.txt").string() + ")"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(LogLines(r.log, " Pass"), 2) << r.log;
  EXPECT_EQ(
      CheckJson(Journal(), "assert sorted({r['controller']['serial'] for r in d}) == ['SN-1', 'SN-3'], d"),
      "");

  Fresh();
  const Result missing = RunUnderEmulator(emulator, {"--all", "--serials", (Dir() / "none.txt").string()});
  EXPECT_EQ(missing.code, 2) << missing.out << missing.err;
  EXPECT_NE(missing.err.find("none.txt cannot be read"), std::string::npos) << missing.err;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ControllerField(missing.report, i, "r2"), "0") << missing.report;
  EXPECT_FALSE(std::filesystem::exists(Dir() / "fwupgrade-cli.log"));
}

}  // namespace
}  // namespace e2e
