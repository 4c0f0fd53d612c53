// The upgrade attempt over the in-process controller host: the table of
// endings, each run through the steps as the command line runs them, what
// the observer is told and in which order, and the one record's three
// renderings (journal line, run JSON, text) saying the same.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/report.h"
#include "device/device.h"
#include "emulator/controller_model.h"
#include "emulator/in_process_hid.h"
#include "firmware/image.h"
#include "flow/attempt.h"
#include "flow/record_json.h"
#include "flow/system_journal.h"
#include "platform/exepath.h"
#include "platform/forwarding_hid.h"
#include "platform/hid.h"
#include "platform/sleep.h"
#include "platform/system_log.h"
#include "station/journal.h"
#include "station/paths.h"
#include "tests/system_log_double.h"

using flow::AddOutcomeJson;
using flow::RunRecordJson;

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
  // Events are kept as strings: + for a step begun, - for one done, with a trailing ! when its
  // outcome did not pass, so a failed write reads "-write!".
  void OnStep(flow::Attempt&, flow::Step step) override {
    events.push_back(std::string("+") + flow::StepName(step));
  }
  void OnStepDone(flow::Attempt&, flow::Step step, const flow::Outcome& outcome, const RunRecord&) override {
    events.push_back(std::string("-") + flow::StepName(step) + (outcome.Passed() ? "" : "!"));
  }
  // Progress stays out of events, because the number of reports is not part of the expected order.
  // The latest pair is kept, and -1 means none came.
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
  // Runs before the test and again for each row of the endings table. The no-op sleep hook makes
  // hooked waits return at once. DerivePaths comes before the removals, which use the derived
  // paths; old files must go, or text from an earlier run could satisfy a search.
  void SetUp() override {
    platform::SetSleepHook([](unsigned) {});
    DerivePaths(platform::ExecutablePath());
    std::filesystem::remove(g_strLogPath);
    std::filesystem::remove(DefaultJournalPath());
    m_device = std::make_unique<CDevice>();
  }
  // Runs before the fixture's members are destroyed, so the platform layer lets go of m_hid while
  // it still exists.
  void TearDown() override {
    platform::SetHid(nullptr);
    platform::SetSleepHook({});
  }

  // Registers an emulated controller and points the device at it; the path must be the same in
  // both places for an open to find it. The model is returned so that a test can read the
  // exchanges it recorded.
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
    // The packets are told from the worker as the controller takes them.
    a.JoinWorker();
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
  // Index 9 is "-write" in passSteps. An attempt that fails there differs in that one mark and
  // still gets its end event.
  goneSteps[9] = "-write!";
  // The two write faults count differently: with 100 packets let through, the unplugged device
  // fails at packet 101, while failReport13At = 5 refuses the fifth packet itself.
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
    // A new host and, through SetUp, a new device and no old files for each row, so the handles,
    // locks and journal text checked below belong to this ending. AddController must follow, since
    // it hands the new host to the platform layer.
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
    // Drops the outer braces, so the bare members can be found inside a larger JSON object. The
    // search is for one unbroken run, so names, order and spacing must agree in both renderings.
    members = members.substr(1, members.size() - 2);
    EXPECT_NE(FileText(DefaultJournalPath()).find(members), std::string::npos) << members;
    EXPECT_NE(cli::RunJson(r).Text().find(members), std::string::npos) << members;
    EXPECT_NE(FileText(g_strLogPath).find(r.passed ? " Pass" : " Fail"), std::string::npos);
    EXPECT_EQ(m_hid->OpenHandles(), 0);
    EXPECT_TRUE(m_hid->LockedPaths().empty()) << "the lock is released at the end";
    // These are the endings that reach the write. The last progress told must equal the record's
    // packet count, also when the write broke off.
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

