// The upgrade attempt over the in-process controller host: the table of
// endings, each run through the steps as the command line runs them, what
// the observer is told and in which order, and the one record's three
// renderings (journal line, run JSON, text) saying the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/report.h"
#include "device/device.h"
#include "emulator/controller_model.h"
#include "emulator/in_process_hid.h"
#include "firmware/image.h"
#include "flow/attempt.h"
#include "platform/exepath.h"
#include "platform/hid.h"
#include "platform/sleep.h"
#include "station/journal.h"
#include "station/paths.h"

namespace {

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes down everything it is told, in order.
class Recorder : public flow::AttemptObserver {
 public:
  void OnStep(flow::Attempt&, flow::Step step) override {
    events.push_back(std::string("+") + flow::StepName(step));
  }
  void OnStepDone(flow::Attempt&, flow::Step step, const flow::Outcome& outcome, const RunRecord&) override {
    events.push_back(std::string("-") + flow::StepName(step) + (outcome.Passed() ? "" : "!"));
  }
  void OnProgress(flow::Attempt&, int written, int total) override {
    lastWritten = written;
    lastTotal = total;
  }
  void OnEnd(flow::Attempt&, const RunRecord& r, bool j) override {
    events.push_back("end");
    record = r;
    journaled = j;
  }
  std::vector<std::string> events;
  RunRecord record;
  bool journaled = false;
  int lastWritten = -1, lastTotal = -1;
};

class FlowAttemptTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::SetSleepHook([](unsigned) {});
    DerivePaths(platform::ExecutablePath());
    std::filesystem::remove(g_strLogPath);
    std::filesystem::remove(DefaultJournalPath());
    m_device = std::make_unique<CDevice>();
  }
  void TearDown() override {
    platform::SetHid(nullptr);
    platform::SetSleepHook({});
  }

  std::shared_ptr<emu::ControllerModel> AddController(emu::FaultConfig faults = {}) {
    emu::ControllerConfig config;
    config.configBlock.resize(0x200);
    auto model = std::make_shared<emu::ControllerModel>(config, faults);
    m_hid->AddController("/dev/hidraw0", model);
    platform::SetHid(m_hid.get());
    m_device->m_strDevicePath = "/dev/hidraw0";
    m_device->m_wVendorID = 0x5A3C;
    m_device->m_wProductID = 0x7C60;
    return model;
  }

  flow::AttemptSettings Settings() const {
    flow::AttemptSettings s;
    s.journalPath = DefaultJournalPath();
    return s;
  }

  // The single run's steps, stopping at the first failure, then Finish.
  void RunSteps(flow::Attempt& a, flow::ImageSource source, const std::string& path) {
    if (!a.Identify().Passed()) return (void)a.Finish();
    if (a.LoadImage(source, path, m_image, m_len) != flow::Failure::None) return (void)a.Finish();
    FirmwareInfo info;
    if (a.CheckImage(m_image, m_len, info).failure != flow::Failure::None) return (void)a.Finish();
    if (!a.CheckModel(info).Passed()) return (void)a.Finish();
    ASSERT_TRUE(a.EnterWrite());
    ASSERT_TRUE(a.StartWorker([&] { a.Write(m_image); }));
    while (a.WorkerRunning()) a.Poll();
    a.Poll();
    a.Finish();
  }

  std::unique_ptr<emu::InProcessHid> m_hid = std::make_unique<emu::InProcessHid>();
  std::unique_ptr<CDevice> m_device;
  ImageBuffer m_image{};
  std::int32_t m_len = 0;
};

struct Ending {
  const char* name;
  emu::FaultConfig faults;
  bool fileMode;  // an image file that is not there
  const char* error;
  const char* message;
  const char* detail;
  std::vector<std::string> events;
};

