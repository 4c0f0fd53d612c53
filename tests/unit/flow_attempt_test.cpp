// The upgrade attempt over the in-process controller host: the table of
// endings, each run through the steps as the command line runs them, what
// the observer is told and in which order, and the one record's three
// renderings (journal line, run JSON, text) saying the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

// The configuration block is read twice, at identification and just before
// the write; the calibration is merged only from a read that gave what the
// first gave. A 0x7C11 reads 1008 of its 1024 bytes, so a controller that
// never restarts its read gives the second from byte 1008.
TEST_F(FlowAttemptTest, TheCalibrationComesOnlyFromAReadTheSameTwice) {
  struct Case {
    const char* name;
    std::uint16_t productId;
    emu::ConfigRead read;
    emu::FaultConfig faults;
    const char* error;
    bool merged;
  };
  const Case cases[] = {
      {"7c11 restart", 0x7C11, emu::ConfigRead::RestartOnIdentification, {}, "", true},
      {"7c11 wrap", 0x7C11, emu::ConfigRead::ContinueAndWrap, {}, "config_unstable", false},
      // Nothing to compare with: the one read there is is merged.
      {"7c11 wrap, identification's read refused",
       0x7C11,
       emu::ConfigRead::ContinueAndWrap,
       {.failReport7At = 1},
       "",
       true},
      // As before: a read that fails is not merged, the image is written.
      {"7c11 wrap, the write's read refused",
       0x7C11,
       emu::ConfigRead::ContinueAndWrap,
       {.failReport7At = 43},
       "",
       false},
      {"7c60 wrap", 0x7C60, emu::ConfigRead::ContinueAndWrap, {}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_hid = std::make_unique<emu::InProcessHid>();
    SetUp();
    emu::ControllerConfig config;
    config.productId = c.productId;
    config.configRead = c.read;
    const emu::ModelSizes sizes = emu::ModelOf(c.productId);
    for (int i = 0; i < sizes.configSize; ++i)
      config.configBlock.push_back(static_cast<std::uint8_t>(i % 251));
    auto model = std::make_shared<emu::ControllerModel>(config, c.faults);
    m_hid->AddController("/dev/hidraw0", model);
    platform::SetHid(m_hid.get());
    m_device->m_strDevicePath = "/dev/hidraw0";
    m_device->m_wVendorID = 0x5A3C;
    m_device->m_wProductID = c.productId;
    Recorder seen;
    flow::AttemptSettings settings = Settings();
    settings.modelCheck = flow::ModelCheck::Off;  // the stored image is a 0x7C60's
    flow::Attempt attempt(m_device.get(), seen, settings);
    RunSteps(attempt, flow::ImageSource::Stored, "");
    const RunRecord& r = seen.record;
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.calibrationMerged, c.merged);
    int firmwarePackets = 0;
    for (const emu::Exchange& x : model->Record()) firmwarePackets += x.reportId == 13 ? 1 : 0;
    const int packets = sizes.firmwareSize / sizes.packetSize;
    if (!r.passed) {
      EXPECT_EQ(r.message, "Read Config Data Fail !!");
      EXPECT_EQ(r.detail, "configuration bytes 0 to 1007 read twice: 1008 differ, the first at byte 0");
      EXPECT_EQ(firmwarePackets, 0) << "refused before the first packet";
      EXPECT_EQ(r.packetsWritten, 0);
      EXPECT_EQ(FileText(DefaultJournalPath()).find("\"record\":\"started\""), std::string::npos);
      continue;
    }
    EXPECT_EQ(firmwarePackets, packets);
    // The flash's configuration area holds the block's calibration where it
    // was merged, the image's own bytes where not.
    const std::vector<std::uint8_t> flash = model->Flash();
    const std::size_t base = static_cast<std::size_t>(sizes.firmwareSize - sizes.configSize);
    for (const std::size_t b :
         {std::size_t{80}, std::size_t{82}, std::size_t{128}, std::size_t{300}, std::size_t{511}}) {
      EXPECT_EQ(flash[base + b], c.merged ? config.configBlock[b] : m_image[base + b])
          << "configuration byte " << b;
    }
  }
}

}  // namespace
