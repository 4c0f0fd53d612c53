// The image the build stores in the programs, and the generated sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/image.h"
#include "firmware/info_header.h"

namespace {

std::vector<std::uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty vector, not an error; the size check in the test
  // is what catches a wrong path.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(StoredImage, ProgramHoldsTheConfiguredImage) {
  const std::vector<std::uint8_t> expected = ReadFile(FW_STORED_IMAGE_FILE);
  ASSERT_GE(expected.size(), 0x2000u) << FW_STORED_IMAGE_FILE;
  auto image = std::make_unique<ImageBuffer>();
  // The fill is nonzero, so the zeros expected behind the image must come from the load.
  image->fill(0xEE);
  std::int32_t len = 0;
  ASSERT_EQ(LoadFirmwareFromResource(*image, len), 1);
  ASSERT_EQ(static_cast<std::size_t>(len), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image->begin()));
  EXPECT_TRUE(std::all_of(image->begin() + len, image->end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(SampleImage, IsAcceptedAndNamesItselfASample) {
  auto image = std::make_unique<ImageBuffer>();
  std::int32_t len = 0;
  ASSERT_EQ(LoadFirmwareFromFile(FW_SAMPLE_IMAGE_FILE, *image, len), FileLoadOutcome::Loaded);
  EXPECT_EQ(len, 0x3000);

  FirmwareInfo info;
  const HeaderScanResult r = ScanFirmwareHeader(*image, len, info);
  EXPECT_TRUE(r.found);
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.hwIdText, " VID_5A3C / PID_7C60 / Rev_A");
  EXPECT_EQ(r.firmwareText, " 1.0.01 (2024 / 06 / 17)");

  const std::string_view text(reinterpret_cast<const char*>(image->data()), static_cast<std::size_t>(len));
  EXPECT_EQ(text.substr(0, 44), "FWUPGRADE SAMPLE IMAGE - NOT A REAL FIRMWARE");
  // 0x2E00 is where the configuration area starts: the length 0x3000 minus 0x200, the same sizes
  // the merge test below passes.
  EXPECT_EQ(text.substr(0x2E00, 37), "SAMPLE CONFIGURATION - NOT CALIBRATED");
}

TEST(SampleImage, CalibrationMergeKeepsItsOwnConfigurationOutsideTheRegions) {
  auto image = std::make_unique<ImageBuffer>();
  std::int32_t len = 0;
  ASSERT_EQ(LoadFirmwareFromFile(FW_SAMPLE_IMAGE_FILE, *image, len), FileLoadOutcome::Loaded);
  const ImageBuffer before = *image;
  std::vector<std::uint8_t> config(1024, 0x00);  // the sample's configuration area has no zero byte
  // The base is 0x2E00, so zeros go to 0x2E50 to 0x2E52 and 0x2E80 to 0x2FFF. As the bytes there
  // were nonzero, the number of differences equals the number of bytes copied, 3 + 384 = 387.
  MergeCalibration(*image, config, 0x3000, 0x200);
  std::size_t changed = 0;
  // The comparison adds 1 or 0. The whole buffer is scanned, so a stray write behind the image
  // would raise the count too.
  for (std::size_t i = 0; i < image->size(); ++i) changed += (*image)[i] != before[i];
  EXPECT_EQ(changed, 3u + 384u);
  // The header and the notice are outside the merge regions.
  FirmwareInfo info;
  EXPECT_TRUE(ScanFirmwareHeader(*image, len, info).accepted);
}

}  // namespace
