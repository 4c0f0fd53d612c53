/*
 * Reads the system clock and breaks seconds down into local time, each call going first to a
 * replaceable hook when one is set. The two hooks are process-wide and have no lock.
 */
#include "platform/clock.h"

#include <time.h>

#include <utility>

namespace platform {

namespace {
// The static sits inside a function so that it is constructed on first use, even during another
// file's static initialisation.
std::function<std::int64_t()>& TimeHook() {
  static std::function<std::int64_t()> hook;
  return hook;
}
std::function<bool(std::int64_t, std::tm&)>& LocalTimeHook() {
  static std::function<bool(std::int64_t, std::tm&)> hook;
  return hook;
}
}  // namespace

std::int64_t CurrentTime() {
  if (TimeHook()) return TimeHook()();
  return static_cast<std::int64_t>(std::time(nullptr));
}

bool ToLocalTime(std::int64_t seconds, std::tm& out) {
  if (LocalTimeHook()) return LocalTimeHook()(seconds, out);
  const std::time_t t = static_cast<std::time_t>(seconds);
  if (static_cast<std::int64_t>(t) != seconds) return false;  // a 32-bit time_t cannot hold it
#ifdef _WIN32
  return localtime_s(&out, &t) == 0;
#else
  return localtime_r(&t, &out) != nullptr;
#endif
}

void SetTimeHook(std::function<std::int64_t()> hook) { TimeHook() = std::move(hook); }
void SetLocalTimeHook(std::function<bool(std::int64_t, std::tm&)> hook) { LocalTimeHook() = std::move(hook); }

}  // namespace platform
