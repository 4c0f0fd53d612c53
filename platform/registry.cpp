#include "platform/registry.h"

#include <atomic>

namespace platform {

// The system's own registry, from the operating system's backend.
IRegistry& SystemRegistry();

namespace {
std::atomic<IRegistry*> g_installed{nullptr};
}

IRegistry& Registry() {
  IRegistry* installed = g_installed.load(std::memory_order_acquire);
  return installed ? *installed : SystemRegistry();
}

void SetRegistry(IRegistry* registry) { g_installed.store(registry, std::memory_order_release); }

}  // namespace platform
