#include "platform/windows/win_rules.h"

#include <cctype>
#include <cstdio>

namespace platform::win {

HidStatus HidStatusOfError(std::uint32_t error) {
  switch (error) {
    case kErrorGenFailure:        // the device stalled the request
    case kErrorInvalidParameter:  // a report the interface does not declare, or the wrong length
      return HidStatus::Refused;
    case kErrorFileNotFound:
    case kErrorPathNotFound:
    case kErrorNotReady:
    case kErrorBadCommand:
    case kErrorNoSuchDevice:
    case kErrorDeviceNotConnected:
    case kErrorOperationAborted:  // the driver cancelled the request on removal
      return HidStatus::Gone;
    case kErrorSemTimeout:
    case kErrorTimeout:
      return HidStatus::TimedOut;
    case kErrorSharingViolation:
    case kErrorBusy:
      return HidStatus::Busy;
    case kErrorAccessDenied:
      return HidStatus::NoAccess;
    default:
      return HidStatus::Other;
  }
}

std::string InstanceIdOfInterfacePath(const std::string& path) {
  std::string rest = path;
  for (const char* prefix : {"\\\\?\\", "\\\\.\\", "\\??\\"}) {
    if (rest.rfind(prefix, 0) == 0) {
      rest.erase(0, 4);
      break;
    }
  }
  // The last '#' field is the interface class GUID; the fields before it
  // are the enumerator, the hardware ID and the instance.
  const std::size_t guid = rest.rfind('#');
  if (guid == std::string::npos || guid + 1 >= rest.size() || rest[guid + 1] != '{') return std::string();
  rest.resize(guid);
  if (rest.find('#') == std::string::npos) return std::string();
  for (char& c : rest) {
    if (c == '#') c = '\\';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return rest;
}

std::string DeviceLockName(const std::string& instanceId) {
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a over the upper-cased ID
  for (unsigned char c : instanceId) {
    h ^= static_cast<unsigned char>(std::toupper(c));
    h *= 0x100000001b3ULL;
  }
  char name[64];
  std::snprintf(name, sizeof name, "Global\\fwupgrade-device-%016llx", static_cast<unsigned long long>(h));
  return name;
}

std::uintptr_t RegistryRootHandleValue(std::uintptr_t root) {
  return static_cast<std::uintptr_t>(static_cast<std::intptr_t>(static_cast<std::int32_t>(root)));
}

void PauseAtLeast(unsigned milliseconds, const std::function<std::int64_t()>& now,
                  const std::function<void(std::int64_t)>& sleepFor) {
  const std::int64_t start = now();
  const std::int64_t end = start + std::int64_t{milliseconds} * 1000;
  for (std::int64_t t = start; t < end; t = now()) sleepFor(end - t);
}

}  // namespace platform::win
