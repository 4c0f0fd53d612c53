// The upgrade flow in the window: each way an attempt can end, with the
// picture, the status text, the result line and the exit code.
#include <csignal>

#include "tests/gui/window_fixture.h"

namespace fwtest {
namespace {

using platform::IDOK;

constexpr char kPassLine[] = "[Test_Log]\nFW_Upgrade_2011-05-09_08:15:42 = Pass\n";
constexpr char kFailLine[] = "[Test_Log]\nFW_Upgrade_2011-05-09_08:15:42 = Fail\n";

TEST_F(WindowTest, ResourceModeGoodWriteShowsPassBesideBlankStatus) {
  auto model = AddController(0x7C60);
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    EXPECT_TRUE(dlg.IsItemEnabled(IDC_UPGRADE));
    EXPECT_EQ(dlg.GetItemText(IDC_HWID), " VID_5A3C / PID_7C60 / Rev_C");
    EXPECT_EQ(dlg.GetItemText(IDC_FIRMWARE_VERSION), " 2.1.12 (2011 / 03 / 15)");
    Click(dlg, IDC_UPGRADE);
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
  const auto flash = model->Flash();
  ASSERT_EQ(flash.size(), 0x3000u);
}

TEST_F(WindowTest, NoControllerClosesAtOnceAndLogsFail) {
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
  platform::SetSleepHook([](unsigned) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    Click(dlg, IDC_UPGRADE);
    ASSERT_TRUE(PumpUntil([&] { return g_Device[0].m_wProgress.load() >= 50; }));
    std::raise(SIGTERM);
    // No click on Exit: the held request ends the window after the write.
  });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.log, "[Test_Log]\nFW_Upgrade_2011-05-09_08:15:42 = Pass\n");
  int packets = 0;
  for (const auto& exchange : model->Record()) packets += exchange.reportId == 0x0D ? 1 : 0;
  EXPECT_EQ(packets, 384);
}

// Outside a write a stop signal ends the window as Exit does.
TEST_F(WindowTest, SignalBeforeTheWriteEndsTheRunAsFailed) {
  auto model = AddController(0x7C60);
  RunOutcome run = Run([&](CUpgradeDlg&) { std::raise(SIGTERM); });
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.log, "[Test_Log]\nFW_Upgrade_2011-05-09_08:15:42 = Fail\n");
}

}  // namespace
}  // namespace fwtest
