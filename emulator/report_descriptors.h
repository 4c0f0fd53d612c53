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

// A feature report a vendor descriptor declares: its ID and the number of
// bytes after the ID (1 to 255).
struct DeclaredReport {
  std::uint8_t id;
  std::uint8_t bytes;
};

// The controller's vendor collection declaring exactly these feature
// reports, in this order: a controller whose descriptor leaves some
// reports out, or declares other lengths than its model uses.
std::vector<std::uint8_t> ControllerReportDescriptor(const std::vector<DeclaredReport>& reports);

// A touch screen's digitizer interface, as a controller may present ahead
// of its vendor interface: input report 1 (tip switch, X, Y), no feature
// report.
std::vector<std::uint8_t> TouchReportDescriptor();

// A foreign device's descriptor: a three-button mouse, no feature report.
std::vector<std::uint8_t> ForeignReportDescriptor();

}  // namespace emu
