// Pauses. The transfers pause 10 ms after every report; unit tests that
// count exchanges replace the pause so they need not wait it out, while the
// pacing tests keep the real one.
#pragma once

#include <functional>

namespace platform {

void SleepMs(unsigned milliseconds);

// Replaces SleepMs for the calling process (tests); an empty function
// restores the real sleep. Not for use while another thread sleeps.
void SetSleepHook(std::function<void(unsigned)> hook);

}  // namespace platform
