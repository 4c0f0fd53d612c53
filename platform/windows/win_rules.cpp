/*
 * Turns what Windows reports about devices, files and ports into answers by string and number work
 * alone. Nothing is kept between calls; the device list, the clock and the waits come in as
 * functions from the caller. StatusOfFailedReport starts from the mapping in HidStatusOfError and
 * may change its answer after asking the list. A parser given text of another shape returns an
 * empty string or false, which UsbPortOfLocation uses to go on to its next source.
 */
#include "platform/windows/win_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "platform/text.h"

namespace platform::win {

std::string Utf8OfUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t unit = text[i];
    // The bound is tested before the next unit is read, so a high surrogate at the very end is
    // kept as a lone unit. The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, unit);
  }
  return out;
}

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

HidStatus StatusOfFailedReport(std::uint32_t error, const std::function<Listed()>& listed,
                               const std::function<void()>& pause, int looks) {
  const HidStatus status = HidStatusOfError(error);
  if (status == HidStatus::Gone || status == HidStatus::TimedOut) return status;
  for (int look = 0; look < looks; ++look) {
    // No pause before the first look: three looks cost at most two pauses, and none when the first
    // one settles it.
    if (look > 0) pause();
    switch (listed()) {
      case Listed::No:
        return HidStatus::Gone;
      case Listed::Unknown:
        return status;
      case Listed::Yes:
        break;
    }
  }
  return status;
}

