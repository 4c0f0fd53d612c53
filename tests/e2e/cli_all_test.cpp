// fwupgrade-cli --all against a fixture of emulated controllers: every
// controller written at once, each through the single run's steps, one
// result line each, and a controller that fails, vanishes or hangs never
// disturbing another's write.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_e2e_util.h"

namespace e2e {
namespace {

class CliAllTest : public CliE2eTest {
 protected:
  // JSON lines joined with commas, for reading as one array.
  static std::string Joined(const std::string& lines) {
    std::string out;
    std::size_t start = 0;
    while (start < lines.size()) {
      std::size_t end = lines.find('\n', start);
      if (end == std::string::npos) end = lines.size();
      if (end > start) out += (out.empty() ? "" : ",") + lines.substr(start, end - start);
      start = end + 1;
    }
    return out;
  }

  // The flash digest of a good single write of the stored image to a
  // default controller: what every passing controller of a fixture holds.
  std::string ReferenceDigest() {
    const Result single = RunUnderEmulator({}, {});
    EXPECT_EQ(single.code, 0) << single.out << single.err;
    return ControllerField(single.report, 0, "flash_sha256");
  }

  // Runs `script` with sh inside one emulator with `emulatorArgs`; CLI in
  // the script stands for the program's path.
  Result RunScriptUnderEmulator(const std::vector<std::string>& emulatorArgs, std::string script) {
    for (std::size_t at; (at = script.find("CLI")) != std::string::npos;)
      script.replace(at, 3, Cli().string());
    std::vector<std::string> argv{m_emulate,   "--quiet", "--report", (m_dir / "report.txt").string(),
                                  "--timeout", "120"};
    argv.insert(argv.end(), emulatorArgs.begin(), emulatorArgs.end());
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
    return Collect(Start(argv, m_dir / "out.txt", m_dir / "err.txt"));
  }
};

TEST_F(CliAllTest, FourControllersOneUnpluggedAtPacket100) {
  const std::string reference = ReferenceDigest();
  ASSERT_EQ(reference.size(), 64u);
  std::filesystem::remove(Dir() / "fwupgrade-cli.log");
  std::filesystem::remove(Dir() / "fwupgrade-runs.jsonl");
  const Result r = RunUnderEmulator(
      {"--controller", "--controller", "--unplug-after", "100", "--controller", "--controller"},
      {"--all", "--json"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(LogLines(r.log, " Pass"), 3) << r.log;
  EXPECT_EQ(LogLines(r.log, " Fail"), 1) << r.log;
  for (int i : {0, 2, 3}) {
    EXPECT_EQ(ControllerField(r.report, i, "flash_sha256"), reference) << "controller " << i << "\n"
                                                                       << r.report;
    EXPECT_EQ(ControllerField(r.report, i, "r13_ok"), "384") << i;
    EXPECT_EQ(ControllerField(r.report, i, "other"), "0") << i;
  }
  EXPECT_EQ(ControllerField(r.report, 1, "r13_ok"), "100") << r.report;
  EXPECT_EQ(CheckJson(r.out, R"PY(
assert d["result"] == "fail" and d["exit_code"] == 1 and d["count"] == 4 and d["passed"] == 3, d
c = d["controllers"]
assert [e["result"] for e in c] == ["pass", "fail", "pass", "pass"], c
assert c[1]["error"] == "device_gone" and c[1]["detail"] == "packet 101 of 384", c[1]
assert c[1]["packets_written"] == 100 and c[1]["message"] == "Write Firmware Code Fail !!", c[1]
assert len({e["controller"]["path"] for e in c}) == 4, c
)PY",
                      "all"),
            "");
  // Two journal records per controller, the started one before its first
  // packet and the final one, with the same run id; each controller's own
  // USB serial and the one image.
  const std::string journal = ReadText(Dir() / "fwupgrade-runs.jsonl");
  EXPECT_EQ(CheckJson("[" + Joined(journal) + "]", R"PY(
started = [r for r in d if r["record"] == "started"]
d = [r for r in d if r["record"] == "final"]
assert len(started) == 4 and len(d) == 4, (started, d)
assert {r["run_id"] for r in started} == {r["run_id"] for r in d} and len({r["run_id"] for r in d}) == 4, d
assert all(r["result"] is None and r["calibration_merged"] for r in started), started
assert sorted(r["result"] for r in d) == ["fail", "pass", "pass", "pass"], d
assert len({r["controller"]["serial"] for r in d}) == 4, d
assert len({r["image"]["sha256"] for r in d}) == 1 and all(r["front_end"] == "cli" for r in d), d
assert [r["error"] for r in d if r["result"] == "fail"] == ["device_gone"], d
# The same message and detail as the run JSON's entry of that controller.
assert [(r["message"], r["detail"]) for r in d if r["result"] == "fail"] == \
    [("Write Firmware Code Fail !!", "packet 101 of 384")], d
)PY"),
            "");
}

// A fixture past the 50 open nodes of Debian 12's umockdev preload: 64
// controllers written at once, each flash exactly the image, each board's
// own line and record.
TEST_F(CliAllTest, SixtyFourControllersEveryFlashExact) {
  constexpr int kCount = 64;
  if (FW_EMULATE_MAX_INTERFACES < kCount)
    GTEST_SKIP()
        << "this build's emulator allows " << FW_EMULATE_MAX_INTERFACES
        << " interfaces (the system's umockdev preload; ./dev.sh deps fetches the source of its own)";
  const std::string reference = ReferenceDigest();
  ASSERT_EQ(reference.size(), 64u);
  std::filesystem::remove(Dir() / "fwupgrade-cli.log");
  std::filesystem::remove(Dir() / "fwupgrade-runs.jsonl");
  const Result r = RunUnderEmulator(std::vector<std::string>(kCount, "--controller"), {"--all", "--json"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(LogLines(r.log, " Pass"), kCount) << r.log;
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(ControllerField(r.report, i, "flash_sha256"), reference) << "controller " << i << "\n"
                                                                       << r.report;
    EXPECT_EQ(ControllerField(r.report, i, "r13_ok"), "384") << i;
    EXPECT_EQ(ControllerField(r.report, i, "other"), "0") << i;
  }
  EXPECT_EQ(CheckJson(r.out, R"PY(
assert d["result"] == "pass" and d["exit_code"] == 0 and d["count"] == 64 and d["passed"] == 64, d
c = d["controllers"]
assert all(e["result"] == "pass" and e["packets_written"] == 384 for e in c), c
assert len({e["controller"]["path"] for e in c}) == 64, c
assert len({e["controller"]["serial"] for e in c}) == 64, c
)PY",
                      "all"),
            "");
  const std::string journal = ReadText(Dir() / "fwupgrade-runs.jsonl");
  EXPECT_EQ(CheckJson("[" + Joined(journal) + "]", R"PY(
final = [r for r in d if r["record"] == "final"]
assert len(final) == 64 and all(r["result"] == "pass" for r in final), final
assert len({r["run_id"] for r in final}) == 64 and len({r["controller"]["serial"] for r in final}) == 64, final
)PY"),
            "");
}

TEST_F(CliAllTest, ListDuringTheWritesSendsNothingAndSeesThemBusy) {
  const std::string reference = ReferenceDigest();
  const Result r = RunScriptUnderEmulator({"--controller", "--controller", "--controller", "--controller"},
                                          "cd " + Dir().string() +
                                              " && { CLI --all --json > all.json 2> all.err & sleep 1.5; "
                                              "CLI --list --json > list.json; wait $!; }");
  EXPECT_EQ(r.code, 0) << r.out << r.err << ReadText(Dir() / "all.err");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ControllerField(r.report, i, "flash_sha256"), reference) << "controller " << i << "\n"
                                                                       << r.report;
    EXPECT_EQ(ControllerField(r.report, i, "r2"), "2") << "only the writer identified controller " << i;
    EXPECT_EQ(ControllerField(r.report, i, "other"), "0") << i;
  }
  EXPECT_EQ(CheckJson(ReadText(Dir() / "list.json"), R"PY(
assert d["count"] == 4, d
assert all(c["not_opened_because"] == "busy" and not c["opened"] for c in d["controllers"]), d
)PY",
                      "list"),
            "");
}

