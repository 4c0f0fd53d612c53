// The controls at the end of each phase of a run, in both modes; the press
// of Upgrade when an earlier failure has already decided the run; the timer
// that copies the packet counter to the bar only while the worker holds the
// controller open.
#include <QTimer>
#include <iterator>
#include <string_view>

#include "tests/gui/window_fixture.h"

namespace fwtest {
namespace {

using platform::IDOK;

// 'E' shown and enabled, 'D' shown and disabled, 'H' hidden.
struct PhaseStates {
  const char* phase;
  std::map<int, char> states;
};

void ExpectStates(CUpgradeDlg& dlg, const PhaseStates& expected) {
  for (const auto& [id, state] : expected.states) {
    const char actual = !dlg.IsItemVisible(id) ? 'H' : dlg.IsItemEnabled(id) ? 'E' : 'D';
    EXPECT_EQ(actual, state) << expected.phase << ": control " << id;
  }
}

// One letter per control, in the order of kColumns; the information frame
// and its labels are never touched.
constexpr int kColumns[] = {IDOK, 1040, 1041, 1042, 1043, 1044, 1036, 1045, 1046, 1047, 1048};

PhaseStates Phase(const char* phase, std::string_view letters) {
  PhaseStates p{phase, {}};
  for (std::size_t i = 0; i < std::size(kColumns); ++i) p.states[kColumns[i]] = letters.at(i);
  for (int id : {1049, 1050, 1051}) p.states[id] = 'E';
  return p;
}

// clang-format off
//                                        Exit, 1040..1044, 1036, 1045..1048
const PhaseStates kFileOpening = Phase("file, opening",         "EEEEEEDHHHH");
const PhaseStates kFileChosen = Phase("file, image accepted",   "EEEEEEEHHHH");
const PhaseStates kFileWriting = Phase("file, writing",         "DDEDEEDEHHH");
const PhaseStates kFileDonePass = Phase("file, done",           "EDEDEEDHEEH");
const PhaseStates kResourceOpening = Phase("resource, opening", "EHHHEEEHHHH");
const PhaseStates kResourceWriting = Phase("resource, writing", "DHHHEEDEHHH");
const PhaseStates kResourceDoneFail = Phase("resource, done",   "EHHHEEDHEHE");
// clang-format on

bool TimerRunning(CUpgradeDlg& dlg) {
  for (QTimer* timer : platform::testing::DialogWidget(dlg)->findChildren<QTimer*>())
    if (timer->isActive()) return true;
  return false;
}

TEST_F(WindowTest, FileModeControlsThroughTheRun) {
  AddController(0x7C60);
  SetFileMode();
  UseWorkerHold();
  const std::string path = WriteImageFile("fw.bin", ImageWithHeader(0x3000));
  ChooseNext(path);
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    ExpectStates(dlg, kFileOpening);
    EXPECT_EQ(dlg.GetCheck(IDC_SHOW_FULL_PATH), 0);
    EXPECT_EQ(dlg.GetItemText(IDC_FILE_PATH), "");
    EXPECT_EQ(dlg.GetItemText(IDC_HWID), " -");
    EXPECT_EQ(dlg.GetItemText(IDC_FIRMWARE_VERSION), " -");

    Click(dlg, IDC_FIRMWARE_FILE);
    ExpectStates(dlg, kFileChosen);
    Click(dlg, IDC_SHOW_FULL_PATH);
    EXPECT_EQ(dlg.GetItemText(IDC_FILE_PATH), path);

    m_hold.Arm(16 + 10);
    Click(dlg, IDC_UPGRADE);
    ASSERT_TRUE(PumpUntil([&] { return m_hold.Holding(); }, 10000));
    ExpectStates(dlg, kFileWriting);
    EXPECT_EQ(dlg.GetItemText(IDC_FILE_PATH), path) << "unchanged while writing";
    EXPECT_EQ(dlg.GetItemText(IDC_HWID), " VID_5A3C / PID_7C60 / Rev_C");
    EXPECT_TRUE(TimerRunning(dlg));

    m_hold.Release();
    ASSERT_TRUE(WaitForDone(dlg));
    ExpectStates(dlg, kFileDonePass);
    EXPECT_EQ(dlg.GetItemText(IDC_STATUS), "");
    EXPECT_EQ(dlg.GetItemText(IDC_FILE_PATH), path);
    EXPECT_EQ(dlg.GetItemText(IDC_HWID), " VID_5A3C / PID_7C60 / Rev_C");
    EXPECT_FALSE(TimerRunning(dlg)) << "the completion stops the timer";
    EXPECT_FALSE(dlg.IsWriting());
    ClickExit(dlg);
  });
  EXPECT_EQ(run.exitCode, 0);
}

