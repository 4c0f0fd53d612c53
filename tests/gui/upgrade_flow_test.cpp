// The upgrade flow in the window: each way an attempt can end, with the
// picture, the status text, the result line and the exit code.
#include <csignal>

#include "firmware/sha256.h"
#include "flow/messages.h"
#include "flow/record_json.h"
#include "station/journal.h"
#include "tests/gui/window_fixture.h"

namespace fwtest {
namespace {

using platform::IDOK;

// The tests compare the whole log with this text, time stamp included, so a second result line or
// a different clock reading fails them.
constexpr char kPassLine[] = "[Test_Log]\nFW_Upgrade_2011-05-09_08:15:42 = Pass\n";
constexpr char kFailLine[] = "[Test_Log]\nFW_Upgrade_2011-05-09_08:15:42 = Fail\n";

// Follows the plain successful run from an enabled Upgrade button to the log. The status control
// ends up visible but empty, so a pass is told by the picture alone.
TEST_F(WindowTest, ResourceModeGoodWriteShowsPassBesideBlankStatus) {
  auto model = AddController(0x7C60);
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    EXPECT_TRUE(dlg.IsItemEnabled(IDC_UPGRADE));
    EXPECT_EQ(dlg.GetItemText(IDC_HWID), " VID_5A3C / PID_7C60 / Rev_C");
    EXPECT_EQ(dlg.GetItemText(IDC_FIRMWARE_VERSION), " 2.1.12 (2011 / 03 / 15)");
    Click(dlg, IDC_UPGRADE);
    // A failed ASSERT inside the lambda returns from the lambda only. ClickExit is then skipped,
    // and the checks after Run still execute.
    ASSERT_TRUE(WaitForDone(dlg));
    EXPECT_TRUE(dlg.IsItemVisible(IDC_PASS));
    EXPECT_FALSE(dlg.IsItemVisible(IDC_FAIL));
    EXPECT_TRUE(dlg.IsItemVisible(IDC_STATUS));
    EXPECT_EQ(dlg.GetItemText(IDC_STATUS), "");
    EXPECT_FALSE(dlg.IsItemVisible(IDC_PROGRESS));
    EXPECT_FALSE(dlg.IsItemEnabled(IDC_UPGRADE));
    ClickExit(dlg);
  });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.log, kPassLine);
  // 0x3000 is 12288 bytes, which over the 384 packets counted in the signal test below comes to 32
  // bytes a packet.
  const auto flash = model->Flash();
  ASSERT_EQ(flash.size(), 0x3000u);
}

TEST_F(WindowTest, NoControllerClosesAtOnceAndLogsFail) {
  // No script is passed, so nothing here clicks Exit: the window has to end by itself.
  RunOutcome run = Run();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.log, kFailLine);
}

}  // namespace
}  // namespace fwtest

namespace fwtest {
namespace {

// A stop signal during the write is held: the write finishes, the window
// then ends as through Exit with the write's real result.
TEST_F(WindowTest, SignalDuringTheWriteIsHeldUntilTheWriteEnds) {
  auto model = AddController(0x7C60);
  // Shortens each pause to 200 microseconds whatever length was asked for. The 384 packets then
  // need roughly 0.08 seconds of pauses instead of almost four, yet the write stays long enough
  // for the signal to land inside it.
  platform::SetSleepHook([](unsigned) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    Click(dlg, IDC_UPGRADE);
    // Waiting for 50 packets proves that the worker is writing. The other 334 packets still mean
    // about 67 ms of pauses, so the signal arrives well before the end.
    ASSERT_TRUE(PumpUntil([&] { return g_Device[0].m_wProgress.load() >= 50; }));
    // raise runs the handler on this thread before it returns, so the request is already pending
    // when the script ends.
    std::raise(SIGTERM);
    // No click on Exit: the held request ends the window after the write.
  });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.log, "[Test_Log]\nFW_Upgrade_2011-05-09_08:15:42 = Pass\n");
  // Report 0x0D carries the firmware packets; other exchanges in the record are not counted. The
  // full 384 shows that the signal cut nothing off, which the Pass line alone would not prove.
  int packets = 0;
  for (const auto& exchange : model->Record()) packets += exchange.reportId == 0x0D ? 1 : 0;
  EXPECT_EQ(packets, 384);
}

