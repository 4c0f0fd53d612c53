// The decisions of the Windows backends that need no system call: what an
// error code says about a device, which name a device lock takes, how a
// registry root travels in an integer, how long a pause still has to run.
// No Windows header here, so these rules are tested on every system.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hid.h"

namespace platform::win {

// Error codes by their Windows values (winerror.h).
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotReady = 21;
inline constexpr std::uint32_t kErrorBadCommand = 22;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorSemTimeout = 121;
inline constexpr std::uint32_t kErrorBusy = 170;
inline constexpr std::uint32_t kErrorOperationAborted = 995;
inline constexpr std::uint32_t kErrorNoSuchDevice = 433;
inline constexpr std::uint32_t kErrorDeviceNotConnected = 1167;
inline constexpr std::uint32_t kErrorTimeout = 1460;

// What GetLastError after a HID call says about the device. A stalled
// control request reaches us as ERROR_GEN_FAILURE; so, under some drivers,
// does an unplug, which StatusOfFailedReport tells apart.
HidStatus HidStatusOfError(std::uint32_t error);

// Whether the system's list of present HID interfaces still holds one.
enum class Listed { Yes, No, Unknown };

// What a report that failed on an open handle means. An error that names
// its cause (gone, timed out) stands. Any other (a stall's
// ERROR_GEN_FAILURE, the ERROR_ACCESS_DENIED of a handle whose device is
// being taken out, ...) is an unplug once the interface has left the list of
// present ones. The system takes a pulled device out of that list a moment
// after its requests fail, so the list is asked up to `looks` times with
// `pause` between; a device still listed after the last look refused the
// report. A list that cannot be read says nothing: the error stands.
HidStatus StatusOfFailedReport(std::uint32_t error, const std::function<Listed()>& listed,
                               const std::function<void()>& pause, int looks);

// The device instance ID ("HID\VID_5A3C&PID_7C60&MI_00\256&0000&0&0") that an
// interface path ("\\?\hid#vid_5a3c&pid_7c60&mi_00#256&0000&0&0#{...}")
// names, upper-cased as Windows compares them. Empty for a path that has not
// this shape.
std::string InstanceIdOfInterfacePath(const std::string& path);

// Vendor, product and version that a device's hardware ID names
// ("HID\VID_5A3C&PID_7C60&REV_0100&MI_00"; the version from REV_, 0 where
// the ID has none). False unless both VID_ and PID_ carry four hex digits.
bool AttributesOfHardwareId(const std::string& hardwareId, HidAttributes& out);

// A string the system gives as UTF-16 (a USB serial number string) as
// UTF-8, so every character of it stands as it is, not as the ANSI code
// page's '?' for what it lacks. A surrogate without its pair (a device can
// send any 16-bit units) is kept in the three-byte form of its value, which
// is not valid UTF-8 and is shown escaped: two serials that differ in one
// stay different.
std::string Utf8OfUtf16(std::u16string_view text);

// File attributes by their Windows values (winnt.h).
inline constexpr std::uint32_t kFileAttributeReadOnly = 0x1;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;

// Whether what the attributes describe is a plain file to read or append
// to: not a folder, and not a reparse point (a symbolic link, a junction),
// which is never followed.
bool IsPlainFileAttributes(std::uint32_t attributes);

// Whether an existing file with these attributes may be replaced by a new
// one: a plain file that is not read-only. Replacing a link would put a
// file where the link was and leave its target as it was.
bool IsReplaceableAttributes(std::uint32_t attributes);

// Where a USB device is plugged in, as a short stable string like Linux's
// "1-1.2": the host controller, a '-', then the port chain from the root
// hub. From one of the device's location paths (DEVPKEY_Device_LocationPaths,
// "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(2)#USBMI(0)" gives
// "PCI(1400)-1.2": PCIROOT(0) and USBROOT(0), where nearly every
// controller hangs, are left out, other host segments kept and joined by
// '.'; an interface's USBMI(n) is not part of where the device is). Empty
// for a path with no USB port in it (the ACPI form, a non-USB device).
std::string UsbPortOfLocationPath(const std::string& locationPath);

// The same from the location information of a device on a hub
// ("Port_#0002.Hub_#0001" gives "hub1-2"), the fallback where the system
// has no location paths: it names the hub by the system's number for it.
std::string UsbPortOfLocationInformation(const std::string& information);

// The first of `paths` that names a port, else the location information's.
std::string UsbPortOfLocation(const std::vector<std::string>& paths, const std::string& information);

// The name of the named mutex that locks the device with this instance ID:
// the same for every spelling of the ID, short and free of backslashes
// (which a kernel object name may not hold past its namespace prefix).
std::string DeviceLockName(const std::string& instanceId);

// A predefined registry root as the system's handle value: the roots are
// 32-bit values sign-extended to pointer width (HKEY_LOCAL_MACHINE is
// 0xFFFFFFFF80000002 in a 64-bit program).
std::uintptr_t RegistryRootHandleValue(std::uintptr_t root);

// Sleeps in steps of `sleepFor` until `now` (microseconds, monotonic) has
// advanced at least `milliseconds` from the call, so that a pause never ends
// early however the system rounds a single wait. `sleepFor` is given the
// whole microseconds still to go.
void PauseAtLeast(unsigned milliseconds, const std::function<std::int64_t()>& now,
                  const std::function<void(std::int64_t)>& sleepFor);

}  // namespace platform::win
