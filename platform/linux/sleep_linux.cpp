#include <sys/prctl.h>

#include <chrono>
#include <thread>
#include <utility>

#include "platform/sleep.h"

namespace platform {

namespace {
std::function<void(unsigned)>& Hook() {
  static std::function<void(unsigned)> hook;
  return hook;
}
}  // namespace

void SleepMs(unsigned milliseconds) {
  if (Hook()) {
    Hook()(milliseconds);
    return;
  }
  // Linux lets a sleeping thread wake up as much as its timer slack (50 us
  // by default) after the time asked for, so that wake-ups can be grouped.
  // The pauses are minimums the controller needs, not a budget, and that
  // lateness alone stretches a paced write by about 1 %: ask for no slack
  // during the pause and give the thread its own back afterwards. The pause
  // never ends early either way.
  const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  const bool tightened = slack > 1 && ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  if (tightened) ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
}

void SetSleepHook(std::function<void(unsigned)> hook) { Hook() = std::move(hook); }

}  // namespace platform