std::string InstanceIdOfInterfacePath(const std::string& path) {
  std::string rest = path;
  // Each of these prefixes is four characters long, which the fixed erase below relies on.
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

namespace {

// The four hex digits after `tag` at the start of a field of `id` (fields
// are separated by '\\' and '&'), compared without case.
bool HexField(const std::string& id, const char* tag, std::uint16_t& value) {
  const std::size_t tagLength = std::char_traits<char>::length(tag);
  for (std::size_t start = 0; start < id.size();) {
    std::size_t end = id.find_first_of("\\&", start);
    if (end == std::string::npos) end = id.size();
    // Only a field of exactly the tag plus four characters can match: VID_5A3C gives 0x5A3C, while
    // VID_5A3 is passed over. `tag` must be in upper case, since only the ID's side is folded.
    if (end - start == tagLength + 4) {
      bool match = true;
      for (std::size_t i = 0; i < tagLength && match; ++i)
        match = std::toupper(static_cast<unsigned char>(id[start + i])) == tag[i];
      unsigned v = 0;
      for (std::size_t i = start + tagLength; i < end && match; ++i) {
        const int c = std::toupper(static_cast<unsigned char>(id[i]));
        if (!std::isxdigit(c)) match = false;
        v = v * 16 + static_cast<unsigned>(std::isdigit(c) ? c - '0' : c - 'A' + 10);
      }
      if (match) {
        value = static_cast<std::uint16_t>(v);
        return true;
      }
    }
    start = end + 1;
  }
  return false;
}

// "NAME(value)": its name and value; false for anything else.
bool Segment(const std::string& text, std::string& name, std::string& value) {
  const std::size_t open = text.find('(');
  // The value needs at least one character: USB(1) has its '(' at 3 and the required 3 + 3
  // characters, USB() has one too few.
  if (open == std::string::npos || open == 0 || text.size() < open + 3 || text.back() != ')') return false;
  name = text.substr(0, open);
  value = text.substr(open + 1, text.size() - open - 2);
  return value.find_first_of("()") == std::string::npos;
}

// Nine digits stay below 2^32, so std::stoul on text accepted here can neither overflow nor find
// no number.
bool Digits(const std::string& text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool AttributesOfHardwareId(const std::string& hardwareId, HidAttributes& out) {
  HidAttributes attributes;
  if (!HexField(hardwareId, "VID_", attributes.vendorId) ||
      !HexField(hardwareId, "PID_", attributes.productId))
    return false;
  // REV_ is optional, so the result is ignored: HexField leaves the version as it was when no
  // field matches.
  HexField(hardwareId, "REV_", attributes.version);
  out = attributes;
  return true;
}

bool IsPlainFileAttributes(std::uint32_t attributes) {
  return (attributes & (kFileAttributeDirectory | kFileAttributeReparsePoint)) == 0;
}

bool IsReplaceableAttributes(std::uint32_t attributes) {
  return IsPlainFileAttributes(attributes) && (attributes & kFileAttributeReadOnly) == 0;
}

std::string UsbPortOfLocationPath(const std::string& locationPath) {
  std::vector<std::string> host;
  std::string ports;
  bool sawRoot = false;
  std::size_t at = 0;
  // `<=` lets an empty path, or the empty field after a trailing '#', reach Segment, which rejects
  // it. After the last field `at` is size + 1 and the loop ends.
  while (at <= locationPath.size()) {
    const std::size_t hash = std::min(locationPath.find('#', at), locationPath.size());
    const std::string text = locationPath.substr(at, hash - at);
    at = hash + 1;
    std::string name, value;
    if (!Segment(text, name, value)) return std::string();
    name = Upper(name);
    if (name == "USB") {
      // A port number, decimal; a hub's ports follow its own.
      if (!sawRoot || !Digits(value)) return std::string();
      ports += (ports.empty() ? "" : ".") + std::to_string(std::stoul(value));
    } else if (name == "USBMI") {
      if (ports.empty()) return std::string();  // an interface of no device
      break;
    } else if (!ports.empty()) {
      return std::string();  // something other than a port past the ports
    } else if (name == "USBROOT") {
      sawRoot = true;
      if (value != "0") host.push_back(text);
    } else if (sawRoot) {
      return std::string();
    } else if (!(name == "PCIROOT" && value == "0")) {
      host.push_back(name + "(" + value + ")");
    }
  }
  if (ports.empty()) return std::string();
  std::string port;
  for (const std::string& h : host) port += (port.empty() ? "" : ".") + h;
  // PCIROOT(1)#PCI(0200)#USBROOT(0)#USB(3) gives PCIROOT(1).PCI(0200)-3. With
  // PCIROOT(0)#USBROOT(0)#USB(3) no host segment is left and the answer is USB-3.
  return (port.empty() ? std::string("USB") : port) + "-" + ports;
}

std::string UsbPortOfLocationInformation(const std::string& information) {
  // Exactly "Port_#NNNN.Hub_#NNNN", case aside.
  const std::string text = Upper(information);
  constexpr char kPort[] = "PORT_#";
  constexpr char kHub[] = ".HUB_#";
  if (text.rfind(kPort, 0) != 0) return std::string();
  const std::size_t hub = text.find(kHub);
  if (hub == std::string::npos) return std::string();
  // sizeof counts the terminating NUL, hence the - 1. In PORT_#0002.HUB_#0001 the hub mark is at
  // 10, so the port is the four characters from 6 and the hub number starts at 16.
  const std::string port = text.substr(sizeof kPort - 1, hub - (sizeof kPort - 1));
  const std::string number = text.substr(hub + sizeof kHub - 1);
  if (!Digits(port) || !Digits(number)) return std::string();
  return "hub" + std::to_string(std::stoul(number)) + "-" + std::to_string(std::stoul(port));
}

std::string UsbPortOfLocation(const std::vector<std::string>& paths, const std::string& information) {
  for (const std::string& path : paths) {
    const std::string port = UsbPortOfLocationPath(path);
    if (!port.empty()) return port;
  }
  return UsbPortOfLocationInformation(information);
}

std::string DeviceLockName(const std::string& instanceId) {
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a over the upper-cased ID
  for (unsigned char c : instanceId) {
    h ^= static_cast<unsigned char>(std::toupper(c));
    h *= 0x100000001b3ULL;
  }
  // The prefix takes 24 characters and the hash a fixed 16, so the name needs 41 bytes with its
  // NUL. Programs lock each other out only while they build the same name, so a changed hash, case
  // folding or prefix would split the lock between builds.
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
  // The clock is read again after each wait: with 15 ms asked and a wake-up at 14,400
  // microseconds, a second wait of 600 follows. `now` has to keep advancing for the loop to end; a
  // pause of zero does not sleep.
  for (std::int64_t t = start; t < end; t = now()) sleepFor(end - t);
}

}  // namespace platform::win
