/*
 * Finds arrivals and departures by comparing successive sorted lists of HID paths. The polling
 * monitor takes a first list as its baseline; Wait then sleeps between polls until one shows a
 * change or the timeout ends. The comparison is a free function that also advances the baseline,
 * so a change is told once. A failed enumeration leaves the baseline alone, and the next
 * successful poll catches up.
 */
#include "platform/device_monitor.h"

#include <algorithm>
#include <thread>

#include "platform/hid.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Compares the HID list with the one before, every interval.
class PollingDeviceMonitor final : public IDeviceMonitor {
 public:
  explicit PollingDeviceMonitor(std::chrono::milliseconds interval) : m_interval(interval) {
    List(m_present);
    m_nextPoll = Clock::now() + m_interval;
  }

  void Wait(std::chrono::milliseconds timeout, std::vector<DeviceEvent>& events) override {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      const Clock::time_point now = Clock::now();
      // The poll comes before the deadline check, so a zero timeout still polls when one is due.
      if (now >= m_nextPoll) {
        m_nextPoll = now + m_interval;
        if (Poll(events)) return;
      }
      if (now >= deadline) return;
      // m_nextPoll outlives the call, so short waits keep the interval: with 250 ms and
      // back-to-back timeouts of 100 ms, the third call polls.
      std::this_thread::sleep_until(std::min(deadline, m_nextPoll));
    }
  }

  std::string Method() const override {
    return "HID list polled every " + std::to_string(m_interval.count()) + " ms";
  }

 private:
  static void List(std::vector<std::string>& paths) {
    paths.clear();
    // A list that cannot be had this time is taken as unchanged, not as
    // every interface gone.
    std::vector<std::string> now;
    if (!Hid().Enumerate(now)) return;
    paths = std::move(now);
    std::sort(paths.begin(), paths.end());
  }

  bool Poll(std::vector<DeviceEvent>& events) {
    std::vector<std::string> now;
    if (!Hid().Enumerate(now)) return false;
    std::sort(now.begin(), now.end());
    return TellChanges(m_present, std::move(now), events);
  }

  std::chrono::milliseconds m_interval;
  std::vector<std::string> m_present;  // sorted
  Clock::time_point m_nextPoll;
};

}  // namespace

// Departures go first, then arrivals, each in path order: {a, b} against {b, c} tells a left, then
// c arrived. Both lists must be sorted for the binary searches.
bool TellChanges(std::vector<std::string>& present, std::vector<std::string> now,
                 std::vector<DeviceEvent>& events) {
  const std::size_t before = events.size();
  for (const std::string& path : present)
    if (!std::binary_search(now.begin(), now.end(), path)) events.push_back({DeviceEvent::Kind::Left, path});
  for (const std::string& path : now)
    if (!std::binary_search(present.begin(), present.end(), path))
      events.push_back({DeviceEvent::Kind::Arrived, path});
  present = std::move(now);
  return events.size() > before;
}

std::unique_ptr<IDeviceMonitor> OpenPollingDeviceMonitor(std::chrono::milliseconds interval) {
  return std::make_unique<PollingDeviceMonitor>(interval);
}

std::unique_ptr<IDeviceMonitor> OpenDeviceMonitor(std::string& error) {
  // An installed backend (a test's, the in-process emulator's) has no
  // system events behind it.
  if (&Hid() != &SystemHid()) return OpenPollingDeviceMonitor(kDevicePollInterval);
  return OpenSystemDeviceMonitor(error);
}

}  // namespace platform