// Two programs started at once for the one controller: one writes it, the
// other finds it busy, sends nothing and fails; the flash is exact.
TEST_F(CliAllTest, TwoWritersOnOneControllerOneIsRefused) {
  const std::string reference = ReferenceDigest();
  std::filesystem::remove(Dir() / "fwupgrade-cli.log");
  const Result r = RunScriptUnderEmulator(
      {}, "cd " + Dir().string() +
              " && { CLI --json > a.json 2>/dev/null & CLI --json > b.json 2>/dev/null; "
              "wait $!; true; }");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ControllerField(r.report, 0, "flash_sha256"), reference) << r.report;
  EXPECT_EQ(ControllerField(r.report, 0, "r2"), "2") << "only one program identified and wrote it";
  EXPECT_EQ(ControllerField(r.report, 0, "r13"), "384") << r.report;
  EXPECT_EQ(LogLines(r.log, " Pass"), 1) << r.log;
  EXPECT_EQ(LogLines(r.log, " Fail"), 1) << r.log;
  EXPECT_EQ(CheckJson("[" + ReadText(Dir() / "a.json") + "," + ReadText(Dir() / "b.json") + "]", R"PY(
assert sorted(x["result"] for x in d) == ["fail", "pass"], d
assert [x["error"] for x in d if x["result"] == "fail"] == ["device_busy"], d
)PY",
                      "run"),
            "");
}

