/*
 * Keeps one process-wide backend pointer, which Hid reads afresh on each call and SetHid swaps
 * atomically, and maps status codes to fixed text.
 */
#include "platform/hid.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<IHid*> g_installed{nullptr};
}

IHid& Hid() {
  // Loaded once, so the null test and the dereference see the same pointer even when SetHid runs
  // between them.
  IHid* installed = g_installed.load(std::memory_order_acquire);
  return installed ? *installed : SystemHid();
}

IHid* SetHid(IHid* hid) { return g_installed.exchange(hid, std::memory_order_acq_rel); }

}  // namespace platform

namespace platform {

const char* HidStatusName(HidStatus status) {
  switch (status.code()) {
    case HidStatus::Ok:
      return "ok";
    case HidStatus::Refused:
      return "refused";
    case HidStatus::Gone:
      return "gone";
    case HidStatus::TimedOut:
      return "timed_out";
    case HidStatus::Busy:
      return "busy";
    case HidStatus::NoAccess:
      return "no_access";
    // Shares the final return with any value outside the enum.
    case HidStatus::Other:
      break;
  }
  return "other";
}

}  // namespace platform
