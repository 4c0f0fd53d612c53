#include "device/discovery.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/hid.h"

namespace {

// The reports the controller protocol uses; only its vendor interface
// declares them.
constexpr std::uint8_t kProtocolReports[] = {0x02, 0x03, 0x07, 0x0D};

// An interface whose descriptor is known and lacks a protocol report is
// another interface of the device (its touch or mouse interface): a report
// sent there would reach the wrong part of the controller, if any.
bool IsVendorInterface(platform::IHid& hid, platform::HidHandle handle) {
  platform::HidDetails details;
  if (!hid.GetDetails(handle, details) || !details.reportsKnown) return true;
  for (std::uint8_t id : kProtocolReports) {
    if (std::find(details.featureReports.begin(), details.featureReports.end(), id) ==
        details.featureReports.end())
      return false;
  }
  return true;
}

}  // namespace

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
    // A controller another program holds is not even opened: its writer
    // may be between two packets. The system's list tells what it is.
    platform::HidLock probe = platform::kNoHidLock;
    if (hid.LockDevice(path, probe) == platform::HidStatus::Busy) {
      platform::HidAttributes attributes;
      if (hid.GetPathAttributes(path, attributes) && IsControllerID(attributes.vendorId, attributes.productId)) {
        CDevice& record = records[count];
        record.m_wVendorID = attributes.vendorId;
        record.m_wProductID = attributes.productId;
        record.m_wVersion = attributes.version;
        record.m_strDevicePath = path;
        ++count;
      }
      if (count >= maximum) break;
      continue;
    }
    // Discovery uses a handle of its own; the record's stays untouched.
    // The lock is held while it is open, so no writer starts meanwhile.
    const platform::HidHandle handle = hid.Open(path);
    if (handle != platform::kInvalidHidHandle) {
      platform::HidAttributes attributes;
      // Nothing is recorded from a query that failed.
      if (hid.GetAttributes(handle, attributes) &&
          IsControllerID(attributes.vendorId, attributes.productId) && IsVendorInterface(hid, handle)) {
        CDevice& record = records[count];
        record.m_wVendorID = attributes.vendorId;
        record.m_wProductID = attributes.productId;
        record.m_wVersion = attributes.version;
        record.m_strDevicePath = path;
        ++count;
      }
      hid.Close(handle);
    }
    hid.UnlockDevice(probe);
    if (count >= maximum) break;
  }
  return count;
}
