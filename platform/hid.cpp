#include "platform/hid.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<IHid*> g_installed{nullptr};
}

IHid& Hid() {
  IHid* installed = g_installed.load(std::memory_order_acquire);
  return installed ? *installed : SystemHid();
}

void SetHid(IHid* hid) { g_installed.store(hid, std::memory_order_release); }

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
    case HidStatus::Other:
      break;
  }
  return "other";
}

}  // namespace platform