TEST_F(FlowAttemptTest, EveryEndingIsToldInOrderAndRecordedAlikeEverywhere) {
  const std::vector<std::string> passSteps = {"+identify",    "-identify",    "+load_image",  "-load_image",
                                              "+check_image", "-check_image", "+check_model", "-check_model",
                                              "+write",       "-write",       "end"};
  std::vector<std::string> goneSteps = passSteps;
  goneSteps[9] = "-write!";
  const std::vector<Ending> endings = {
      {"pass", {}, false, "", "", "", passSteps},
      {"gone",
       {.unplugAfterPackets = 100},
       false,
       "device_gone",
       "Write Firmware Code Fail !!",
       "packet 101 of 384",
       goneSteps},
      {"refused",
       {.failReport13At = 5},
       false,
       "packet_refused",
       "Write Firmware Code Fail !!",
       "packet 5 of 384",
       goneSteps},
      {"file",
       {},
       true,
       "file_open_failed",
       "Open Firmware File Fail !!",
       "",
       {"+identify", "-identify", "+load_image", "-load_image!", "end"}},
      {"no identity",
       {.refuseOpen = true},
       false,
       "no_access",
       "The controller could not be opened",
       "open: no_access",
       {"+identify", "-identify!", "end"}},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    m_hid = std::make_unique<emu::InProcessHid>();
    SetUp();
    auto model = AddController(e.faults);
    Recorder seen;
    flow::Attempt attempt(m_device.get(), seen, Settings());
    RunSteps(attempt, e.fileMode ? flow::ImageSource::File : flow::ImageSource::Stored,
             e.fileMode ? "/nonexistent/fw.bin" : "");
    EXPECT_EQ(seen.events, e.events);
    const RunRecord& r = seen.record;
    EXPECT_EQ(r.passed, std::string(e.error).empty());
    EXPECT_EQ(r.error, e.error);
    EXPECT_EQ(r.message, e.message);
    EXPECT_EQ(r.detail, e.detail);
    EXPECT_TRUE(seen.journaled);
    EXPECT_TRUE(r.logWritten);
    EXPECT_FALSE(attempt.Finish()) << "an attempt ends once";
    // The journal line and the run JSON say the same under the same names.
    fw::JsonObject outcome;
    AddOutcomeJson(outcome, r);
    std::string members = outcome.Text();
    members = members.substr(1, members.size() - 2);
    EXPECT_NE(FileText(DefaultJournalPath()).find(members), std::string::npos) << members;
    EXPECT_NE(cli::RunJson(r).Text().find(members), std::string::npos) << members;
    EXPECT_NE(FileText(g_strLogPath).find(r.passed ? " Pass" : " Fail"), std::string::npos);
    EXPECT_EQ(m_hid->OpenHandles(), 0);
    EXPECT_TRUE(m_hid->LockedPaths().empty()) << "the lock is released at the end";
    if (std::string(e.error) == "device_gone" || std::string(e.error) == "packet_refused" || r.passed) {
      EXPECT_TRUE(r.writeStarted);
      EXPECT_EQ(seen.lastTotal, 384);
      EXPECT_EQ(seen.lastWritten, r.packetsWritten);
    } else {
      EXPECT_FALSE(r.writeStarted);
      for (const emu::Exchange& x : model->Record()) EXPECT_NE(x.reportId, 13) << "nothing was written";
    }
  }
}