// A settings file reached through a symbolic link is read, by root too
// (whose writes never follow one): a station may link every tool's
// settings to one shared file. Only a missing file gives the stored image.
TEST_F(WindowTest, SettingsThroughASymbolicLinkAreRead) {
  AddController(0x7C60);
  const std::filesystem::path shared = m_dir / "shared" / "line.ini";
  std::filesystem::create_directories(shared.parent_path());
  WriteFile(shared.string(), "[FW_Upgrade]\nLoadFWFromResource=0\n");
  std::filesystem::create_symlink(shared, g_strIniPath);
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    ExpectStates(dlg, kFileOpening);
    EXPECT_EQ(dlg.GetItemText(IDC_HWID), " -") << "no stored image was loaded";
    ClickExit(dlg);
  });
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(std::filesystem::is_symlink(g_strIniPath)) << "the settings file is never written";
}

TEST_F(WindowTest, ResourceModeControlsThroughAFailedRun) {
  emu::FaultConfig faults;
  faults.failReport13At = 30;
  AddController(0x7C60, faults);
  UseWorkerHold();
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    ExpectStates(dlg, kResourceOpening);
    EXPECT_EQ(dlg.GetItemText(IDC_HWID), " VID_5A3C / PID_7C60 / Rev_C");
    EXPECT_EQ(dlg.GetItemText(IDC_FIRMWARE_VERSION), " 2.1.12 (2011 / 03 / 15)");

    m_hold.Arm(16 + 10);
    Click(dlg, IDC_UPGRADE);
    ASSERT_TRUE(PumpUntil([&] { return m_hold.Holding(); }, 10000));
    ExpectStates(dlg, kResourceWriting);
    EXPECT_TRUE(TimerRunning(dlg));

    m_hold.Release();
    ASSERT_TRUE(WaitForDone(dlg));
    ExpectStates(dlg, kResourceDoneFail);
    EXPECT_EQ(dlg.GetItemText(IDC_STATUS), "Write Firmware Code Fail !!");
    EXPECT_FALSE(TimerRunning(dlg));
    ClickExit(dlg);
  });
  EXPECT_EQ(run.exitCode, 1);
}

