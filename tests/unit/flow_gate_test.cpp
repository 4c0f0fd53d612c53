// The gate (flow/gate.h) against small programs of its own: what it tells
// the program, how each ending decides, the first stderr line as the
// record keeps it, and the root rule on the program's folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "flow/gate.h"
#include "platform/exepath.h"
#include "platform/who.h"
#include "posix_compat.h"

namespace {

namespace fs = std::filesystem;

// The process runner's own helper program, built beside the tests.
std::string Child() {
#ifdef _WIN32
  const char* name = "platform_process_child.exe";
#else
  const char* name = "platform_process_child";
#endif
  return (fs::path(platform::ExecutablePath()).parent_path() / name).string();
}

flow::GateBoard Board() {
  flow::GateBoard b;
  b.path = "/dev/hidraw3";
  b.serial = "SN\"7\x01";
  b.port = "1-1.2";
  b.slot = "A1";
  b.model = "7C60";
  b.firmwareBefore = "3.0 (2010-07-27)";
  b.imageSha256 = std::string(64, 'a');
  b.imageVersion = "1.0 (2024-06-17)";
  b.dryRun = true;
  return b;
}

TEST(FlowGateTest, TheBoardAsInputAndEnvironment) {
  EXPECT_EQ(
      flow::GateInput(Board()),
      "{\"schema\":1,\"path\":\"/dev/hidraw3\",\"serial\":\"SN\\\"7\\u0001\",\"port\":\"1-1.2\","
      "\"slot\":\"A1\",\"model\":\"7C60\",\"firmware_before\":\"3.0 (2010-07-27)\",\"image\":{\"sha256\":\"" +
          std::string(64, 'a') + "\",\"version\":\"1.0 (2024-06-17)\"},\"dry_run\":true}");
  EXPECT_EQ(flow::GateInput(flow::GateBoard{}),
            "{\"schema\":1,\"path\":null,\"serial\":null,\"port\":null,\"slot\":null,\"model\":null,"
            "\"firmware_before\":null,\"image\":{\"sha256\":null,\"version\":null},\"dry_run\":false}");
  const auto env = flow::GateEnvironment(Board());
  ASSERT_EQ(env.size(), 9u);
  EXPECT_EQ(env[1], (std::pair<std::string, std::string>{"FWUPGRADE_SERIAL", "SN\"7\x01"}));
  EXPECT_EQ(env[8], (std::pair<std::string, std::string>{"FWUPGRADE_DRY_RUN", "1"}));
}

TEST(FlowGateTest, TheFirstLineEscapedAndCut) {
  EXPECT_EQ(flow::GateLine("no\r\nmore"), "no");
  EXPECT_EQ(flow::GateLine("\x1b[31mred\xff\n"), "\\x1B[31mred\\xFF");
  EXPECT_EQ(flow::GateLine(""), "");
  const std::string cut = flow::GateLine(std::string(5000, 'z'));
  EXPECT_LE(cut.size(), flow::kMaxGateLineBytes);
  EXPECT_EQ(cut.substr(cut.size() - 8), "...(cut)");
}

// Only an exit status 0 writes the board; each other ending refuses it
// with how it ended and its first stderr line.
TEST(FlowGateTest, EachEndingDecides) {
  struct Row {
    std::vector<std::string> argv;
    bool passes;
    std::string end;
    std::string detailStart;
  };
  const std::string child = Child();
  const Row rows[] = {
      {{child, "exit", "0"}, true, "exit status 0", ""},
      {{child, "exit", "1"}, false, "exit status 1", "exit status 1"},
      {{child, "nonsense"}, false, "exit status 64", "exit status 64: unknown mode"},
      {{child, "junk"}, false, "exit status 3", "exit status 3: bad\\x1B[31m\\x01\\xFF\\xFExxx"},
#ifndef _WIN32
      {{child, "crash"}, false, "ended by SIGSEGV", "ended by SIGSEGV"},
#endif
      {{(fs::temp_directory_path() / "no such gate").string()}, false, "not started", "not started: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.argv.back());
    flow::GateSettings gate;
    gate.argv = row.argv;
    const flow::GateDecision d = flow::AskGate(gate, Board());
    EXPECT_EQ(d.outcome.Passed(), row.passes) << d.outcome.detail;
    EXPECT_EQ(d.check.decision, row.passes ? "write" : "refuse");
    EXPECT_EQ(d.check.end, row.end);
    EXPECT_EQ(d.check.program, row.argv.front());
    if (!row.passes) {
      EXPECT_EQ(flow::CodeOf(flow::ErrorOf(d.outcome)), std::string("refused_by_gate"));
      EXPECT_EQ(d.outcome.detail.substr(0, row.detailStart.size()), row.detailStart);
    }
  }
  // No gate: every board passes, nothing recorded.
  const flow::GateDecision none = flow::AskGate(flow::GateSettings{}, Board());
  EXPECT_TRUE(none.outcome.Passed());
  EXPECT_EQ(none.check.decision, "");
}

TEST(FlowGateTest, AHungGateIsRefusedAtItsDeadline) {
  flow::GateSettings gate;
  gate.argv = {Child(), "hang", (fs::temp_directory_path() / "fw_gate_hang_pid").string()};
  gate.timeout = std::chrono::milliseconds(300);
  const flow::GateDecision d = flow::AskGate(gate, Board());
  EXPECT_FALSE(d.outcome.Passed());
  EXPECT_EQ(d.check.end, "no answer within 0.3 s");
}

#ifndef _WIN32
// Root runs a gate only where root alone could have changed it.
TEST(FlowGateTest, TheRootRuleOnTheProgramAndItsFolders) {
  flow::GateSettings gate;
  gate.argv = {"/bin/true"};  // root's, in root's folders
  gate.rootOnly = true;
  if (!platform::RootOnlyProblem("/bin/true").empty()) GTEST_SKIP() << "/bin/true is not root's alone here";
  EXPECT_EQ(flow::GateProblem(gate), "");
  // Under the system's temporary folder, which anyone may write to.
  const fs::path mine = fs::temp_directory_path() / "fw_gate_rule";
  fs::create_directories(mine);
  fs::copy_file("/bin/true", mine / "gate", fs::copy_options::overwrite_existing);
  gate.argv = {(mine / "gate").string()};
  const std::string problem = flow::GateProblem(gate);
  EXPECT_NE(problem.find("is refused"), std::string::npos) << problem;
  const flow::GateDecision d = flow::AskGate(gate, Board());
  EXPECT_FALSE(d.outcome.Passed());
  EXPECT_EQ(d.check.end, "not run");
  EXPECT_EQ(d.outcome.detail.substr(0, 9), "not run: ");
  gate.rootOnly = false;
  EXPECT_EQ(flow::GateProblem(gate), "");
  fs::remove_all(mine);
}
#endif

}  // namespace