// Before the write the reopened controller is read again, from the
// controller behind the new handle: a board whose serial, port or version
// is not the identified one's (another board plugged in at the same path
// between identification and the write) is device_changed, and nothing is
// written to it; the same board is written.
TEST_F(FlowAttemptTest, TheReopenedControllerIsReadAgainBeforeTheWrite) {
  struct Change {
    const char* name;
    std::function<void(emu::InProcessHid&)> between;
    const char* error;
  };
  auto another = [](std::uint16_t version, const char* serial, const char* port) {
    return [=](emu::InProcessHid& hid) {
      emu::ControllerConfig config;
      config.version = version;
      config.configBlock.resize(0x200);
      platform::HidDetails details;
      details.serial = serial;
      details.port = port;
      hid.Replug("/dev/hidraw0", std::make_shared<emu::ControllerModel>(config), details);
    };
  };
  const std::vector<Change> changes = {
      {"nothing", [](emu::InProcessHid&) {}, ""},
      {"the same board again", another(0x0100, "FWEMU0001", "1-1"), ""},
      {"another serial", another(0x0100, "FWEMU0002", "1-1"), "device_changed"},
      {"another port", another(0x0100, "FWEMU0001", "1-2"), "device_changed"},
      {"another version", another(0x0200, "FWEMU0001", "1-1"), "device_changed"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    m_hid = std::make_unique<emu::InProcessHid>();
    m_device = std::make_unique<CDevice>();
    AddController();
    Recorder seen;
    flow::Attempt a(m_device.get(), seen, Settings());
    ASSERT_TRUE(a.Identify().Passed());
    ASSERT_EQ(a.LoadImage(flow::ImageSource::Stored, "", m_image, m_len), flow::Failure::None);
    FirmwareInfo info;
    ASSERT_EQ(a.CheckImage(m_image, m_len, info).failure, flow::Failure::None);
    ASSERT_TRUE(a.CheckModel(info).Passed());
    c.between(*m_hid);
    ASSERT_TRUE(a.EnterWrite());
    ASSERT_TRUE(a.StartWorker([&] { a.Write(m_image); }));
    a.JoinWorker();
    a.Finish();
    EXPECT_EQ(seen.record.error, c.error);
    EXPECT_EQ(seen.record.packetsWritten, *c.error ? 0 : 384);
    EXPECT_EQ(m_hid->OpenHandles(), 0);
  }
}

TEST_F(FlowAttemptTest, ASignalEndsItBeforeTheWriteAndIsHeldDuringIt) {
  AddController();
  {
    Recorder seen;
    flow::Attempt attempt(m_device.get(), seen, Settings());
    ASSERT_TRUE(attempt.Identify().Passed());
    EXPECT_TRUE(attempt.Interrupt("SIGTERM"));
    EXPECT_FALSE(attempt.EnterWrite()) << "no write after the run has ended";
    EXPECT_EQ(seen.record.error, "interrupted");
    EXPECT_EQ(seen.record.message, "Interrupted by SIGTERM before the firmware write");
    EXPECT_EQ(seen.record.detail, "SIGTERM");
    EXPECT_EQ(seen.record.signal, "SIGTERM");
  }
  {
    Recorder seen;
    flow::Attempt attempt(m_device.get(), seen, Settings());
    ASSERT_TRUE(attempt.Identify().Passed());
    ASSERT_TRUE(attempt.EnterWrite());
    EXPECT_FALSE(attempt.Interrupt("SIGINT")) << "held during the write";
    EXPECT_FALSE(attempt.Ended());
    attempt.Finish();
    EXPECT_EQ(seen.record.signal, "SIGINT");
    EXPECT_EQ(seen.record.error, "not_started");
  }
}

TEST_F(FlowAttemptTest, EndingsWithoutAWrite) {
  AddController();
  // No controller chosen: nothing is sent to anyone.
  {
    Recorder seen;
    flow::Attempt attempt(nullptr, seen, Settings());
    flow::Outcome none;
    none.failure = flow::Failure::NoController;
    attempt.Finish(none);
    EXPECT_EQ(seen.record.error, "no_controller");
    EXPECT_FALSE(seen.record.controller.has_value());
    EXPECT_TRUE(m_hid->OpenAttempts().empty());
  }
  // Identified and loaded, and left (the window's Exit): not started.
  {
    Recorder seen;
    flow::Attempt attempt(m_device.get(), seen, Settings());
    ASSERT_TRUE(attempt.Identify().Passed());
    ASSERT_EQ(attempt.LoadImage(flow::ImageSource::Stored, "", m_image, m_len), flow::Failure::None);
    attempt.Finish();
    EXPECT_EQ(seen.record.error, "not_started");
    ASSERT_TRUE(seen.record.image.has_value());
    EXPECT_EQ(seen.record.image->source, "stored");
  }
  // A worker that cannot start ends the attempt as no_thread.
  {
    Recorder seen;
    flow::Attempt attempt(m_device.get(), seen, Settings());
    flow::Outcome noThread;
    noThread.failure = flow::Failure::NoThread;
    attempt.SetOutcome(noThread);
    attempt.Finish();
    EXPECT_EQ(seen.record.error, "no_thread");
    EXPECT_EQ(seen.record.message, "The write could not be started (no thread)");
  }
}

}  // namespace