// No variable moves a controller's lock: three programs at once, each told
// a lock folder of its own, the third also another testbed name (a link to
// the testbed, under which umockdev shows it nothing). One writes, one is
// busy, the third is busy or finds no controller; nothing else is sent.
TEST_F(CliAllTest, LockVariablesDoNotSplitOneControllersLock) {
  const std::string reference = ReferenceDigest();
  std::filesystem::remove(Dir() / "fwupgrade-cli.log");
  const Result r = RunScriptUnderEmulator(
      {},
      "cd " + Dir().string() +
          " && mkdir -p locks-a locks-c && ln -sfn \"$UMOCKDEV_DIR\" testbed-link && { "
          "FWUPGRADE_LOCK_DIR=$PWD/locks-a CLI --json > a.json 2>/dev/null & "
          "FWUPGRADE_LOCK_DIR=$PWD/locks-c UMOCKDEV_DIR=$PWD/testbed-link CLI --json > c.json 2>/dev/null & "
          "FWUPGRADE_LOCK_DIR=/tmp CLI --json > b.json 2>/dev/null; "
          "wait; true; }");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ControllerField(r.report, 0, "flash_sha256"), reference) << r.report;
  EXPECT_EQ(ControllerField(r.report, 0, "r2"), "2") << "only one program identified and wrote it";
  EXPECT_EQ(ControllerField(r.report, 0, "r13"), "384") << r.report;
  EXPECT_EQ(LogLines(r.log, " Pass"), 1) << r.log;
  EXPECT_EQ(LogLines(r.log, " Fail"), 2) << r.log;
  EXPECT_EQ(CheckJson("[" + ReadText(Dir() / "a.json") + "," + ReadText(Dir() / "b.json") + "," +
                          ReadText(Dir() / "c.json") + "]",
                      R"PY(
assert sorted(x["result"] for x in d) == ["fail", "fail", "pass"], d
assert "device_busy" in [x["error"] for x in d[:2]], d
assert d[2]["error"] in ("device_busy", "no_controller"), d
)PY"),
            "");
}

