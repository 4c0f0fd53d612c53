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

namespace {

// What discovery records of an accepted interface: its path and
// attributes, nothing else.
void Record(CDevice& record, const std::string& path, const platform::HidAttributes& attributes) {
  record.m_wVendorID = attributes.vendorId;
  record.m_wProductID = attributes.productId;
  record.m_wVersion = attributes.version;
  record.m_strDevicePath = path;
}

// Whether the interface at `path` is an accepted controller, and its
// attributes. One that another program holds is not even opened (its
// writer may be between two packets): the system's list tells what it
// is. Otherwise its lock is held while it is open, so no writer starts
// meanwhile; nothing is taken from a query that failed.
bool Examine(platform::IHid& hid, const std::string& path, platform::HidAttributes& attributes) {
  platform::HidLock probe = platform::kNoHidLock;
  if (hid.LockDevice(path, probe) == platform::HidStatus::Busy) {
    return hid.GetPathAttributes(path, attributes) &&
           IsControllerID(attributes.vendorId, attributes.productId);
  }
  bool accepted = false;
  // Discovery uses a handle of its own; the record's stays untouched.
  const platform::HidHandle handle = hid.Open(path);
  if (handle != platform::kInvalidHidHandle) {
    accepted = hid.GetAttributes(handle, attributes) &&
               IsControllerID(attributes.vendorId, attributes.productId) && IsVendorInterface(hid, handle);
    hid.Close(handle);
  }
  hid.UnlockDevice(probe);
  return accepted;
}

}  // namespace

int FindControllers(CDevice* records, int maximum) {
  // The walk writes records[0] before it first compares the count, so an
  // empty array must not reach it.
  if (records == nullptr || maximum < 1) return 0;

  platform::IHid& hid = platform::Hid();
  std::vector<std::string> paths;
  if (!hid.Enumerate(paths)) return 0;

  int count = 0;
  for (const std::string& path : paths) {
    platform::HidAttributes attributes;
    if (Examine(hid, path, attributes)) Record(records[count++], path, attributes);
    if (count >= maximum) break;
  }
  return count;
}