// A station writes no board it cannot record: the started record must be in
// the journal and the result log writable before the first packet, or the
// write is refused there. Elsewhere a record that cannot be written changes
// nothing about the write.
TEST_F(FlowAttemptTest, AStationWritesNoBoardItCannotRecord) {
  struct Row {
    const char* name;
    bool journalBlocked;  // the journal's path is a folder
    bool logBlocked;      // the result log's path is a folder
    bool station;
    const char* error;
    const char* detail;  // in the record's detail
  };
  const Row rows[] = {
      {"station, journal blocked", true, false, true, "cannot_record", "cannot be appended to"},
      {"station, log blocked", false, true, true, "cannot_record", "the result log cannot be written"},
      {"station, both fine", false, false, true, "", ""},
      {"elsewhere, journal blocked", true, false, false, "", ""},
      {"elsewhere, log blocked", false, true, false, "", ""},
  };
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "fwupgrade-flow-blocked";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_hid = std::make_unique<emu::InProcessHid>();
    SetUp();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "journal.jsonl");
    std::filesystem::create_directories(folder / "fwupgrade.log");
    auto model = AddController();
    flow::AttemptSettings settings = Settings();
    settings.requireRecords = row.station;
    if (row.journalBlocked) settings.journalPath = (folder / "journal.jsonl").string();
    const std::string log = g_strLogPath;
    if (row.logBlocked) g_strLogPath = (folder / "fwupgrade.log").string();
    Recorder seen;
    {
      flow::Attempt attempt(m_device.get(), seen, settings);
      RunSteps(attempt, flow::ImageSource::Stored, "");
    }
    g_strLogPath = log;
    const RunRecord& r = seen.record;
    EXPECT_EQ(r.error, row.error);
    EXPECT_NE(r.detail.find(row.detail), std::string::npos) << r.detail;
    int packets = 0;
    for (const emu::Exchange& x : model->Record()) packets += x.reportId == 13;
    EXPECT_EQ(packets, std::string(row.error).empty() ? 384 : 0);
    EXPECT_EQ(r.packetsWritten, packets);
    EXPECT_EQ(m_hid->OpenHandles(), 0);
  }
  std::filesystem::remove_all(folder);
}

// A lock nobody can take (a file another user put at its name) ends the
// attempt before a single report, naming what is in the way.
TEST_F(FlowAttemptTest, ALockThatCannotBeHadSendsNothing) {
  auto model = AddController();
  m_hid->BlockLock("/dev/hidraw0", "the lock x is a folder of user op2, not a lock file");
  Recorder seen;
  flow::Attempt attempt(m_device.get(), seen, Settings());
  RunSteps(attempt, flow::ImageSource::Stored, "");
  EXPECT_EQ(seen.events, (std::vector<std::string>{"+identify", "-identify!", "end"}));
  EXPECT_EQ(seen.record.error, "lock_failed");
  EXPECT_EQ(seen.record.detail, "the lock x is a folder of user op2, not a lock file");
  EXPECT_EQ(seen.record.deviceLocked, false);
  EXPECT_TRUE(model->Record().empty()) << "not one report";
  EXPECT_EQ(model->OpenCount(), 0);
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
    // The false result means the attempt goes on, but the signal is remembered and appears in the
    // record. The error is still not_started, because Write is not called after EnterWrite here.
    EXPECT_FALSE(attempt.Interrupt("SIGINT")) << "held during the write";
    EXPECT_FALSE(attempt.Ended());
    attempt.Finish();
    EXPECT_EQ(seen.record.signal, "SIGINT");
    EXPECT_EQ(seen.record.error, "not_started");
  }
}

// Holds the write at one point until released: inside the SetFeature of
// firmware packet `inside` (1-based: it is on its way), or in the pause
// after `taken` packets were taken.
class HeldWrite : public platform::ForwardingHid {
 public:
  HeldWrite(platform::IHid& inner, const CDevice& device, int inside, int taken)
      : ForwardingHid(inner), m_device(device), m_inside(inside), m_taken(taken) {
    platform::SetSleepHook([this](unsigned) {
      if (m_taken > 0 && m_device.m_wProgress.load() == m_taken) Hold();
    });
  }
  platform::HidStatus SetFeature(platform::HidHandle handle, const std::uint8_t* buf,
                                 std::size_t len) override {
    if (buf[0] == 0x0D && ++m_packets == m_inside) Hold();
    return m_inner.SetFeature(handle, buf, len);
  }
  void WaitHeld() {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return m_held; });
  }
  void Release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_cv.notify_all();
  }

 private:
  void Hold() {
    std::unique_lock lock(m_mutex);
    if (m_held) return;
    m_held = true;
    m_cv.notify_all();
    m_cv.wait(lock, [this] { return m_released; });
  }
  const CDevice& m_device;
  int m_inside, m_taken, m_packets = 0;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_held = false, m_released = false;
};

