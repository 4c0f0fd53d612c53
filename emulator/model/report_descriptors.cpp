#include "emulator/report_descriptors.h"

#include <iterator>

namespace emu {

std::vector<std::uint8_t> ControllerReportDescriptor(int packetSize) {
  const auto block = static_cast<std::uint8_t>(packetSize + 7);  // bytes after the report ID
  // 2: firmware identity, 3: hardware identity, 7: configuration data,
  // 13: firmware data.
  return ControllerReportDescriptor({{0x02, 7}, {0x03, 7}, {0x07, block}, {0x0D, block}});
}

std::vector<std::uint8_t> ControllerReportDescriptor(const std::vector<DeclaredReport>& reports) {
  std::vector<std::uint8_t> d = {
      0x06, 0x00, 0xFF,  // Usage Page (Vendor 0xFF00)
      0x09, 0x01,        // Usage (1)
      0xA1, 0x01,        // Collection (Application)
      0x15, 0x00,        //   Logical Minimum (0)
      0x26, 0xFF, 0x00,  //   Logical Maximum (255)
      0x75, 0x08,        //   Report Size (8)
  };
  for (const DeclaredReport& r : reports) {
    const std::uint8_t item[] = {
        0x85, r.id,    0x09, r.id,  //   Report ID, Usage of the same number
        0x95, r.bytes, 0xB1, 0x02,  //   Report Count (bytes after the ID), Feature (Data,Var,Abs)
    };
    d.insert(d.end(), std::begin(item), std::end(item));
  }
  d.push_back(0xC0);  // End Collection
  return d;
}

std::vector<std::uint8_t> TouchReportDescriptor() {
  return {
      0x05, 0x0D,        // Usage Page (Digitizer)
      0x09, 0x04,        // Usage (Touch Screen)
      0xA1, 0x01,        // Collection (Application)
      0x85, 0x01,        //   Report ID (1)
      0x09, 0x22,        //   Usage (Finger)
      0xA1, 0x02,        //   Collection (Logical)
      0x09, 0x42,        //     Usage (Tip Switch)
      0x15, 0x00,        //     Logical Minimum (0)
      0x25, 0x01,        //     Logical Maximum (1)
      0x75, 0x01,        //     Report Size (1)
      0x95, 0x01,        //     Report Count (1)
      0x81, 0x02,        //     Input (Data,Var,Abs)
      0x95, 0x07,        //     Report Count (7)
      0x81, 0x03,        //     Input (Const): padding
      0x05, 0x01,        //     Usage Page (Generic Desktop)
      0x09, 0x30,        //     Usage (X)
      0x09, 0x31,        //     Usage (Y)
      0x26, 0xFF, 0x0F,  //     Logical Maximum (4095)
      0x75, 0x10,        //     Report Size (16)
      0x95, 0x02,        //     Report Count (2)
      0x81, 0x02,        //     Input (Data,Var,Abs)
      0xC0,              //   End Collection
      0xC0,              // End Collection
  };
}

std::vector<std::uint8_t> ForeignReportDescriptor() {
  return {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19,
          0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
          0x95, 0x01, 0x75, 0x05, 0x81, 0x03, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15,
          0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0};
}

}  // namespace emu
