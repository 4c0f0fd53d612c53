#include "device/discovery.h"

#include <string>
#include <vector>

#include "platform/hid.h"

bool IsControllerID(std::uint16_t vendorId, std::uint16_t productId) {
  if (vendorId == g_ControllerIDs[0].wVendorID) return true;
  for (const ControllerID& row : g_ControllerIDs) {
    if (row.wVendorID == vendorId && row.wProductID == productId) return true;
  }
  return false;
}

int FindControllers(CDevice* records, int maximum) {
  // The walk writes records[0] before it first compares the count, so an
  // empty array must not reach it.
  if (records == nullptr || maximum < 1) return 0;

  platform::IHid& hid = platform::Hid();
  std::vector<std::string> paths;
  if (!hid.Enumerate(paths)) return 0;

  int count = 0;
  for (const std::string& path : paths) {
    // Discovery uses a handle of its own; the record's stays untouched.
    const platform::HidHandle handle = hid.Open(path);
    if (handle != platform::kInvalidHidHandle) {
      platform::HidAttributes attributes;
      // Nothing is recorded from a query that failed.
      if (hid.GetAttributes(handle, attributes) &&
          IsControllerID(attributes.vendorId, attributes.productId)) {
        CDevice& record = records[count];
        record.m_wVendorID = attributes.vendorId;
        record.m_wProductID = attributes.productId;
        record.m_wVersion = attributes.version;
        record.m_strDevicePath = path;
        ++count;
      }
      hid.Close(handle);
    }
    if (count >= maximum) break;
  }
  return count;
}
