/*
 * Searches a firmware image for the info header's tag, copies the record around it into the
 * caller's FirmwareInfo and builds the two label texts from the decoded fields. The record and
 * block copies go through ByteAt, so a tag near either end of the buffer yields zeros instead of
 * out-of-range reads. Because the tag itself contains the accepted vendor ID, the acceptance test
 * passes exactly when a tag was found.
 */
#include "firmware/info_header.h"

#include <algorithm>
#include <cstdio>

#include "models/models.h"

namespace {

constexpr std::uint8_t kTag[4] = {0x03, 0x5A, 0x3C, 0x7C};
constexpr int kTagRecordOffset = 12;  // the tag's first byte in the record
// With the tag at 100 the candidates start at 68 to 83; the last one covers 83..90 and so overlaps
// the ordinary record, which starts at 88.
constexpr int kAltSearchStart = 32;   // the alternative block starts T-32+j
constexpr int kAltSearchCount = 16;
constexpr int kDateBlockSize = 8;

// Models whose version line also shows image bytes 0x2E39 and 0x2E3A.
constexpr bool UsesLongVersion(std::uint16_t productId) {
  return ModelOf(productId).versionFormat == VersionFormat::Long;
}
constexpr int kLongVersionByte1 = 0x2E39;
constexpr int kLongVersionByte2 = 0x2E3A;

std::uint8_t ByteAt(const ImageBuffer& image, long pos) {
  return (pos >= 0 && pos < kImageBufferSize) ? image[static_cast<std::size_t>(pos)] : 0;
}

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char text[96];
  const int n = std::snprintf(text, sizeof text, format, args...);
  // snprintf returns the length the whole text would have had, so 120 is cut to the 95 characters
  // held; a negative error result gives an empty string.
  return std::string(text, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof text) - 1)));
}

}  // namespace

HeaderScanResult ScanFirmwareHeader(const ImageBuffer& image, std::int32_t imageLen, FirmwareInfo& m_Info) {
  HeaderScanResult result;
  m_Info.bytes.fill(0);
  const long len = std::clamp<long>(imageLen, 0, kImageBufferSize);

  long tag = -1;
  for (long t = 0; t + 3 < len; ++t) {
    if (std::equal(std::begin(kTag), std::end(kTag), image.begin() + t)) {
      tag = t;
      break;
    }
  }

  if (tag >= 0) {
    result.found = true;
    const long recordStart = tag - kTagRecordOffset;
    for (int i = 0; i < FirmwareInfo::kSize; ++i) m_Info.bytes[i] = ByteAt(image, recordStart + i);

    for (int j = 0; j < kAltSearchCount; ++j) {
      const long block = tag - kAltSearchStart + j;
      if (ByteAt(image, block) == 0x02 && ByteAt(image, block + 6) == 0x24) {
        // Only bytes 0..7 are replaced, the version byte included; the IDs, revision and build
        // still come from the record at the tag.
        for (int i = 0; i < kDateBlockSize; ++i) m_Info.bytes[i] = ByteAt(image, block + i);
        break;
      }
    }

    result.hwIdText = Format(" VID_%04X / PID_%04X / Rev_%c", unsigned{m_Info.VendorId()},
                             unsigned{m_Info.ProductId()}, m_Info.RevisionLetter());
    if (!m_Info.HasVersion()) {
      result.firmwareText = " ??";
    } else if (UsesLongVersion(m_Info.ProductId())) {
      result.firmwareText =
          Format(" %d.%d.%02X%02X.%02d (20%02d / %02d / %02d)", m_Info.Major(), m_Info.Minor(),
                 unsigned{image[kLongVersionByte1]}, unsigned{image[kLongVersionByte2]}, m_Info.Build(),
                 m_Info.Year(), m_Info.Month(), m_Info.Day());
    } else {
      result.firmwareText = Format(" %d.%d.%02d (20%02d / %02d / %02d)", m_Info.Major(), m_Info.Minor(),
                                   m_Info.Build(), m_Info.Year(), m_Info.Month(), m_Info.Day());
    }
  }

  result.accepted = m_Info.VendorId() == kAcceptedVendorId;
  return result;
}
