// Calendar time and its conversion to local time, with hooks so tests can
// fix the time and make the conversion fail.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

namespace platform {

// Seconds since 1970-01-01 00:00:00 UTC.
std::int64_t CurrentTime();

// Local time (the process's time zone) of `seconds`. False when it cannot be
// formed (a time out of the system's range, no time zone); `out` is then
// unspecified.
bool ToLocalTime(std::int64_t seconds, std::tm& out);

// Replace CurrentTime / ToLocalTime for the calling process (tests); an
// empty function restores the system's. Not for use while another thread
// reads the clock.
void SetTimeHook(std::function<std::int64_t()> hook);
void SetLocalTimeHook(std::function<bool(std::int64_t, std::tm&)> hook);

}  // namespace platform
