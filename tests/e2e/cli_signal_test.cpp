// Stop signals sent to fwupgrade-cli: during the write they are held until
// it has ended (a half-flashed controller does not start again); before it
// they end the run at once, as failed, with the result line written. And
// the --timeout deadline, which ends a write that is still going.
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "cli_e2e_util.h"

namespace {

using e2e::CliE2eTest;
using e2e::Result;
using namespace std::chrono_literals;

class CliSignalTest : public CliE2eTest, public testing::WithParamInterface<int> {};

TEST_P(CliSignalTest, DuringTheWriteTheWriteIsFinished) {
  const int signo = GetParam();
  const e2e::Process p = StartUnderEmulator({}, {"--json"});
  // Plain progress lines reach stderr every tenth: 20 % is packet 77; at
  // 10 ms a packet, packet ~92 is 150 ms later.
  ASSERT_TRUE(e2e::WaitForText(p.err, "Progress  20 %")) << e2e::ReadText(p.err);
  std::this_thread::sleep_for(150ms);
  const std::optional<pid_t> cli = e2e::ChildOf(p.pid);
  ASSERT_TRUE(cli.has_value());
  // To the program itself: the launcher would stop it on a signal of its own.
  ASSERT_EQ(kill(*cli, signo), 0);
  std::this_thread::sleep_for(50ms);
  kill(*cli, signo);  // a second one changes nothing either

  const Result r = Collect(p);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(ControllerField(r.report, 0, "r13_ok"), "384") << r.report;
  EXPECT_EQ(LogLines(r.log, " Pass"), 1) << r.log;
  const std::string name = signo == SIGTERM ? "SIGTERM" : signo == SIGINT ? "SIGINT" : "SIGHUP";
  const std::string notice = "Signal received (" + name + "): finishing the firmware write first...\n";
  const std::size_t first = r.err.find(notice);
  EXPECT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(notice, first + 1), std::string::npos) << "said once";
  EXPECT_EQ(CheckJson(r.out,
                      "assert d['result'] == 'pass' and d['packets_written'] == 384, d\n"
                      "assert d['signal'] == '" +
                          name + "', d",
                      "run"),
            "");
  // The notice came while packets were still going out.
  const std::size_t notice30 = r.err.find("Progress  30 %");
  EXPECT_LT(first, notice30 == std::string::npos ? 0 : notice30) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, CliSignalTest, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == SIGTERM  ? "SIGTERM"
                                  : info.param == SIGINT ? "SIGINT"
                                                         : "SIGHUP";
                         });

TEST_F(CliE2eTest, DuringAFailingWriteTheRealResultIsReported) {
  // The write is cut by the controller at packet 200, after the signal came.
  const e2e::Process p = StartUnderEmulator({"--unplug-after", "200"}, {});
  ASSERT_TRUE(e2e::WaitForText(p.err, "Progress  20 %")) << e2e::ReadText(p.err);
  ASSERT_EQ(kill(e2e::ChildOf(p.pid).value_or(-1), SIGTERM), 0);
  const Result r = Collect(p);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Result       Fail: Write Firmware Code Fail !!\n"), std::string::npos) << r.out;
  EXPECT_EQ(ControllerField(r.report, 0, "r13_ok"), "200") << r.report;
  EXPECT_EQ(LogLines(r.log, " Fail"), 1) << r.log;
}

TEST_F(CliE2eTest, BeforeTheWriteTheRunEndsAtOnceAsFailed) {
  // Every report takes 300 ms longer: identification takes seconds.
  const e2e::Process p = StartUnderEmulator({"--latency", "300"}, {"--json"});
  std::optional<pid_t> cli;
  for (int i = 0; i < 200 && !cli; ++i, std::this_thread::sleep_for(10ms)) cli = e2e::ChildOf(p.pid);
  ASSERT_TRUE(cli.has_value());
  std::this_thread::sleep_for(800ms);  // inside the identity and configuration reports
  ASSERT_EQ(kill(*cli, SIGTERM), 0);
  const Result r = Collect(p);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // Counted in reports, not seconds: in 800 ms at 300 ms a report at most
  // three had begun, and one more may follow the signal; a run that went on
  // through identification asks 18 (reports 2 and 3, 16 configuration
  // packets), however slow the machine.
  int asked = 0;
  for (const char* report : {"r2", "r3", "r7"})
    asked += std::stoi("0" + ControllerField(r.report, 0, report));
  EXPECT_LE(asked, 4) << "ends at once, not after identification: " << r.report;
  EXPECT_EQ(LogLines(r.log, " Fail"), 1) << r.log;
  EXPECT_EQ(ControllerField(r.report, 0, "r13"), "0") << r.report;
  EXPECT_EQ(CheckJson(r.out,
                      "assert d['result'] == 'fail' and d['exit_code'] == 1, d\n"
                      "assert d['message'] == 'Interrupted by SIGTERM before the firmware write', d\n"
                      "assert d['signal'] == 'SIGTERM' and not d['write_started'], d",
                      "run"),
            "");
}

