// Reading a HID report descriptor for what the tool needs of it: which
// feature reports an interface declares. The controller's vendor interface
// declares reports 2, 3, 7 and 13; a touch or mouse interface of the same
// device does not, and must never be sent them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace platform {

// The report IDs that carry at least one Feature main item, in ascending
// order, each once. A Feature item before any Report ID item counts as
// report 0 (a descriptor without report IDs); one under an invalid Report ID
// (0, or above 255) counts for none. A truncated item ends the walk; long
// items are skipped by their size.
std::vector<std::uint8_t> FeatureReportIds(std::span<const std::uint8_t> descriptor);

}  // namespace platform
