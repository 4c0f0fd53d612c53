// Finding and decoding the info header, and the two label lines made from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "firmware/image.h"
#include "firmware/info_header.h"
#include "platform/resource.h"

namespace {

// The worked example: these 19 bytes at 0x1F4, so the tag is at 0x200.
constexpr std::uint8_t kExample[19] = {0x02, 0x15, 0x03, 0x11, 0x00, 0x00, 0x24, 0x21, 0x00, 0x00,
                                       0x00, 0x00, 0x03, 0x5A, 0x3C, 0x7C, 0x60, 0x02, 0x0C};
constexpr long kExampleTag = 0x200;

class HeaderTest : public testing::Test {
 protected:
  // Heap buffer: any read past its end lands in AddressSanitizer's redzone.
  std::unique_ptr<ImageBuffer> m_image = std::make_unique<ImageBuffer>();
  FirmwareInfo m_info;

  void Put(long at, std::initializer_list<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), m_image->begin() + at);
  }
  void PutExample(long tag = kExampleTag) {
    std::copy(std::begin(kExample), std::end(kExample), m_image->begin() + tag - 12);
  }
  HeaderScanResult Scan(std::int32_t len = 0x3000) { return ScanFirmwareHeader(*m_image, len, m_info); }
};

TEST_F(HeaderTest, WorkedExample) {
  PutExample();
  const HeaderScanResult r = Scan();
  ASSERT_TRUE(r.found);
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.hwIdText, " VID_5A3C / PID_7C60 / Rev_C");
  EXPECT_EQ(r.firmwareText, " 2.1.12 (2011 / 03 / 15)");

  EXPECT_TRUE(std::equal(std::begin(kExample), std::end(kExample), m_info.bytes.begin()));
  EXPECT_EQ(m_info.Day(), 15);
  EXPECT_EQ(m_info.Month(), 3);
  EXPECT_EQ(m_info.Year(), 11);
  EXPECT_EQ(m_info.Major(), 2);
  EXPECT_EQ(m_info.Minor(), 1);
  EXPECT_EQ(m_info.VendorId(), 0x5A3C);
  EXPECT_EQ(m_info.ProductId(), 0x7C60);
  EXPECT_EQ(m_info.RevisionLetter(), 'C');
  EXPECT_EQ(m_info.Build(), 12);
}

// Variants of the worked example: one changed record byte (or none) and
// the two fixed image bytes of the long format.
struct LabelCase {
  const char* name;
  int recordByte;  // -1: none changed
  std::uint8_t value;
  std::int32_t len;
  const char* hwId;
  const char* firmware;
};

class Labels : public HeaderTest, public testing::WithParamInterface<LabelCase> {};

TEST_P(Labels, AreFormattedByteForByte) {
  const LabelCase& c = GetParam();
  PutExample();
  if (c.recordByte >= 0) (*m_image)[kExampleTag - 12 + c.recordByte] = c.value;
  (*m_image)[0x2E39] = 0x4A;
  (*m_image)[0x2E3A] = 0x05;
  if (c.len <= 0x2E39) std::fill(m_image->begin() + c.len, m_image->end(), 0);  // as a load leaves it
  const HeaderScanResult r = Scan(c.len);
  ASSERT_TRUE(r.found);
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.hwIdText, c.hwId);
  EXPECT_EQ(r.firmwareText, c.firmware);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, Labels,
    testing::Values(
        LabelCase{"ShortFormatIgnoresFixedBytes", -1, 0, 0x3000, " VID_5A3C / PID_7C60 / Rev_C",
                  " 2.1.12 (2011 / 03 / 15)"},
        LabelCase{"LongFormat7C10", 16, 0x10, 0x3000, " VID_5A3C / PID_7C10 / Rev_C",
                  " 2.1.4A05.12 (2011 / 03 / 15)"},
        LabelCase{"LongFormat7C2A", 16, 0x2A, 0x3000, " VID_5A3C / PID_7C2A / Rev_C",
                  " 2.1.4A05.12 (2011 / 03 / 15)"},
        LabelCase{"NeighbourOfLongFormatIsShort", 16, 0x11, 0x3000, " VID_5A3C / PID_7C11 / Rev_C",
                  " 2.1.12 (2011 / 03 / 15)"},
        LabelCase{"LongFormatImageEndingBeforeFixedBytes", 16, 0x10, 0x2E39, " VID_5A3C / PID_7C10 / Rev_C",
                  " 2.1.0000.12 (2011 / 03 / 15)"},
        LabelCase{"NoVersion", 7, 0x00, 0x3000, " VID_5A3C / PID_7C60 / Rev_C", " ??"},
        LabelCase{"NoVersionLongFormat", 7, 0x00, 0x3000, " VID_5A3C / PID_7C60 / Rev_C", " ??"},
        LabelCase{"RevisionA", 17, 0x00, 0x3000, " VID_5A3C / PID_7C60 / Rev_A", " 2.1.12 (2011 / 03 / 15)"},
        LabelCase{"TwoDigitMajorNibble", 7, 0xF0, 0x3000, " VID_5A3C / PID_7C60 / Rev_C",
                  " 15.0.12 (2011 / 03 / 15)"},
        LabelCase{"BuildAbove99", 18, 0xFF, 0x3000, " VID_5A3C / PID_7C60 / Rev_C",
                  " 2.1.255 (2011 / 03 / 15)"},
        LabelCase{"DayNotBcd", 1, 0x1A, 0x3000, " VID_5A3C / PID_7C60 / Rev_C", " 2.1.12 (2011 / 03 / 20)"},
        LabelCase{"YearNotBcd", 3, 0xFF, 0x3000, " VID_5A3C / PID_7C60 / Rev_C",
                  " 2.1.12 (20165 / 03 / 15)"}),
    [](const testing::TestParamInfo<LabelCase>& info) { return std::string(info.param.name); });

