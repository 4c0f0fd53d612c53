// Sleep(10) lasts until the next timer tick after 10 ms, 15.6 ms on most
// systems, which would stretch a paced write by half. The pause waits on a
// high-resolution waitable timer where the system has one (Windows 10 1803
// and later) and otherwise raises the timer resolution to 1 ms for the
// pause. Either way the pause is measured on the performance counter and
// never ends before the time asked for.
#include <windows.h>
// timeapi.h needs the types windows.h defines.
#include <timeapi.h>

#include <functional>
#include <utility>

#include "platform/sleep.h"
#include "platform/windows/win_rules.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace platform {

namespace {
std::function<void(unsigned)>& Hook() {
  static std::function<void(unsigned)> hook;
  return hook;
}

std::int64_t NowMicroseconds() {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  return static_cast<std::int64_t>(now.QuadPart / frequency * 1000000 +
                                   now.QuadPart % frequency * 1000000 / frequency);
}

// One timer per thread, made on its first pause and kept for the thread's
// life; null where the system has no high-resolution timers.
class PauseTimer {
 public:
  PauseTimer()
      : m_timer(::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                         TIMER_ALL_ACCESS)) {}
  ~PauseTimer() {
    if (m_timer != nullptr) ::CloseHandle(m_timer);
  }
  PauseTimer(const PauseTimer&) = delete;
  PauseTimer& operator=(const PauseTimer&) = delete;

  bool Wait(std::int64_t microseconds) {
    if (m_timer == nullptr) return false;
    LARGE_INTEGER due;
    due.QuadPart = -microseconds * 10;  // relative, in 100 ns units
    if (!::SetWaitableTimer(m_timer, &due, 0, nullptr, nullptr, FALSE)) return false;
    return ::WaitForSingleObject(m_timer, INFINITE) == WAIT_OBJECT_0;
  }

 private:
  HANDLE m_timer;
};

void SleepCoarse(std::int64_t microseconds) {
  // Round up: Sleep(0) only yields.
  ::Sleep(static_cast<DWORD>((microseconds + 999) / 1000));
}
}  // namespace

void SleepMs(unsigned milliseconds) {
  if (Hook()) {
    Hook()(milliseconds);
    return;
  }
  thread_local PauseTimer timer;
  bool timerWorks = true;
  bool raised = false;
  win::PauseAtLeast(milliseconds, NowMicroseconds, [&](std::int64_t left) {
    if (timerWorks && timer.Wait(left)) return;
    timerWorks = false;
    if (!raised) raised = ::timeBeginPeriod(1) == TIMERR_NOERROR;
    SleepCoarse(left);
  });
  if (raised) ::timeEndPeriod(1);
}

void SetSleepHook(std::function<void(unsigned)> hook) { Hook() = std::move(hook); }

}  // namespace platform