// --timeout: a deadline for the whole run. Each report 20 ms late makes a
// write of about 12 s; the deadline ends it where it is (the controller is
// left half-written), releases a stop signal held since, or ends the run
// before the write when identification is still going.
struct Deadline {
  const char* name;
  std::vector<std::string> emulator;
  std::vector<std::string> cli;
  double seconds;     // the --timeout given
  int signalAfterMs;  // SIGTERM this long after the start; -1: none
  bool inTheWrite;    // the deadline falls in the write
};

class CliDeadlineTest : public CliE2eTest, public testing::WithParamInterface<Deadline> {};

TEST_P(CliDeadlineTest, EndsTheRunAtTheDeadline) {
  const Deadline& c = GetParam();
  std::vector<std::string> cli = c.cli;
  cli.insert(cli.end(), {"--json"});
  const e2e::Process p = StartUnderEmulator(c.emulator, cli);
  if (c.signalAfterMs >= 0) {
    std::optional<pid_t> child;
    for (int i = 0; i < 200 && !child; ++i, std::this_thread::sleep_for(10ms)) child = e2e::ChildOf(p.pid);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(e2e::WaitForText(p.err, "Progress")) << "the write has started";
    std::this_thread::sleep_for(std::chrono::milliseconds(c.signalAfterMs));
    ASSERT_EQ(kill(*child, SIGTERM), 0);
  }
  const Result r = Collect(p);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(LogLines(r.log, " Fail"), 1) << r.log;
  std::string check =
      "assert d['error'] == 'timed_out' and d['result'] == 'fail', d\n"
      "assert " +
      std::to_string(c.seconds) + " <= d['duration_s'] < " + std::to_string(c.seconds + 0.7) + ", d\n";
  check += c.signalAfterMs >= 0 ? "assert d['signal'] == 'SIGTERM', d\n" : "assert d['signal'] is None, d\n";
  if (c.inTheWrite) {
    check += R"PY(
import re
m = re.fullmatch(r"packet (\d+) of 384; --timeout \d+ s passed", d["detail"])
assert m and d["write_started"] and d["packets_written"] == int(m.group(1)) - 1, d
assert 0 < d["packets_written"] < 384 and d["message"] == "Write Firmware Code Fail !!", d
)PY";
  } else {
    check += "assert not d['write_started'] and d['detail'].endswith('passed before the write'), d\n";
  }
  EXPECT_EQ(CheckJson(r.out, check, "run"), "");
  const int written =
      ControllerField(r.report, 0, "r13_ok").empty() ? -1 : std::stoi(ControllerField(r.report, 0, "r13_ok"));
  if (c.inTheWrite) {
    EXPECT_NE(r.err.find("the controller is half-written"), std::string::npos) << r.err;
    EXPECT_GT(written, 0) << r.report;
    EXPECT_LT(written, 384) << r.report;
  } else {
    EXPECT_EQ(ControllerField(r.report, 0, "r13"), "0") << r.report;
  }
  // The journal says the same (after the started record of a write that began).
  std::string journal = e2e::ReadText(Dir() / "fwupgrade-runs.jsonl");
  for (std::size_t at; (at = journal.find("}\n{")) != std::string::npos;) journal.replace(at, 3, "},{");
  EXPECT_EQ(CheckJson("[" + journal + "]",
                      "d = [r for r in d if r['record'] == 'final']\n"
                      "assert len(d) == 1 and d[0]['error'] == 'timed_out', d"),
            "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliDeadlineTest,
    testing::Values(
        Deadline{"DuringTheWrite", {"--latency", "20"}, {"--timeout", "3"}, 3, -1, true},
        Deadline{"HeldSignalIsReleasedAtTheDeadline", {"--latency", "20"}, {"--timeout", "3"}, 3, 300, true},
        Deadline{"BeforeTheWrite", {"--latency", "300"}, {"--timeout", "1"}, 1, -1, false}),
    [](const testing::TestParamInfo<Deadline>& info) { return info.param.name; });

// A listing stopped by a signal still gives its one JSON object, and no
// result line (a listing writes none).
TEST_F(CliE2eTest, AListingStoppedByASignalSaysSo) {
  const e2e::Process p = StartUnderEmulator({"--latency", "600"}, {"--list", "--json"});
  std::optional<pid_t> cli;
  for (int i = 0; i < 200 && !cli; ++i, std::this_thread::sleep_for(10ms)) cli = e2e::ChildOf(p.pid);
  ASSERT_TRUE(cli.has_value());
  std::this_thread::sleep_for(800ms);  // inside the identity reports (600 ms each)
  ASSERT_EQ(kill(*cli, SIGTERM), 0);
  const Result r = Collect(p);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.log, "");
  ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_EQ(CheckJson(r.out, "assert d['error'] == 'interrupted' and d['detail'] == 'SIGTERM', d", "list"),
            "");
}

// A deadline the run does not reach changes nothing.
TEST_F(CliE2eTest, ADeadlineNotReachedChangesNothing) {
  const Result r = RunUnderEmulator({}, {"--timeout", "60", "--json"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(CheckJson(r.out, "assert d['result'] == 'pass' and d['packets_written'] == 384, d", "run"), "");
}

}  // namespace