TEST_F(HeaderTest, AlternativeBlockWinsOverAWellFormedOne) {
  PutExample();
  const long t = kExampleTag;
  Put(t - 30, {0x02, 0x28, 0x12, 0x23, 0xA1, 0xA2, 0x24, 0x34});  // j = 2: 28/12/2023, 3.4
  const HeaderScanResult r = Scan();
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.firmwareText, " 3.4.12 (2023 / 12 / 28)");
  EXPECT_EQ(m_info.bytes[4], 0xA1);
  EXPECT_EQ(m_info.bytes[5], 0xA2);
  // Only the date and version block is replaced.
  EXPECT_TRUE(std::equal(kExample + 8, std::end(kExample), m_info.bytes.begin() + 8));
}

TEST_F(HeaderTest, SmallestAlternativeOffsetWins) {
  PutExample();
  const long t = kExampleTag;
  Put(t - 23, {0x02, 0x01, 0x01, 0x01, 0x00, 0x00, 0x24, 0x11});  // j = 9
  Put(t - 31, {0x02, 0x02, 0x02, 0x02, 0x00, 0x00, 0x24, 0x22});  // j = 1
  EXPECT_EQ(Scan().firmwareText, " 2.2.12 (2002 / 02 / 02)");
}

TEST_F(HeaderTest, LastAlternativeOffsetIsSearched) {
  PutExample();
  Put(kExampleTag - 17, {0x02, 0x09, 0x08, 0x07, 0x00, 0x00, 0x24, 0x99});  // j = 15
  EXPECT_EQ(Scan().firmwareText, " 9.9.12 (2007 / 08 / 09)");
}

TEST_F(HeaderTest, HalfAnAlternativeBlockIsNoBlock) {
  PutExample();
  Put(kExampleTag - 30, {0x02});  // 0x02 without the 0x24 six bytes on
  Put(kExampleTag - 23, {0x24});  // 0x24 at the wrong distance
  EXPECT_EQ(Scan().firmwareText, " 2.1.12 (2011 / 03 / 15)");
}

TEST_F(HeaderTest, FirstOfTwoTagsIsUsed) {
  PutExample(0x300);
  PutExample(0x200);
  (*m_image)[0x300 + 4] = 0x11;  // the later header names another product
  EXPECT_EQ(Scan().hwIdText, " VID_5A3C / PID_7C60 / Rev_C");
  (*m_image)[0x200 + 1] = 0x00;  // break the first tag: the second is found
  EXPECT_EQ(Scan().hwIdText, " VID_5A3C / PID_7C11 / Rev_C");
}

TEST_F(HeaderTest, TagMustLieWholeBelowTheImageLength) {
  PutExample();
  EXPECT_FALSE(Scan(kExampleTag + 3).found);  // last tag byte at the length
  EXPECT_TRUE(Scan(kExampleTag + 4).found);
}

