// Console control events as stop signals: Ctrl+C and Ctrl+Break as an
// interrupt, the console window closing, the user logging off and the
// system shutting down as a hang-up. The system calls the handler on a
// thread of its own; the handler queues the event for the watch thread,
// which runs the callback in arrival order.
//
// After a close, logoff or shutdown event the system ends the process as
// soon as the handler returns. Those handlers therefore never return: the
// program finishes what it is doing (the write, the result line) and ends
// itself, or the system ends it at its own timeout.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/signals.h"

namespace platform {
namespace {

std::atomic<int> g_firstSignal{0};  // 0: none yet, else 1 + StopSignal
std::mutex g_mutex;
std::condition_variable g_queued;
std::deque<StopSignal> g_queue;
bool g_stopping = false;
SignalCallback g_callback;
std::thread g_thread;
bool g_running = false;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  StopSignal signal;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      signal = StopSignal::Interrupt;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      signal = StopSignal::Hangup;
      break;
    default:
      return FALSE;
  }
  int none = 0;
  g_firstSignal.compare_exchange_strong(none, 1 + static_cast<int>(signal));
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_queue.push_back(signal);
  }
  g_queued.notify_all();
  if (signal == StopSignal::Hangup) {
    for (;;) ::Sleep(INFINITE);
  }
  return TRUE;  // handled: the default handler would end the process
}

void WatchThread() {
  std::unique_lock<std::mutex> lock(g_mutex);
  for (;;) {
    g_queued.wait(lock, [] { return g_stopping || !g_queue.empty(); });
    if (g_queue.empty()) return;  // stopping, and every event delivered
    const StopSignal signal = g_queue.front();
    g_queue.pop_front();
    if (g_callback) {
      lock.unlock();
      g_callback(signal);
      lock.lock();
    }
  }
}

}  // namespace

void HoldStandardDescriptors() {
  // Windows never hands a newly opened file the place of a missing standard
  // handle, so there is nothing to hold.
}

bool StartSignalWatch(SignalCallback callback) {
  if (g_running) return false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_queue.clear();
    g_stopping = false;
    g_callback = std::move(callback);
  }
  g_firstSignal.store(0);
  try {
    g_thread = std::thread(WatchThread);
  } catch (...) {
    g_callback = nullptr;
    return false;
  }
  // A process started with Ctrl+C ignored (a new process group) keeps
  // ignoring it: the system does not call handlers for it then.
  if (!::SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_stopping = true;
    }
    g_queued.notify_all();
    g_thread.join();
    g_callback = nullptr;
    return false;
  }
  g_running = true;
  return true;
}

void StopSignalWatch() {
  if (!g_running) return;
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stopping = true;
  }
  g_queued.notify_all();
  if (g_thread.joinable()) g_thread.join();
  g_callback = nullptr;
  g_running = false;
}

bool SignalArrived() { return g_firstSignal.load(std::memory_order_relaxed) != 0; }

StopSignal FirstSignal() {
  const int first = g_firstSignal.load(std::memory_order_relaxed);
  return first == 0 ? StopSignal::Terminate : static_cast<StopSignal>(first - 1);
}

void IgnoreBrokenPipe() {
  // Windows has no SIGPIPE: a write to a pipe without a reader fails with
  // ERROR_NO_DATA and the process goes on.
}

}  // namespace platform
