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
