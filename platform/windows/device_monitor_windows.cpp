// Windows: the HID interface list (SetupDiGetClassDevsA over the HID class,
// as discovery walks it) polled every 250 ms. Device-interface arrival
// notifications (RegisterDeviceNotification) need a window or a service
// handle to post to; a console program has neither, and the list is what
// discovery reads anyway, so a board is never told before discovery could
// find it.
#include "platform/device_monitor.h"

namespace platform {

std::unique_ptr<IDeviceMonitor> OpenSystemDeviceMonitor(std::string&) {
  return OpenPollingDeviceMonitor(kDevicePollInterval);
}

}  // namespace platform
