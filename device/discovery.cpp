#include "device/discovery.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/hid.h"

namespace {

// The reports the controller protocol uses; only its vendor interface
// declares them.
constexpr std::uint8_t kProtocolReports[] = {0x02, 0x03, 0x07, 0x0D};

// Whether the declared reports include every protocol report. Where the
// backend cannot read the declarations (reportsKnown false) nothing tells
// the interface from its siblings, and it counts as declaring them.
bool DeclaresProtocolReports(const platform::HidDetails& details) {
  if (!details.reportsKnown) return true;
  for (std::uint8_t id : kProtocolReports) {
    if (std::find(details.featureReports.begin(), details.featureReports.end(), id) ==
        details.featureReports.end())
      return false;
  }
  return true;
}

// Which USB device an interface belongs to, so that the interfaces of one
// controller are weighed together: its port where the system says, else
// its serial with its IDs, else the interface stands alone.
std::string DeviceKey(const std::string& path, const platform::HidAttributes& attributes,
                      const platform::HidDetails& details) {
  if (!details.port.empty()) return "port " + details.port;
  if (!details.serial.empty())
    return "serial " + std::to_string(attributes.vendorId) + ":" + std::to_string(attributes.productId) +
           " " + details.serial;
  return "path " + path;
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

// What discovery learnt of one interface.
struct Examined {
  bool accepted = false;  // an accepted controller
  bool declares = true;   // it declares the protocol's reports (or cannot say)
  std::string device;     // DeviceKey
  platform::HidAttributes attributes;
};

// Whether the interface at `path` is an accepted controller, and its
// attributes. One that another program holds, or whose lock cannot be
// had at all, is not even opened (a writer may be between two packets):
// the system's list tells what it is. Otherwise its lock is held while it is open, so no writer starts
// meanwhile; nothing is taken from a query that failed.
Examined Examine(platform::IHid& hid, const std::string& path) {
  Examined e;
  e.device = "path " + path;
  platform::HidLock probe = platform::kNoHidLock;
  if (!hid.LockDevice(path, probe)) {
    e.accepted = hid.GetPathAttributes(path, e.attributes) &&
                 IsControllerID(e.attributes.vendorId, e.attributes.productId);
    return e;
  }
  // Discovery uses a handle of its own; the record's stays untouched.
  platform::HidHandle handle = platform::kInvalidHidHandle;
  if (hid.OpenPathToQuery(path, handle)) {
    e.accepted = hid.GetAttributes(handle, e.attributes) &&
                 IsControllerID(e.attributes.vendorId, e.attributes.productId);
    platform::HidDetails details;
    if (e.accepted && hid.GetDetails(handle, details)) {
      e.declares = DeclaresProtocolReports(details);
      e.device = DeviceKey(path, e.attributes, details);
    }
    hid.Close(handle);
  }
  hid.UnlockDevice(probe);
  return e;
}

}  // namespace

int FindControllers(CDevice* records, int maximum) {
  // The walk writes records[0] before it first compares the count, so an
  // empty array must not reach it.
  if (records == nullptr || maximum < 1) return 0;

  platform::IHid& hid = platform::Hid();
  std::vector<std::string> paths;
  if (!hid.Enumerate(paths)) return 0;

  // Each interface is examined once, in the system's order; a look ahead
  // for a sibling that declares the protocol's reports keeps what it saw.
  std::vector<std::optional<Examined>> seen(paths.size());
  auto examined = [&](std::size_t i) -> const Examined& {
    if (!seen[i]) seen[i] = Examine(hid, paths[i]);
    return *seen[i];
  };
  std::set<std::string> recordedDevices;
  std::vector<bool> taken(paths.size(), false);
  int count = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (taken[i]) continue;
    const Examined& e = examined(i);
    if (e.accepted && !recordedDevices.contains(e.device)) {
      // An interface without the protocol's reports (a touch interface) is
      // recorded only when no later interface of its device declares them.
      std::size_t chosen = i;
      if (!e.declares) {
        for (std::size_t j = i + 1; j < paths.size(); ++j) {
          const Examined& sibling = examined(j);
          if (sibling.accepted && sibling.declares && sibling.device == e.device) {
            chosen = j;
            break;
          }
        }
      }
      taken[chosen] = true;
      recordedDevices.insert(e.device);
      Record(records[count++], paths[chosen], seen[chosen]->attributes);
    }
    if (count >= maximum) break;
  }
  return count;
}

bool FindControllerAt(const std::string& path, CDevice& record) {
  platform::IHid& hid = platform::Hid();
  const Examined e = Examine(hid, path);
  if (!e.accepted) return false;
  if (!e.declares) {
    // As FindControllers decides: an interface without the protocol's
    // reports is the controller's only when no other interface of its
    // device declares them.
    std::vector<std::string> paths;
    if (hid.Enumerate(paths)) {
      for (const std::string& other : paths) {
        if (other == path) continue;
        const Examined sibling = Examine(hid, other);
        if (sibling.accepted && sibling.declares && sibling.device == e.device) return false;
      }
    }
  }
  Record(record, path, e.attributes);
  return true;
}