TEST_F(HeaderTest, ImageWithoutTagIsRefusedAndTheRecordCleared) {
  PutExample();
  ASSERT_TRUE(Scan().found);
  (*m_image)[kExampleTag + 3] = 0x7D;
  const HeaderScanResult r = Scan();
  EXPECT_FALSE(r.found);
  EXPECT_FALSE(r.accepted);
  EXPECT_TRUE(r.hwIdText.empty());
  EXPECT_TRUE(r.firmwareText.empty());
  EXPECT_TRUE(std::all_of(m_info.bytes.begin(), m_info.bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(HeaderTest, LengthOutsideTheBufferIsClamped) {
  Put(0x7FFD, {0x03, 0x5A, 0x3C});  // a tag cut off by the buffer end
  EXPECT_FALSE(Scan(std::numeric_limits<std::int32_t>::max()).found);
  Put(0x7FFC, {0x03, 0x5A, 0x3C, 0x7C});
  EXPECT_FALSE(Scan(-1).found);
  EXPECT_FALSE(Scan(std::numeric_limits<std::int32_t>::min()).found);
  EXPECT_TRUE(Scan(0x8001).found);
  EXPECT_TRUE(Scan(std::numeric_limits<std::int32_t>::max()).found);
}

// Tags near either end of the buffer: record and search positions outside
// the buffer read as zero (AddressSanitizer checks that none is touched).
TEST_F(HeaderTest, TagsNearTheStartReadZeroBeforeTheBuffer) {
  for (long t = 0; t < 32; ++t) {
    m_image->fill(0);
    Put(t, {0x03, 0x5A, 0x3C, 0x7C, 0x60, 0x01, 0x07});
    if (t >= 5) (*m_image)[t - 5] = 0x21;  // version, where it is inside the buffer
    const HeaderScanResult r = Scan();
    ASSERT_TRUE(r.found) << t;
    EXPECT_EQ(r.hwIdText, " VID_5A3C / PID_7C60 / Rev_B") << t;
    EXPECT_EQ(r.firmwareText, t >= 5 ? " 2.1.07 (2000 / 00 / 00)" : " ??") << t;
    for (long i = 0; i < 12 - t; ++i) EXPECT_EQ(m_info.bytes[i], 0) << t << " record byte " << i;
  }
}

TEST_F(HeaderTest, AlternativeBlockPartlyBeforeTheBufferStart) {
  // Tag at 20: the search starts at -12; j = 12 reaches byte 0.
  Put(0, {0x02, 0x31, 0x12, 0x99, 0x00, 0x00, 0x24, 0x45});
  Put(20, {0x03, 0x5A, 0x3C, 0x7C, 0x60, 0x00, 0x02});
  EXPECT_EQ(Scan().firmwareText, " 4.5.02 (2099 / 12 / 31)");
}

TEST_F(HeaderTest, TagsNearTheEndReadZeroAfterTheBuffer) {
  // The tag in the buffer's last four bytes: product low byte, revision
  // and build lie beyond it.
  Put(0x7FFC - 12, {0x02, 0x15, 0x03, 0x11, 0x00, 0x00, 0x24, 0x21});
  Put(0x7FFC, {0x03, 0x5A, 0x3C, 0x7C});
  HeaderScanResult r = Scan(0x8000);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.hwIdText, " VID_5A3C / PID_7C00 / Rev_A");
  EXPECT_EQ(r.firmwareText, " 2.1.00 (2011 / 03 / 15)");

  for (long t = 0x7FFA; t <= 0x7FFC; ++t) {
    m_image->fill(0xFF);
    Put(t, {0x03, 0x5A, 0x3C, 0x7C});
    r = Scan(0x8000);
    ASSERT_TRUE(r.found) << t;
    const long inside = 0x8000 - t;  // record bytes 12 .. 12 + inside - 1 are in the buffer
    for (long i = 12 + inside; i < FirmwareInfo::kSize; ++i)
      EXPECT_EQ(m_info.bytes[i], 0) << t << " byte " << i;
  }
}

TEST_F(HeaderTest, TagInTheLastBytesOfAShortImageReadsItsZeroFill) {
  // Loaded through the resource so the zero fill behind the image is real.
  std::vector<std::uint8_t> bytes(0x2000, 0x77);
  std::copy(std::begin(kExample), std::begin(kExample) + 16, bytes.end() - 16);  // tag fills the last four
  const platform::StoredResource table[] = {{"FW_FILE", 143, bytes.data(), bytes.size()}};
  const auto previous = platform::ReplaceStoredResourcesForTesting(table);
  m_image->fill(0xFF);
  std::int32_t len = 0;
  const int loaded = LoadFirmwareFromResource(*m_image, len);
  platform::ReplaceStoredResourcesForTesting(previous);
  ASSERT_EQ(loaded, 1);

  const HeaderScanResult r = Scan(len);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.hwIdText, " VID_5A3C / PID_7C00 / Rev_A");
  EXPECT_EQ(r.firmwareText, " 2.1.00 (2011 / 03 / 15)");
}

}  // namespace