// An earlier failure decided the run: the press shows the bar at 0 and the
// completion hides it again, with no timer and no worker in between.
TEST_F(WindowTest, UpgradeAfterAnEarlierFailureEndsAtOnceWithoutWorkerOrTimer) {
  auto model = AddController(0x7C60);
  SetFileMode();
  ChooseNext((m_dir / "missing.bin").string());
  ChooseNext(WriteImageFile("fw.bin", ImageWithHeader(0x3000)));
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    Click(dlg, IDC_FIRMWARE_FILE);
    Click(dlg, IDC_FIRMWARE_FILE);
    ASSERT_TRUE(dlg.IsItemEnabled(IDC_UPGRADE));
    ASSERT_EQ(dlg.m_bReady, 0);
    const int opens = model->OpenCount();
    const std::size_t exchanges = model->Record().size();
    g_Device[0].m_wProgress.store(123);  // the press resets it

    Click(dlg, IDC_UPGRADE);
    // Before the posted completion arrives:
    EXPECT_TRUE(dlg.IsItemVisible(IDC_PROGRESS));
    EXPECT_EQ(dlg.GetProgressPos(IDC_PROGRESS), 0);
    EXPECT_EQ(g_Device[0].m_wProgress.load(), 0);
    EXPECT_FALSE(dlg.IsWriting()) << "a worker was started";
    EXPECT_FALSE(TimerRunning(dlg)) << "a timer was started";
    EXPECT_FALSE(dlg.IsItemEnabled(IDOK));
    EXPECT_FALSE(dlg.IsItemEnabled(IDC_UPGRADE));

    ASSERT_TRUE(WaitForDone(dlg));
    EXPECT_FALSE(dlg.IsItemVisible(IDC_PROGRESS));
    EXPECT_TRUE(dlg.IsItemVisible(IDC_FAIL));
    EXPECT_EQ(dlg.GetItemText(IDC_STATUS), "Open Firmware File Fail !!");
    EXPECT_EQ(dlg.m_nTimerID, 0u) << "no timer was ever started";
    EXPECT_EQ(model->OpenCount(), opens);
    EXPECT_EQ(model->Record().size(), exchanges) << "the controller was spoken to";
    EXPECT_FALSE(dlg.IsItemEnabled(IDC_UPGRADE));
    EXPECT_FALSE(dlg.IsItemEnabled(IDC_SHOW_FULL_PATH));
    EXPECT_FALSE(dlg.IsItemEnabled(IDC_FIRMWARE_FILE));
    ClickExit(dlg);
  });
  EXPECT_EQ(run.exitCode, 1);
}

// A tick copies the packet counter while the worker has the controller
// open; before the worker opens it and after it closes it a tick changes
// nothing.
TEST_F(WindowTest, TimerShowsThePacketCounterOnlyWhileTheControllerIsOpen) {
  AddController(0x7C60);
  UseWorkerHold();
  Run([&](CUpgradeDlg& dlg) {
    // Not open yet: a tick leaves the bar alone.
    g_Device[0].m_wProgress.store(9);
    dlg.OnTimer(1);
    EXPECT_EQ(dlg.GetProgressPos(IDC_PROGRESS), 0);

    m_hold.Arm(16 + 50);  // the configuration read, then 50 packets
    Click(dlg, IDC_UPGRADE);
    ASSERT_TRUE(PumpUntil([&] { return m_hold.Holding(); }, 10000));
    EXPECT_EQ(g_Device[0].m_wProgress.load(), 50);
    ASSERT_TRUE(PumpUntil([&] { return dlg.GetProgressPos(IDC_PROGRESS) == 50; }, 2000))
        << "no tick showed the count; the bar reads " << dlg.GetProgressPos(IDC_PROGRESS);
    m_hold.Release();
    ASSERT_TRUE(WaitForDone(dlg));

    // Closed again: a tick leaves the bar alone.
    const int last = dlg.GetProgressPos(IDC_PROGRESS);
    g_Device[0].m_wProgress.store(7);
    dlg.OnTimer(1);
    EXPECT_EQ(dlg.GetProgressPos(IDC_PROGRESS), last);
    ClickExit(dlg);
  });
}

// One attempt per run, whatever the outcome: nothing brings Upgrade back.
TEST_F(WindowTest, UpgradeStaysDisabledAfterAnAttemptEvenWhenAnotherFileIsChosen) {
  auto model = AddController(0x7C60);
  SetFileMode();
  ChooseNext(WriteImageFile("fw.bin", ImageWithHeader(0x3000)));
  Run([&](CUpgradeDlg& dlg) {
    Click(dlg, IDC_FIRMWARE_FILE);
    Click(dlg, IDC_UPGRADE);
    ASSERT_TRUE(WaitForDone(dlg));
    EXPECT_FALSE(dlg.IsItemEnabled(IDC_UPGRADE));
    // The buttons are disabled: clicks do nothing.
    Click(dlg, IDC_FIRMWARE_FILE);
    Click(dlg, IDC_UPGRADE);
    QCoreApplication::processEvents();
    EXPECT_EQ(m_chooserRequests.size(), 1u);
    EXPECT_FALSE(dlg.IsItemEnabled(IDC_UPGRADE));
    ClickExit(dlg);
  });
  EXPECT_EQ(CountReports(*model, 0x0D), 384);
}

}  // namespace
}  // namespace fwtest