// A deadline during the write: packets_written is what the controller
// took, never more than the total; the packet on its way is in_flight;
// a deadline once every packet was taken is a pass.
TEST_F(FlowAttemptTest, ADeadlineCutsTheWriteWhereItIs) {
  struct Case {
    const char* name;
    int inside, taken;  // where the write is held
    bool passed;
    int written;
    std::optional<int> inFlight;
    const char* detail;
  };
  const Case cases[] = {
      {"a packet on its way", 384, 0, false, 383, 384, "packet 384 of 384; deadline"},
      {"between two packets", 0, 100, false, 100, std::nullopt, "packet 101 of 384; deadline"},
      {"after the last packet was taken", 0, 384, true, 384, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_hid = std::make_unique<emu::InProcessHid>();
    m_device = std::make_unique<CDevice>();
    AddController();
    HeldWrite held(*m_hid, *m_device, c.inside, c.taken);
    platform::SetHid(&held);
    Recorder seen;
    flow::Attempt a(m_device.get(), seen, Settings());
    ASSERT_TRUE(a.Identify().Passed());
    ASSERT_EQ(a.LoadImage(flow::ImageSource::Stored, "", m_image, m_len), flow::Failure::None);
    ASSERT_TRUE(a.EnterWrite());
    ASSERT_TRUE(a.StartWorker([&] { a.Write(m_image); }));
    held.WaitHeld();
    EXPECT_TRUE(a.Cut("deadline", "before"));
    held.Release();
    a.JoinWorker();
    EXPECT_EQ(seen.record.passed, c.passed) << seen.record.error << " " << seen.record.detail;
    EXPECT_EQ(seen.record.packetsTotal, 384);
    EXPECT_EQ(seen.record.packetsWritten, c.written);
    EXPECT_EQ(seen.record.packetInFlight, c.inFlight);
    if (!c.passed) {
      EXPECT_EQ(seen.record.error, "timed_out");
      EXPECT_EQ(seen.record.detail, c.detail);
    }
    const std::string line = RunRecordJson(seen.record).Text();
    EXPECT_NE(line.find(c.inFlight ? "\"in_flight\":" + std::to_string(*c.inFlight) : "\"in_flight\":null"),
              std::string::npos)
        << line;
    platform::SetHid(nullptr);
    platform::SetSleepHook([](unsigned) {});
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
    // This block has to come first: the later ones share m_hid and open the controller in
    // Identify.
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
    // Finish without an argument records the outcome stored here, in place of the not_started seen
    // in the block above.
    attempt.SetOutcome(noThread);
    attempt.Finish();
    EXPECT_EQ(seen.record.error, "no_thread");
    EXPECT_EQ(seen.record.message, "The write could not be started (no thread)");
  }
}

// The lines of a journal file.
std::vector<std::string> LinesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(FileText(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using fwtest::SystemLogDouble;

// Both records go to the system's log as the journal file has them, and
// the file's final record, the run JSON and the text say whether the
// system's log took it; a log that does not read holds up no write.
TEST_F(FlowAttemptTest, TheSystemsLogGetsTheJournalsRecords) {
  struct Case {
    const char* name;
    platform::SystemLogResult result;
    bool held;  // the log does not read until the run has ended
    bool written;
    const char* problem;  // a part of it
  };
  const Case cases[] = {
      {"taken", {platform::SystemLogStatus::Written, ""}, false, true, ""},
      {"none runs",
       {platform::SystemLogStatus::NotRunning, "no systemd journal runs here"},
       false,
       false,
       "no systemd journal runs here"},
      {"does not read", {platform::SystemLogStatus::Written, ""}, true, false, "did not take the record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_hid = std::make_unique<emu::InProcessHid>();
    SetUp();
    AddController();
    SystemLogDouble log(c.result);
    if (c.held) log.Hold();
    Recorder seen;
    flow::Attempt attempt(m_device.get(), seen, Settings());
    RunSteps(attempt, flow::ImageSource::Stored, "");
    const RunRecord& r = seen.record;
    ASSERT_TRUE(r.passed) << r.message;
    EXPECT_EQ(r.packetsWritten, 384) << "the write went on";
    EXPECT_EQ(r.systemJournalWritten, c.written);
    EXPECT_NE(r.systemJournalProblem.find(c.problem), std::string::npos) << r.systemJournalProblem;
    EXPECT_NE(cli::RunJson(r).Text().find(std::string("\"system_journal_written\":") +
                                          (c.written ? "true" : "false")),
              std::string::npos);
    EXPECT_EQ(cli::ResultText(r).find("System log") == std::string::npos, c.written) << cli::ResultText(r);
    const std::vector<std::string> lines = LinesOf(DefaultJournalPath());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(std::string("\"system_journal_written\":") + (c.written ? "true" : "false")),
              std::string::npos)
        << lines[1];
    log.Release();
    ASSERT_TRUE(platform::DrainSystemLog(std::chrono::seconds(10)));
    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].messageId, kStartedMessageId);
    EXPECT_EQ(entries[0].data, lines[0]) << "the started record, the very line of the file";
    EXPECT_EQ(entries[1].messageId, kFinalMessageId);
    // The copy sent says it reached the system's log; where it did, it is the file's line.
    EXPECT_NE(entries[1].data.find("\"system_journal_written\":true"), std::string::npos);
    if (c.written) {
      EXPECT_EQ(entries[1].data, lines[1]);
    }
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