// Outside a write a stop signal ends the window as Exit does.
TEST_F(WindowTest, SignalBeforeTheWriteEndsTheRunAsFailed) {
  auto model = AddController(0x7C60);
  // The signal comes before any click on Upgrade. A run without an attempt counts as failed, hence
  // exit code 1 and a Fail line.
  RunOutcome run = Run([&](CUpgradeDlg&) { std::raise(SIGTERM); });
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.log, "[Test_Log]\nFW_Upgrade_2011-05-09_08:15:42 = Fail\n");
}

}  // namespace
}  // namespace fwtest

namespace fwtest {
namespace {

using platform::IDCANCEL;
using platform::IDOK;

constexpr char kFailLog[] = "[Test_Log]\nFW_Upgrade_2011-05-09_08:15:42 = Fail\n";
constexpr char kPassLog[] = "[Test_Log]\nFW_Upgrade_2011-05-09_08:15:42 = Pass\n";

// ---- controllers the window cannot use --------------------------------------

struct UnusableCase {
  const char* name;
  std::optional<std::uint16_t> productId;  // none: no controller at all
};

void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

class UnusableController : public WindowTest, public ::testing::WithParamInterface<UnusableCase> {};

// Runs the window without a script, so each case must end through the window's own close request.
// IDCANCEL tells that ending apart from Exit, because the exit code and the log line would be the
// same for both.
TEST_P(UnusableController, ClosesAtOnceAndLogsFail) {
  // Stays null in the NoController case, so the packet and handle checks below are guarded.
  std::shared_ptr<emu::ControllerModel> model;
  if (GetParam().productId) model = AddController(*GetParam().productId);
  RunOutcome run = Run();
  EXPECT_EQ(run.dialogResult, IDCANCEL) << "the close request ends the window, not Exit";
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.log, kFailLog);
  if (model) {
    EXPECT_EQ(CountReports(*model, 0x0D), 0);
    EXPECT_EQ(m_hid.OpenHandles(), 0);
  }
}

// The two product ids attach a controller that is found but still ends the run exactly like having
// none. The case names become part of the test names, so they must be unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(Window, UnusableController,
                         ::testing::Values(UnusableCase{"NoController", std::nullopt},
                                           UnusableCase{"NoFirmwareSize7C40", 0x7C40},
                                           UnusableCase{"NoFirmwareSize7C48", 0x7C48}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a stored image that cannot be used ---------------------------------------

class UnusableStoredImage;

struct StoredCase {
  const char* name;
  // Takes the fixture as an argument because the table is built before any fixture object exists.
  // A plain function pointer is enough, as the lambdas capture nothing.
  void (*setUp)(UnusableStoredImage&);
};

void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }

// The using declarations make the helpers public here, because the lambdas in the case table are
// not members of the class and could not call protected ones.
class UnusableStoredImage : public WindowTest, public ::testing::WithParamInterface<StoredCase> {
 public:
  using WindowTest::UseNoStoredImage;
  using WindowTest::UseStoredImage;
  using WindowTest::UseUnloadableStoredImage;
};

// The window opens even though the image is unusable, unlike with an unusable controller, and
// leaves Exit as the one way out. The load message is kept in m_strStatus while the status control
// stays hidden.
TEST_P(UnusableStoredImage, LeavesOnlyExitAndWritesNothing) {
  auto model = AddController(0x7C60);
  // Must come before Run: the script's first checks already look at the result of loading the
  // image.
  GetParam().setUp(*this);
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    EXPECT_FALSE(dlg.IsItemEnabled(IDC_UPGRADE));
    EXPECT_TRUE(dlg.IsItemEnabled(IDOK));
    for (int id :
         {IDC_SHOW_FULL_PATH, IDC_FILE_PATH, IDC_FIRMWARE_FILE, IDC_STATUS, IDC_PROGRESS, IDC_PASS, IDC_FAIL})
      EXPECT_FALSE(dlg.IsItemVisible(id)) << id;
    EXPECT_EQ(dlg.GetItemText(IDC_HWID), " -");
    EXPECT_EQ(dlg.GetItemText(IDC_FIRMWARE_VERSION), " -");
    // Held, never shown.
    EXPECT_EQ(dlg.m_strStatus, "Fail to Load firmware from the resource!!");
    EXPECT_EQ(dlg.m_bReady, 0);
    ClickExit(dlg);
  });
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.log, kFailLog);
  EXPECT_EQ(CountReports(*model, 0x0D), 0);
}

