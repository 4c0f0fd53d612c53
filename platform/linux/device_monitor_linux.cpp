// Linux: a udev monitor on the hidraw subsystem. Events come from udev
// ("udev" source, not the kernel's), after its rules have run, so a node
// is announced only once it has the group and mode the rules give it.
//
// An event only wakes the monitor: what arrived and what left is the
// difference between the HID list (the one discovery reads) before and
// after. So a burst of events is one look, a node is never told before
// discovery can list it, and an event told twice or lost (umockdev's
// preload, under which the tests run, can hand a monitor one message twice)
// changes nothing. The list is also looked at every second without an
// event, in case one was dropped on the way.
#include <libudev.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/device_monitor.h"
#include "platform/hid.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kRelookInterval{1000};

class UdevDeviceMonitor final : public IDeviceMonitor {
 public:
  ~UdevDeviceMonitor() override {
    if (m_monitor) udev_monitor_unref(m_monitor);
    if (m_udev) udev_unref(m_udev);
  }

  bool Open(std::string& error) {
    m_udev = udev_new();
    if (!m_udev) {
      error = "libudev cannot start";
      return false;
    }
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    if (!m_monitor) {
      error = "no udev monitor can be opened";
      return false;
    }
    if (udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(m_monitor) < 0) {
      error = std::string("the udev monitor cannot receive: ") + std::strerror(errno);
      return false;
    }
    m_fd = udev_monitor_get_fd(m_monitor);
    if (m_fd < 0) {
      error = "the udev monitor has no socket";
      return false;
    }
    // The list from now on; what is present already is not told.
    List(m_present);
    m_nextLook = Clock::now() + kRelookInterval;
    return true;
  }

  void Wait(std::chrono::milliseconds timeout, std::vector<DeviceEvent>& events) override {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      const Clock::time_point now = Clock::now();
      const Clock::time_point until = std::min(deadline, m_nextLook);
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
      pollfd p{m_fd, POLLIN, 0};
      int ready;
      do {
        ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
      } while (ready < 0 && errno == EINTR);
      bool look = Clock::now() >= m_nextLook;
      if (ready > 0) {
        // The socket does not block: take every event that is queued.
        while (udev_device* dev = udev_monitor_receive_device(m_monitor)) udev_device_unref(dev);
        look = true;
      }
      if (look) {
        m_nextLook = Clock::now() + kRelookInterval;
        if (Look(events)) return;
      }
      if (Clock::now() >= deadline) return;
    }
  }

  std::string Method() const override { return "udev monitor"; }

 private:
  static bool List(std::vector<std::string>& paths) {
    std::vector<std::string> now;
    if (!Hid().Enumerate(now)) return false;  // taken as unchanged
    std::sort(now.begin(), now.end());
    paths = std::move(now);
    return true;
  }

  bool Look(std::vector<DeviceEvent>& events) {
    std::vector<std::string> now;
    if (!List(now)) return false;
    return TellChanges(m_present, std::move(now), events);
  }

  udev* m_udev = nullptr;
  udev_monitor* m_monitor = nullptr;
  int m_fd = -1;
  std::vector<std::string> m_present;  // sorted
  Clock::time_point m_nextLook;
};

}  // namespace

std::unique_ptr<IDeviceMonitor> OpenSystemDeviceMonitor(std::string& error) {
  auto monitor = std::make_unique<UdevDeviceMonitor>();
  if (!monitor->Open(error)) return nullptr;
  return monitor;
}

}  // namespace platform
