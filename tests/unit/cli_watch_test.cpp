// fwupgrade-cli --watch over the in-process controller host, whose list the
// watch polls: boards that come and go while it runs, each written once
// per attachment on a worker of its own (ThreadSanitizer runs this too).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/run.h"
#include "emulator/controller_model.h"
#include "emulator/in_process_hid.h"
#include "platform/exepath.h"
#include "platform/forwarding_hid.h"
#include "platform/hid.h"
#include "platform/sleep.h"
#include "station/paths.h"

namespace {

using namespace std::chrono_literals;

// Called once RunCli has returned, and in the threaded test after the join, so nothing is writing
// to the stream while it is rewound.
std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// The search resumes one character after each match, so overlapping matches count as well.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Report 13 packets the controller took.
int FirmwarePackets(const emu::ControllerModel& model) {
  int n = 0;
  for (const emu::Exchange& e : model.Record())
    n += e.direction == emu::Direction::Set && e.reportId == 13 && e.outcome == emu::Outcome::Ok ? 1 : 0;
  return n;
}
// Counts reads of report 2 whatever their outcome, so a failed or repeated identification would
// show up too.
int IdentityReads(const emu::ControllerModel& model) {
  int n = 0;
  for (const emu::Exchange& e : model.Record())
    n += e.direction == emu::Direction::Get && e.reportId == 2 ? 1 : 0;
  return n;
}

// Polls from the test's thread while the watch runs on another. A condition that never comes true
// gives false after the time limit, so the test fails instead of hanging. The 5 ms pause is a real
// one, as the sleep hook does not touch std::this_thread.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds within = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The host is installed before any watch starts. Tests plug boards in and read their records while
// workers are writing to them, so the host and the models have to stand use from several threads.
class CliWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::SetSleepHook([](unsigned) {});
    platform::SetHid(&m_hid);
    DerivePaths(platform::ExecutablePath());
    std::filesystem::remove(g_strLogPath);
    m_out = std::tmpfile();
    m_err = std::tmpfile();
    ASSERT_TRUE(m_out && m_err);
  }
  void TearDown() override {
    platform::SetHid(nullptr);
    platform::SetSleepHook({});
    std::fclose(m_out);
    std::fclose(m_err);
  }

  // May be called before or during a watch; during one, the board turns up when the list is next
  // polled.
  std::shared_ptr<emu::ControllerModel> Plug(const std::string& path, emu::FaultConfig faults = {}) {
    auto model = std::make_shared<emu::ControllerModel>(emu::ControllerConfig{}, faults);
    m_hid.AddController(path, model);
    return model;
  }

  std::string Log() const {
    std::ifstream in(g_strLogPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  emu::InProcessHid m_hid;
  std::FILE* m_out = nullptr;
  std::FILE* m_err = nullptr;
};

TEST_F(CliWatchTest, BoardsThatComeAndGoAreEachWrittenOnce) {
  auto first = Plug("/dev/hidraw0");
  auto stays = Plug("/dev/hidraw1");
  int code = -1;
  std::thread watch([&] {
    const std::vector<std::string_view> args{"--watch", "--boards", "4", "--json"};
    code = cli::RunCli(args, cli::Streams{m_out, m_err});
  });
  // The two boards there at the start are written at once.
  ASSERT_TRUE(WaitFor([&] { return FirmwarePackets(*first) == 384 && FirmwarePackets(*stays) == 384; }));
  // One is taken out and another put in; then one whose packet 5 is refused.
  first->Unplug();
  auto second = Plug("/dev/hidraw2");
  ASSERT_TRUE(WaitFor([&] { return FirmwarePackets(*second) == 384; }));
  emu::FaultConfig refuse;
  refuse.failReport13At = 5;
  auto refused = Plug("/dev/hidraw3", refuse);
  watch.join();

  EXPECT_EQ(code, 1);
  // The board that stayed in its slot was identified and written once,
  // though the watch went on around it: report 2 came once for the
  // identification and once just before the write's configuration read.
  EXPECT_EQ(IdentityReads(*stays), 2);
  EXPECT_EQ(FirmwarePackets(*stays), 384);
  EXPECT_EQ(IdentityReads(*first), 2);
  EXPECT_EQ(FirmwarePackets(*refused), 4);
  const std::string log = Log();
  EXPECT_EQ(Count(log, " = Pass"), 3) << log;
  EXPECT_EQ(Count(log, " = Fail"), 1) << log;
  const std::string out = ReadAll(m_out);
  EXPECT_EQ(Count(out, "\"event\":\"attached\""), 4) << out;
  EXPECT_EQ(Count(out, "\"event\":\"ended\""), 4) << out;
  EXPECT_EQ(Count(out, "\"event\":\"detached\",\"time_utc\""), 1) << out;
  EXPECT_NE(out.find("\"event\":\"finished\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"count\":4,\"passed\":3"), std::string::npos) << out;
  EXPECT_NE(out.find("\"method\":\"HID list polled every 250 ms\""), std::string::npos) << out;
}

TEST_F(CliWatchTest, AnImageThatCannotBeWrittenEndsItAtOnce) {
  Plug("/dev/hidraw0");
  const std::vector<std::string_view> args{"--watch", "--image", ""};
  // Runs on the test's own thread, because the watch has to return by itself before it waits for
  // any board.
  EXPECT_EQ(cli::RunCli(args, cli::Streams{m_out, m_err}), 1);
  const std::string err = ReadAll(m_err);
  EXPECT_NE(err.find("(file_not_assigned); nothing is written"), std::string::npos) << err;
  EXPECT_EQ(Log(), "") << "no board was tried";
}

// A connector's bounce: a board listed for a moment and gone before it
// could be opened is no result. It has its attached and detached events,
// no started or ended one, no result line and no record, and --boards
// counts on to the board that is written.
class GoneOnOpen : public platform::ForwardingHid {
 public:
  GoneOnOpen(platform::IHid& inner, std::string path) : ForwardingHid(inner), m_path(std::move(path)) {}
  platform::HidStatus OpenPath(const std::string& path, platform::HidHandle& handle) override {
    if (path == m_path) return platform::HidStatus::Gone;
    return m_inner.OpenPath(path, handle);
  }

 private:
  std::string m_path;
};

TEST_F(CliWatchTest, ABounceIsNoResult) {
  GoneOnOpen hid(m_hid, "/dev/hidraw5");
  platform::SetHid(&hid);
  auto bounce = Plug("/dev/hidraw5");
  int code = -1;
  std::thread watch([&] {
    const std::vector<std::string_view> args{"--watch", "--boards", "1", "--json"};
    code = cli::RunCli(args, cli::Streams{m_out, m_err});
  });
  ASSERT_TRUE(WaitFor([&] { return Count(ReadAll(m_out), "\"event\":\"attached\"") == 1; }));
  bounce->Unplug();
  ASSERT_TRUE(WaitFor([&] { return Count(ReadAll(m_out), "\"event\":\"detached\"") == 1; }));
  auto board = Plug("/dev/hidraw6");
  watch.join();
  platform::SetHid(&m_hid);

  EXPECT_EQ(code, 0);
  EXPECT_EQ(FirmwarePackets(*board), 384);
  const std::string log = Log();
  EXPECT_EQ(Count(log, " = Pass"), 1) << log;
  EXPECT_EQ(Count(log, " = Fail"), 0) << log;
  const std::string out = ReadAll(m_out);
  EXPECT_EQ(Count(out, "\"event\":\"attached\""), 2) << out;
  EXPECT_EQ(Count(out, "\"event\":\"started\""), 1) << out;
  EXPECT_EQ(Count(out, "\"event\":\"ended\""), 1) << out;
  EXPECT_EQ(Count(out, "\"event\":\"detached\""), 1) << out;
  EXPECT_NE(out.find("\"count\":1,\"passed\":1"), std::string::npos) << out;
}

}  // namespace
