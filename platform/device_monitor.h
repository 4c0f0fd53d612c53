// Watching HID interfaces arrive and leave, for a fixture that writes each
// board the moment it is plugged in. One backend per operating system:
//   Linux (linux/device_monitor_linux.cpp): a udev monitor on the hidraw
//     subsystem through libudev; udev sends the event once its rules have
//     run, so the node already has the permissions they give.
//   Windows (windows/device_monitor_windows.cpp): the HID interface list
//     (SetupDi, through IHid::Enumerate) polled every 250 ms.
// A backend installed by SetHid (tests, the in-process emulator) has no
// system events behind it; it is watched by polling its list the same way.
//
// Only arrivals and departures are told; what an interface is (an accepted
// controller or not) is discovery's business.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct DeviceEvent {
  enum class Kind { Arrived, Left };
  Kind kind = Kind::Arrived;
  std::string path;  // as IHid::Enumerate names the interface
};

class IDeviceMonitor {
 public:
  virtual ~IDeviceMonitor() = default;

  // Waits at most `timeout` for interfaces to arrive or leave and appends
  // what happened since the last call, in order. Returns at once when
  // something is pending. An interface that arrived and left between two
  // calls may be told as both, or not at all.
  virtual void Wait(std::chrono::milliseconds timeout, std::vector<DeviceEvent>& events) = 0;

  // How it watches, for the operator ("udev monitor", "HID list polled
  // every 250 ms").
  virtual std::string Method() const = 0;
};

// Appends what left `present` and what arrived in `now` (both sorted), then
// takes `now` as present. True when anything was told.
bool TellChanges(std::vector<std::string>& present, std::vector<std::string> now,
                 std::vector<DeviceEvent>& events);

// The interval at which a list is polled where no events can be had.
inline constexpr std::chrono::milliseconds kDevicePollInterval{250};

// A monitor that watches from now on; the interfaces present already are
// not told (enumerate them after opening the monitor, so that none falls
// between the two). nullptr with `error` set when the system cannot watch.
std::unique_ptr<IDeviceMonitor> OpenDeviceMonitor(std::string& error);

// The system's own monitor, whatever backend SetHid installed.
std::unique_ptr<IDeviceMonitor> OpenSystemDeviceMonitor(std::string& error);

// A monitor that compares the installed HID backend's list every
// `interval`: the first list is taken at once, as the present interfaces.
std::unique_ptr<IDeviceMonitor> OpenPollingDeviceMonitor(std::chrono::milliseconds interval);

}  // namespace platform