// What can sit where a controller's lock lives, against two writers of one
// controller started 0.5 s apart: never are both written. A lock one of them
// can take leaves the other busy with nothing sent; anything planted at the
// lock's name (or in place of the lock folder) keeps the lock from both,
// which then send nothing and name what is in the way.
struct LockRow {
  const char* name;
  const char* plant;    // shell, with $f the lock file's path, $L the lock folder
  const char* blocker;  // in both refusals' detail; nullptr: one writer gets the lock
};

class CliLockRows : public CliAllTest, public ::testing::WithParamInterface<LockRow> {};

TEST_P(CliLockRows, NeverTwoWritersAndNothingSentWithoutTheLock) {
  const LockRow& row = GetParam();
  const std::string reference = ReferenceDigest();
  std::filesystem::remove(Dir() / "fwupgrade-cli.log");
  std::filesystem::remove(Dir() / "fwupgrade-runs.jsonl");
  // A listing takes the lock once, so its file shows the lock's name.
  const Result r = RunScriptUnderEmulator(
      {}, "cd " + Dir().string() + " && L=\"$UMOCKDEV_DIR/locks\" && CLI --list > /dev/null && " +
              "f=$(ls \"$L\"/fwupgrade-*.lock) && rm -f \"$f\" && " + row.plant +
              " && { CLI --json > a.json 2> a.err & sleep 0.5; CLI --json > b.json 2> b.err; wait; }; "
              "CLI --list > list.txt; cat a.err b.err >&2; true");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string both = "[" + ReadText(Dir() / "a.json") + "," + ReadText(Dir() / "b.json") + "]";
  if (row.blocker == nullptr) {
    EXPECT_EQ(ControllerField(r.report, 0, "flash_sha256"), reference) << r.report;
    EXPECT_EQ(ControllerField(r.report, 0, "r13"), "384") << r.report;
    EXPECT_EQ(ControllerField(r.report, 0, "r2"), "4")
        << "the two listings and one writer (which asks again before its configuration read) identified it";
    EXPECT_EQ(CheckJson(both, R"PY(
a, b = d
assert a["result"] == "pass" and a["packets_written"] == 384 and a["device_locked"] is True, a
assert b["error"] == "device_busy" and b["packets_written"] == 0 and not b["write_started"], b
assert "is held by process" in b["detail"], b
)PY"),
              "");
  } else {
    EXPECT_EQ(ControllerField(r.report, 0, "r13"), "0") << r.report;
    EXPECT_EQ(ControllerField(r.report, 0, "r2"), "1") << "only the first listing reached the controller";
    // The second listing shows the controller from the system's list alone,
    // and what keeps its lock.
    const std::string list = ReadText(Dir() / "list.txt");
    EXPECT_NE(list.find("(its lock cannot be taken: nothing was sent)"), std::string::npos) << list;
    EXPECT_NE(list.find(row.blocker), std::string::npos) << list;
    EXPECT_EQ(CheckJson(both, std::string(R"PY(
for x in d:
    assert x["result"] == "fail" and x["exit_code"] == 1 and x["error"] == "lock_failed", x
    assert x["packets_written"] == 0 and not x["write_started"] and x["device_locked"] is False, x
    assert ")PY") + row.blocker + R"PY(" in x["detail"] and x["detail"] == x["device_lock_problem"], x
)PY"),
              "");
    EXPECT_EQ(LogLines(r.log, " Fail"), 2) << r.log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Planted, CliLockRows,
    ::testing::Values(LockRow{"nothing", ":", nullptr}, LockRow{"no_lock_folder", "rm -rf \"$L\"", nullptr},
                      LockRow{"folder", "mkdir \"$f\"", "is a folder of user root, not a lock file"},
                      LockRow{"fifo", "mkfifo \"$f\"", "is a FIFO of user root, not a lock file"},
                      LockRow{"link", "ln -s \"$L/elsewhere\" \"$f\"", "is a symbolic link of user root"},
                      LockRow{"another_users_file", ": > \"$f\" && chown nobody \"$f\" && chmod 600 \"$f\"",
                              "is a file of user nobody outside group fwupgrade"},
                      LockRow{"lock_folder_a_file", "rm -rf \"$L\" && : > \"$L\"",
                              "locks is a file of user root, not a folder"}),
    [](const ::testing::TestParamInfo<LockRow>& info) { return std::string(info.param.name); });

TEST_F(CliAllTest, AHangingControllerDelaysNoOtherWrite) {
  const Result r = RunUnderEmulator(
      {"--controller", "--controller", "--hang-at-packet", "50:6000", "--controller"}, {"--all", "--json"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(LogLines(r.log, " Pass"), 2) << r.log;
  for (int i : {0, 2}) {
    EXPECT_EQ(ControllerField(r.report, i, "r13_ok"), "384") << i;
    // Pacing of the others is untouched by the one that stopped answering.
    EXPECT_GE(std::stod(ControllerField(r.report, i, "gap_min_ms")), 10.0) << r.report;
  }
  EXPECT_EQ(CheckJson(r.out, R"PY(
c = d["controllers"]
assert [e["result"] for e in c] == ["pass", "fail", "pass"], c
assert c[1]["error"] == "timed_out" and c[1]["detail"] == "packet 50 of 384", c[1]
)PY",
                      "all"),
            "");
}

// The deadline in the middle of a fixture's writes: every write still going
// is ended there and reported with its packet; the process ends at once.
TEST_F(CliAllTest, TheDeadlineEndsEveryWriteStillGoing) {
  const Result r = RunUnderEmulator({"--controller", "--latency", "20", "--controller", "--latency", "20"},
                                    {"--all", "--timeout", "3", "--json"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(LogLines(r.log, " Fail"), 2) << r.log;
  EXPECT_EQ(CheckJson(r.out, R"PY(
import re
assert d["result"] == "fail" and d["passed"] == 0 and 3.0 <= d["duration_s"] < 3.7, d
for e in d["controllers"]:
    m = re.fullmatch(r"packet (\d+) of 384; --timeout 3 s passed", e["detail"])
    assert e["error"] == "timed_out" and m and e["packets_written"] == int(m.group(1)) - 1, e
    assert e["write_started"] and 0 < e["packets_written"] < 384, e
)PY",
                      "all"),
            "");
  EXPECT_NE(r.err.find("Deadline     --timeout 3 s passed"), std::string::npos) << r.err;
  for (int i : {0, 1}) {
    const std::string ok = ControllerField(r.report, i, "r13_ok");
    EXPECT_TRUE(!ok.empty() && std::stoi(ok) > 0 && std::stoi(ok) < 384) << r.report;
  }
}

// One controller named twice, by a link and by its node: refused like any
// other command-line error (exit 2, nothing sent, nothing logged).
TEST_F(CliAllTest, OneControllerNamedTwiceIsRefused) {
  const Result list = RunUnderEmulator({}, {"--list", "--json"});
  ASSERT_EQ(list.code, 0) << list.err;
  const std::size_t at = list.out.find("\"path\":\"");
  ASSERT_NE(at, std::string::npos) << list.out;
  const std::string node = list.out.substr(at + 8, list.out.find('"', at + 8) - at - 8);
  std::filesystem::create_symlink(node, Dir() / "touch0");
  const std::string link = (Dir() / "touch0").string();
  const Result r = RunUnderEmulator({}, {"--all", "--device", link, "--device", node, "--json"});
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_EQ(r.log, "");
  EXPECT_FALSE(std::filesystem::exists(Dir() / "fwupgrade-runs.jsonl"));
  EXPECT_EQ(ControllerField(r.report, 0, "r2"), "0") << r.report;
  EXPECT_EQ(CheckJson(r.out, "assert d['error'] == 'usage' and d['detail'] == " + PyString(node) + ", d",
                      "refusal"),
            "");
}

}  // namespace
}  // namespace e2e
