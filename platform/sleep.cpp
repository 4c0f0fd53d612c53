/*
 * Pauses the calling thread, or hands the milliseconds to one unlocked, process-wide hook while
 * that is set.
 */
#include "platform/sleep.h"

#include <chrono>
#include <thread>
#include <utility>

namespace platform {

namespace {
std::function<void(unsigned)>& Hook() {
  // Built on first use, so static initialisers elsewhere can already pause or set it.
  static std::function<void(unsigned)> hook;
  return hook;
}
}  // namespace

void SleepMs(unsigned milliseconds) {
  if (Hook()) {
    Hook()(milliseconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void SetSleepHook(std::function<void(unsigned)> hook) { Hook() = std::move(hook); }

}  // namespace platform
