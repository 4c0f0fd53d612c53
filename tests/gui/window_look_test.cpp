// Grabs of the window in its phases. FW_SHOTS_DIR keeps them as PNG files
// for a person to look at; without it the grabs are still checked for the
// pictures' colours where the Pass and Fail bitmaps stand.
#include <QImage>
#include <QPixmap>
#include <cstdlib>

#include "tests/gui/window_fixture.h"

namespace fwtest {
namespace {

QImage Grab(CUpgradeDlg& dlg, const char* name) {
  QImage image = platform::testing::DialogWidget(dlg)->grab().toImage();
  if (const char* dir = std::getenv("FW_SHOTS_DIR")) image.save(QString("%1/%2.png").arg(dir, name));
  return image;
}

// The colour at the centre of a control's rectangle's left edge + 3 px.
QColor FieldColour(const QImage& image, CUpgradeDlg& dlg, int id) {
  const platform::Rect r = dlg.GetItemClientRect(id);
  return image.pixelColor(r.left + 3, r.top + 3);
}

TEST_F(WindowTest, PhasesLookAsDescribed) {
  AddController(0x7C60);
  Run([&](CUpgradeDlg& dlg) {
    QImage opening = Grab(dlg, "resource-opening");
    EXPECT_EQ(opening.size(), QSize(536, 260));
    Click(dlg, IDC_UPGRADE);
    QImage writing = Grab(dlg, "resource-writing");
    EXPECT_TRUE(dlg.IsItemVisible(IDC_PROGRESS));
    ASSERT_TRUE(WaitForDone(dlg));
    QImage done = Grab(dlg, "resource-pass");
    EXPECT_EQ(FieldColour(done, dlg, IDC_PASS), QColor(0xC0, 0xFF, 0xFF));
    ClickExit(dlg);
  });
}

TEST_F(WindowTest, FailPictureAfterAnUnplugDuringTheWrite) {
  emu::FaultConfig faults;
  faults.unplugAfterPackets = 100;
  AddController(0x7C60, faults);
  SetFileMode();
  ChooseNext(WriteImageFile("fw.bin", ImageWithHeader(0x3000)));
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    Grab(dlg, "file-opening");
    Click(dlg, IDC_FIRMWARE_FILE);
    Grab(dlg, "file-loaded");
    Click(dlg, IDC_UPGRADE);
    ASSERT_TRUE(WaitForDone(dlg));
    QImage done = Grab(dlg, "file-fail");
    EXPECT_EQ(FieldColour(done, dlg, IDC_FAIL), QColor(0xFF, 0xFF, 0x00));
    EXPECT_EQ(dlg.GetItemText(IDC_STATUS), "Write Firmware Code Fail !!");
    ClickExit(dlg);
  });
  EXPECT_EQ(run.exitCode, 1);
}

}  // namespace
}  // namespace fwtest
