// What reaches the controller's flash through the window: the image with
// the controller's calibration merged in, in whole packets up to the
// model's firmware size, and the progress range that counts those packets.
#include "tests/gui/window_fixture.h"

namespace fwtest {
namespace {

using platform::IDOK;

struct WriteCase {
  const char* name;
  std::uint16_t productId;
  std::size_t imageSize;
  bool fileMode;
  int firmwareSize, configSize, packetSize;
  int packets;  // also the bar's upper bound
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

const WriteCase kWrites[] = {
    {"Family1Full", 0x7C60, 0x3000, false, 0x3000, 0x200, 32, 384},
    {"Family1FullFromFile", 0x7C60, 0x3000, true, 0x3000, 0x200, 32, 384},
    // Shorter than the firmware: the buffer's zeros follow it.
    {"Family1Short2000", 0x7C60, 0x2000, false, 0x3000, 0x200, 32, 384},
    {"Family1Short2000FromFile", 0x7C60, 0x2000, true, 0x3000, 0x200, 32, 384},
    // Longer than the firmware: only the firmware's bytes go.
    {"Family1Long8000", 0x7C60, 0x8000, false, 0x3000, 0x200, 32, 384},
    {"Family2Other", 0x7C10, 0x3000, false, 0x3000, 0x200, 32, 384},
    // 0x8000 bytes in 24-byte packets: 1365 packets, the last 8 bytes never sent.
    {"Product7C11", 0x7C11, 0x8000, false, 0x8000, 0x400, 24, 1365},
    {"Product7C11FromFile", 0x7C11, 0x8000, true, 0x8000, 0x400, 24, 1365},
    {"Product7C11Short2000", 0x7C11, 0x2000, false, 0x8000, 0x400, 24, 1365},
};

class Write : public WindowTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(Write, FlashHoldsTheImageWithTheCalibrationMerged) {
  const WriteCase& c = GetParam();
  auto model = AddController(c.productId);
  const std::vector<std::uint8_t> image = ImageWithHeader(c.imageSize, c.productId);
  if (c.fileMode) {
    SetFileMode();
    ChooseNext(WriteImageFile("fw.bin", image));
  } else {
    UseStoredImage(image);
  }
  const int reads7AtOpen = c.configSize / c.packetSize;
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    if (c.fileMode) Click(dlg, IDC_FIRMWARE_FILE);
    EXPECT_EQ(dlg.GetProgressRange(IDC_PROGRESS), (std::pair<int, int>{0, c.packets}));
    EXPECT_EQ(CountReports(*model, 0x07), reads7AtOpen) << "identification reads the configuration once";
    ASSERT_TRUE(dlg.IsItemEnabled(IDC_UPGRADE));
    Click(dlg, IDC_UPGRADE);
    ASSERT_TRUE(WaitForDone(dlg));
    EXPECT_TRUE(dlg.IsItemVisible(IDC_PASS));
    ClickExit(dlg);
  });
  EXPECT_EQ(run.exitCode, 0);

  const std::vector<std::uint8_t>& config = model->Config().configBlock;
  const auto expected = ExpectedFlash(image, config, c.firmwareSize, c.configSize, c.packetSize);
  // The merge must matter for this check to mean anything.
  ASSERT_NE(expected, ExpectedFlash(image, config, c.firmwareSize, c.configSize, c.packetSize, false));
  EXPECT_EQ(model->Flash(), expected);

  // The worker read the whole configuration block again, then wrote whole
  // packets behind a zero header.
  EXPECT_EQ(CountReports(*model, 0x07), 2 * reads7AtOpen);
  int packets = 0;
  for (const auto& exchange : model->Record()) {
    if (exchange.reportId != 0x0D) continue;
    ++packets;
    ASSERT_EQ(exchange.length, static_cast<std::size_t>(c.packetSize + 8));
    for (int i = 1; i < 8; ++i)
      ASSERT_EQ(exchange.request[static_cast<std::size_t>(i)], 0) << "header byte " << i;
  }
  EXPECT_EQ(packets, c.packets);
  EXPECT_EQ(g_Device[0].m_wProgress.load(), c.packets);
}

INSTANTIATE_TEST_SUITE_P(Window, Write, ::testing::ValuesIn(kWrites),
                         [](const auto& info) { return std::string(info.param.name); });

// A configuration read that fails in the worker leaves the image as loaded:
// its own calibration bytes are written, and the run passes.
struct ConfigFailCase {
  const char* name;
  std::uint16_t productId;
  int failAt;  // identification's reads come first
  int firmwareSize, configSize, packetSize;
};

void PrintTo(const ConfigFailCase& c, std::ostream* os) { *os << c.name; }

class ConfigReadFails : public WindowTest, public ::testing::WithParamInterface<ConfigFailCase> {};

TEST_P(ConfigReadFails, WritesTheImagesOwnCalibration) {
  const ConfigFailCase& c = GetParam();
  emu::FaultConfig faults;
  faults.failReport7At = c.failAt;
  auto model = AddController(c.productId, faults);
  const std::vector<std::uint8_t> image =
      ImageWithHeader(static_cast<std::size_t>(c.firmwareSize), c.productId);
  UseStoredImage(image);
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    Click(dlg, IDC_UPGRADE);
    ASSERT_TRUE(WaitForDone(dlg));
    EXPECT_TRUE(dlg.IsItemVisible(IDC_PASS));
    EXPECT_EQ(dlg.GetItemText(IDC_STATUS), "");
    ClickExit(dlg);
  });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(model->Flash(), ExpectedFlash(image, model->Config().configBlock, c.firmwareSize, c.configSize,
                                          c.packetSize, false));
}

INSTANTIATE_TEST_SUITE_P(
    Window, ConfigReadFails,
    ::testing::Values(ConfigFailCase{"FirstWorkerRead7C60", 0x7C60, 17, 0x3000, 0x200, 32},
                      ConfigFailCase{"LastWorkerRead7C60", 0x7C60, 32, 0x3000, 0x200, 32},
                      ConfigFailCase{"FirstWorkerRead7C11", 0x7C11, 43, 0x8000, 0x400, 24}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fwtest
