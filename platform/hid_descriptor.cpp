#include "platform/hid_descriptor.h"

#include <algorithm>
#include <cstddef>

namespace platform {

std::vector<std::uint8_t> FeatureReportIds(std::span<const std::uint8_t> descriptor) {
  std::vector<std::uint8_t> ids;
  std::uint8_t reportId = 0;
  std::vector<std::uint8_t> pushed;  // Push and Pop save and restore the global state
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
    for (std::size_t b = 0; b < size; ++b) data |= static_cast<std::uint32_t>(descriptor[i + 1 + b]) << (8 * b);
    const std::uint8_t tagAndType = prefix & 0xFC;
    if (tagAndType == 0x84) {  // global Report ID
      reportId = static_cast<std::uint8_t>(data);
    } else if (tagAndType == 0xA4) {  // global Push
      pushed.push_back(reportId);
    } else if (tagAndType == 0xB4) {  // global Pop
      if (!pushed.empty()) {
        reportId = pushed.back();
        pushed.pop_back();
      }
    } else if (tagAndType == 0xB0) {  // main Feature
      if (std::find(ids.begin(), ids.end(), reportId) == ids.end()) ids.push_back(reportId);
    }
    i += 1 + size;
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace platform
