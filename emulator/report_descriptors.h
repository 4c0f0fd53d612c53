// The HID report descriptors the emulated interfaces present. A host reads
// them to tell the controller's vendor interface (feature reports 2, 3, 7
// and 13) from the other interfaces a USB device may carry.
#pragma once

#include <cstdint>
#include <vector>

namespace emu {

// The controller's vendor interface: one vendor collection declaring
// feature reports 2 and 3 (8 bytes), 7 and 13 (40 bytes for 32-byte
// packets, 32 for 24-byte packets).
std::vector<std::uint8_t> ControllerReportDescriptor(int packetSize);

// A touch screen's digitizer interface, as a controller may present ahead
// of its vendor interface: input report 1 (tip switch, X, Y), no feature
// report.
std::vector<std::uint8_t> TouchReportDescriptor();

// A foreign device's descriptor: a three-button mouse, no feature report.
std::vector<std::uint8_t> ForeignReportDescriptor();

}  // namespace emu