// The size cases sit just outside the limits: 0x1FFF is 8191 bytes, one below 0x2000, and 0x8001
// is 32769, one above 0x8000.
INSTANTIATE_TEST_SUITE_P(
    Window, UnusableStoredImage,
    ::testing::Values(
        StoredCase{"Missing", [](UnusableStoredImage& t) { t.UseNoStoredImage(); }},
        StoredCase{"OneByteShort", [](UnusableStoredImage& t) { t.UseStoredImage(ImageWithHeader(0x1FFF)); }},
        StoredCase{"OneByteLong", [](UnusableStoredImage& t) { t.UseStoredImage(ImageWithHeader(0x8001)); }},
        StoredCase{"Empty", [](UnusableStoredImage& t) { t.UseStoredImage({}); }},
        StoredCase{"NotLoadable", [](UnusableStoredImage& t) { t.UseUnloadableStoredImage(0x3000); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A stored image without the info header is refused like a file.
TEST_F(WindowTest, ForeignStoredImageIsRefusedAtOnce) {
  auto model = AddController(0x7C60);
  // The size equals that of the accepted images, so only the content can be the reason for the
  // refusal.
  UseStoredImage(std::vector<std::uint8_t>(0x3000, 0x11));
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    // The message takes the place of the hardware id at once, whereas an image that cannot be
    // loaded leaves \" -\" there.
    EXPECT_EQ(dlg.GetItemText(IDC_HWID), "Firmware File is not correct !!");
    EXPECT_EQ(dlg.GetItemText(IDC_FIRMWARE_VERSION), " -");
    EXPECT_FALSE(dlg.IsItemEnabled(IDC_UPGRADE));
    ClickExit(dlg);
  });
  EXPECT_EQ(run.log, kFailLog);
  EXPECT_EQ(CountReports(*model, 0x0D), 0);
}

// The station's approved images bind the window: an image not on the list
// (the stored one too) is refused with the window's own text before any
// packet, and the journal's record says why; a listed one is written.
struct ApprovedCase {
  const char* name;
  const char* list;  // DIGEST stands for the stored image's SHA-256
  bool written;
  const char* error;   // in the journal's final record
  const char* detail;  // a part of its detail
};

class ApprovedImagesInTheWindow : public WindowTest, public testing::WithParamInterface<ApprovedCase> {};

TEST_P(ApprovedImagesInTheWindow, RefusedUnlessListed) {
  const ApprovedCase& c = GetParam();
  const std::vector<std::uint8_t> image = ImageWithHeader(0x3000);
  std::string list = c.list;
  for (std::size_t at; (at = list.find("DIGEST")) != std::string::npos;)
    list.replace(at, 6, Sha256Hex(image));
  WriteFile(g_strIniPath, "[Policy]\nApprovedImages=approved.txt\n");
  WriteFile((m_dir / "approved.txt").string(), list);
  UseStoredImage(image);
  auto model = AddController(0x7C60);
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    if (!c.written) {
      EXPECT_EQ(dlg.GetItemText(IDC_HWID), kMsgFirmwareNotCorrect);
      EXPECT_FALSE(dlg.IsItemEnabled(IDC_UPGRADE));
      ClickExit(dlg);
      return;
    }
    EXPECT_TRUE(dlg.IsItemEnabled(IDC_UPGRADE));
    Click(dlg, IDC_UPGRADE);
    ASSERT_TRUE(WaitForDone(dlg));
    EXPECT_TRUE(dlg.IsItemVisible(IDC_PASS));
    ClickExit(dlg);
  });
  EXPECT_EQ(run.exitCode, c.written ? 0 : 1);
  EXPECT_EQ(run.log, c.written ? kPassLine : kFailLine);
  EXPECT_EQ(CountReports(*model, 0x0D), c.written ? 384 : 0);
  const std::string journal = ReadFile(DefaultJournalPath());
  if (c.written) {
    EXPECT_NE(journal.find("\"result\":\"pass\""), std::string::npos) << journal;
  } else {
    EXPECT_NE(journal.find(std::string("\"error\":\"") + c.error + "\""), std::string::npos) << journal;
    EXPECT_NE(journal.find(c.detail), std::string::npos) << journal;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApprovedImagesInTheWindow,
    testing::Values(ApprovedCase{"NotListed",
                                 "# another release\n"
                                 "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\n",
                                 false, "image_not_approved", "not approved"},
                    ApprovedCase{"MalformedList", "DIGEST stored.bin\n", false, "approved_list_bad",
                                 "approved.txt line 1"},
                    ApprovedCase{"Listed",
                                 "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\n"
                                 "DIGEST  # this release\n",
                                 true, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- file mode: sequences of choices ------------------------------------------

enum class Pick { Cancel, Good, Good2, Short100, Short1FFF, Missing, EmptyPath, Foreign, Folder };

// The text goes into test names and failure messages, so each value needs its own text made of
// letters and digits.
const char* PickName(Pick p) {
  switch (p) {
    case Pick::Cancel:
      return "Cancel";
    case Pick::Good:
      return "Good";
    case Pick::Good2:
      return "Good2";
    case Pick::Short100:
      return "Short100";
    case Pick::Short1FFF:
      return "Short1FFF";
    case Pick::Missing:
      return "Missing";
    case Pick::EmptyPath:
      return "EmptyPath";
    case Pick::Foreign:
      return "Foreign";
    case Pick::Folder:
      return "Folder";
  }
  return "?";
}

// One row of chooser answers with the state expected after the last of them. The status is
// compared only when Upgrade is enabled, but pass decides the expected exit code, log and flash
// for every row.
struct SequenceCase {
  std::vector<Pick> picks;
  bool upgradeEnabled;    // after the last pick
  std::string shownPath;  // 1041 after the last pick
  std::string hwIdLine;   // 1043 after the last pick
  std::string status;     // after pressing Upgrade (when enabled): what 1046 shows
  bool pass;
};

constexpr char kGoodHwId[] = " VID_5A3C / PID_7C60 / Rev_C";
constexpr char kNotCorrect[] = "Firmware File is not correct !!";

// Failures are remembered for the run, while the controls follow the last image that was loaded.
// For Good then Missing, the first pick enables Upgrade and shows good.bin, the second changes
// nothing visible, and the press then reports the failed open without sending a packet.
const SequenceCase kSequences[] = {
    // Cancel changes nothing, before and after an image and after a failure.
    {{Pick::Cancel}, false, "", " -", "", false},
    {{Pick::Cancel, Pick::Good}, true, "good.bin", kGoodHwId, "", true},
    {{Pick::Good, Pick::Cancel}, true, "good.bin", kGoodHwId, "", true},
    {{Pick::Missing, Pick::Cancel}, false, "", " -", "", false},
    // The latest accepted image is the one written.
    {{Pick::Good, Pick::Good2}, true, "good2.bin", kGoodHwId, "", true},
    // Failures first: nothing visible, Upgrade stays off.
    {{Pick::Short100}, false, "", " -", "", false},
    {{Pick::Short1FFF}, false, "", " -", "", false},
    {{Pick::EmptyPath}, false, "", " -", "", false},
    {{Pick::Missing}, false, "", " -", "", false},
    {{Pick::Folder}, false, "", " -", "", false},
    // A failure after an image: Upgrade stays on, 1041 keeps the first file,
    // and the press ends the attempt at once with the failure's message.
    {{Pick::Good, Pick::Short100}, true, "good.bin", kGoodHwId, "Read Firmware File Fail !!", false},
    {{Pick::Good, Pick::EmptyPath}, true, "good.bin", kGoodHwId, "Firmware File is not assigned !!", false},
    {{Pick::Good, Pick::Missing}, true, "good.bin", kGoodHwId, "Open Firmware File Fail !!", false},
    {{Pick::Good, Pick::Folder}, true, "good.bin", kGoodHwId, "Open Firmware File Fail !!", false},
    // A failure before an image fails the run all the same.
    {{Pick::Short100, Pick::Good}, true, "good.bin", kGoodHwId, "Read Firmware File Fail !!", false},
    {{Pick::EmptyPath, Pick::Good}, true, "good.bin", kGoodHwId, "Firmware File is not assigned !!", false},
    {{Pick::Missing, Pick::Good}, true, "good.bin", kGoodHwId, "Open Firmware File Fail !!", false},
    // A refused image shows its message at once and fails the run.
    {{Pick::Foreign}, false, "foreign.bin", kNotCorrect, "", false},
    {{Pick::Foreign, Pick::Good}, true, "good.bin", kGoodHwId, kNotCorrect, false},
    {{Pick::Good, Pick::Foreign}, true, "foreign.bin", kNotCorrect, kNotCorrect, false},
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
  for (Pick p : c.picks) *os << PickName(p) << " ";
}

class FileSequence : public WindowTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(FileSequence, EndsAsTheFailureRulesSay) {
  const SequenceCase& c = GetParam();
  auto model = AddController(0x7C60);
  SetFileMode();
  std::vector<std::uint8_t> good = ImageWithHeader(0x3000);
  std::vector<std::uint8_t> good2 = ImageWithHeader(0x3000);
  std::fill(good2.begin() + 0x1000, good2.begin() + 0x1100, 0xA5);
  std::map<Pick, std::optional<std::string>> answers{
      {Pick::Cancel, std::nullopt},
      {Pick::Good, WriteImageFile("good.bin", good)},
      {Pick::Good2, WriteImageFile("good2.bin", good2)},
      {Pick::Short100,
       WriteImageFile("short100.bin", std::vector<std::uint8_t>(good.begin(), good.begin() + 100))},
      {Pick::Short1FFF, WriteImageFile("short.bin", ImageWithHeader(0x1FFF))},
      {Pick::Missing, (m_dir / "missing.bin").string()},
      {Pick::EmptyPath, std::string()},
      {Pick::Foreign, WriteImageFile("foreign.bin", std::vector<std::uint8_t>(0x3000, 0x11))},
      {Pick::Folder, m_dir.string()},
  };
  for (Pick p : c.picks) ChooseNext(answers.at(p));

  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    for (Pick p : c.picks) {
      const WindowSnapshot before = TakeSnapshot(dlg);
      Click(dlg, IDC_FIRMWARE_FILE);
      const WindowSnapshot after = TakeSnapshot(dlg);
      if (p == Pick::Cancel) {
        EXPECT_EQ(after, before) << "a cancelled chooser changed something";
      }
      if (p != Pick::Good && p != Pick::Good2 && p != Pick::Foreign) {
        // Nothing visible changes on a failed load: no control refreshes.
        EXPECT_EQ(after.controls, before.controls) << PickName(p);
      }
    }
    EXPECT_EQ(m_chooserRequests.size(), c.picks.size());
    EXPECT_EQ(dlg.IsItemEnabled(IDC_UPGRADE), c.upgradeEnabled);
    EXPECT_EQ(dlg.GetItemText(IDC_FILE_PATH), c.shownPath);
    EXPECT_EQ(dlg.GetItemText(IDC_HWID), c.hwIdLine);
    if (c.upgradeEnabled) {
      Click(dlg, IDC_UPGRADE);
      ASSERT_TRUE(WaitForDone(dlg));
      EXPECT_EQ(dlg.GetItemText(IDC_STATUS), c.status);
      EXPECT_EQ(dlg.IsItemVisible(IDC_PASS), c.pass);
      EXPECT_EQ(dlg.IsItemVisible(IDC_FAIL), !c.pass);
      EXPECT_FALSE(dlg.IsItemEnabled(IDC_UPGRADE)) << "one attempt per run";
      // The completion's refresh shows m_strShownPath as it now is: blank
      // after a failed open or short read.
      const bool blanked = c.picks.back() == Pick::Short100 || c.picks.back() == Pick::Missing ||
                           c.picks.back() == Pick::Folder;
      EXPECT_EQ(dlg.GetItemText(IDC_FILE_PATH), blanked ? "" : c.shownPath);
    }
    ClickExit(dlg);
  });
  EXPECT_EQ(run.exitCode, c.pass ? 0 : 1);
  EXPECT_EQ(run.log, c.pass ? kPassLog : kFailLog);
  if (!c.status.empty()) {
    // The record carries the failure the window showed, not not_started.
    const std::map<std::string, std::string> codes{{"Read Firmware File Fail !!", "file_read_failed"},
                                                   {"Firmware File is not assigned !!", "file_not_assigned"},
                                                   {"Open Firmware File Fail !!", "file_open_failed"},
                                                   {kNotCorrect, "image_not_accepted"}};
    const std::string journal = ReadFile((m_dir / "fwupgrade-runs.jsonl").string());
    const std::size_t at = journal.find(R"({"schema":2,"record":"final")");
    ASSERT_NE(at, std::string::npos) << journal;
    const std::string final = journal.substr(at, journal.find('\n', at) - at);
    EXPECT_NE(final.find("\"error\":\"" + codes.at(c.status) + "\""), std::string::npos) << final;
  }
  if (c.pass) {
    const std::vector<std::uint8_t>* image = nullptr;
    for (Pick p : c.picks) {
      if (p == Pick::Good) image = &good;
      if (p == Pick::Good2) image = &good2;
    }
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(model->Flash(), ExpectedFlash(*image, model->Config().configBlock, 0x3000, 0x200, 32));
  } else {
    EXPECT_EQ(CountReports(*model, 0x0D), 0) << "a failed run wrote to the controller";
  }
}

INSTANTIATE_TEST_SUITE_P(Window, FileSequence, ::testing::ValuesIn(kSequences), [](const auto& info) {
  std::string name;
  // Joins the picks in order, so Good then Missing becomes GoodThenMissing. Two rows with the same
  // picks would give the same name, which the test framework rejects.
  for (Pick p : info.param.picks) name += std::string(name.empty() ? "" : "Then") + PickName(p);
  return name;
});

// ---- the controller during the attempt ------------------------------------------

struct AttemptCase {
  const char* name;
  // In place from the moment the controller is attached, so these faults also count what happens
  // while the window identifies it.
  emu::FaultConfig faults;
  // Runs after identification and just before the click, for faults that would otherwise keep
  // Upgrade disabled. Null means that nothing is done.
  void (*beforeUpgrade)(emu::ControllerModel&);
  const char* status;
  bool pass;
};

// The packet faults hit early, midway and on the very last of the 384 packets, so even a write
// that lacks only its end must fail. The failed configuration read is different: the attempt still
// passes with a blank status.
const AttemptCase kAttempts[] = {
    {"Good", {}, nullptr, "", true},
    {"UnpluggedBeforeUpgrade",
     {},
     [](emu::ControllerModel& m) { m.Unplug(); },
     "Device is not connected !!",
     false},
    {"OpenRefusedBeforeUpgrade",
     {},
     [](emu::ControllerModel& m) {
       emu::FaultConfig f;
       f.refuseOpen = true;
       m.SetFaults(f);
     },
     "Device is not connected !!",
     false},
    {"UnpluggedDuringTheWrite", {.unplugAfterPackets = 100}, nullptr, "Write Firmware Code Fail !!", false},
    {"PacketRefused", {.failReport13At = 200}, nullptr, "Write Firmware Code Fail !!", false},
    {"LastPacketRefused", {.failReport13At = 384}, nullptr, "Write Firmware Code Fail !!", false},
    // Identification reads 16 configuration packets; the worker's first read fails.
    {"ConfigurationReadFails", {.failReport7At = 17}, nullptr, "", true},
};

void PrintTo(const AttemptCase& c, std::ostream* os) { *os << c.name; }

class Attempt : public WindowTest, public ::testing::WithParamInterface<AttemptCase> {};

// Checks that picture, status text, exit code and log line agree for each ending, and that Upgrade
// stays off afterwards while Exit works.
TEST_P(Attempt, EndsWithItsPictureTextAndResult) {
  const AttemptCase& c = GetParam();
  auto model = AddController(0x7C60, c.faults);
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    ASSERT_TRUE(dlg.IsItemEnabled(IDC_UPGRADE));
    if (c.beforeUpgrade) c.beforeUpgrade(*model);
    Click(dlg, IDC_UPGRADE);
    ASSERT_TRUE(WaitForDone(dlg));
    EXPECT_EQ(dlg.GetItemText(IDC_STATUS), c.status);
    EXPECT_TRUE(dlg.IsItemVisible(IDC_STATUS));
    EXPECT_FALSE(dlg.IsItemVisible(IDC_PROGRESS));
    EXPECT_EQ(dlg.IsItemVisible(IDC_PASS), c.pass);
    EXPECT_EQ(dlg.IsItemVisible(IDC_FAIL), !c.pass);
    EXPECT_FALSE(dlg.IsItemEnabled(IDC_UPGRADE));
    EXPECT_TRUE(dlg.IsItemEnabled(IDOK));
    // Checked while the window is still open, so closing the window cannot hide a handle that the
    // worker failed to release.
    EXPECT_EQ(m_hid.OpenHandles(), 0) << "the worker left the controller open";
    ClickExit(dlg);
  });
  EXPECT_EQ(run.exitCode, c.pass ? 0 : 1);
  EXPECT_EQ(run.log, c.pass ? kPassLog : kFailLog);
}

INSTANTIATE_TEST_SUITE_P(Window, Attempt, ::testing::ValuesIn(kAttempts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fwtest
