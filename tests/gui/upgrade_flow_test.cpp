// The upgrade flow in the window: each way an attempt can end, with the
// picture, the status text, the result line and the exit code.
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
