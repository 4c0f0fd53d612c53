#include "platform/hid_descriptor.h"

#include <algorithm>
#include <cstddef>

namespace platform {

namespace {
// A Report ID item outside 1 to 255 is invalid (the kernel refuses such a
// descriptor). Its reports are counted under no ID at all rather than under
// the low byte of the value, so a Report ID of 0x102 never passes for 2.
constexpr std::uint32_t kNoValidReportId = 0x100;
}  // namespace

std::vector<std::uint8_t> FeatureReportIds(std::span<const std::uint8_t> descriptor) {
  std::vector<std::uint8_t> ids;
  std::uint32_t reportId = 0;
  std::vector<std::uint32_t> pushed;  // Push and Pop save and restore the global state
  std::size_t i = 0;
  while (i < descriptor.size()) {
    const std::uint8_t prefix = descriptor[i];
    if (prefix == 0xFE) {  // long item: size, tag, then that many data bytes
      if (i + 2 >= descriptor.size()) break;
      i += 3u + descriptor[i + 1];
      continue;
    }
    static constexpr std::size_t kSizes[4] = {0, 1, 2, 4};
    const std::size_t size = kSizes[prefix & 0x03];
    if (i + 1 + size > descriptor.size()) break;
    std::uint32_t data = 0;
    for (std::size_t b = 0; b < size; ++b)
      data |= static_cast<std::uint32_t>(descriptor[i + 1 + b]) << (8 * b);
    const std::uint8_t tagAndType = prefix & 0xFC;
    if (tagAndType == 0x84) {  // global Report ID
      reportId = data >= 1 && data <= 255 ? data : kNoValidReportId;
    } else if (tagAndType == 0xA4) {  // global Push
      pushed.push_back(reportId);
    } else if (tagAndType == 0xB4) {  // global Pop
      if (!pushed.empty()) {
        reportId = pushed.back();
        pushed.pop_back();
      }
    } else if (tagAndType == 0xB0) {  // main Feature
      if (reportId != kNoValidReportId) {
        const auto id = static_cast<std::uint8_t>(reportId);
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      }
    }
    i += 1 + size;
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace platform
