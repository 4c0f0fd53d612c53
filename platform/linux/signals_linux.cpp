// Self-pipe signal watch. The handler does only async-signal-safe work: it
// records the signal in a lock-free atomic and writes one byte (the signal
// number) into a non-blocking pipe. The watch thread waits on the read end
// and runs the callback; a zero byte written by StopSignalWatch ends it.
//
// The pipe is made once and never closed: a handler that started on another
// thread just before the dispositions were put back may still write its
// byte, and it must not land in a descriptor that has been reused meanwhile.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "platform/signals.h"

namespace platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free atomics");

int g_pipe[2] = {-1, -1};
std::atomic<int> g_firstSignal{0};  // 0: none yet
struct sigaction g_previous[kSignalCount];
bool g_installed[kSignalCount] = {};
SignalCallback g_callback;
std::thread g_thread;
bool g_running = false;

StopSignal ToStopSignal(int signo) {
  switch (signo) {
    case SIGINT:
      return StopSignal::Interrupt;
    case SIGHUP:
      return StopSignal::Hangup;
    default:
      return StopSignal::Terminate;
  }
}

extern "C" void OnSignal(int signo) {
  const int savedErrno = errno;
  int none = 0;
  g_firstSignal.compare_exchange_strong(none, signo, std::memory_order_relaxed);
  const unsigned char byte = static_cast<unsigned char>(signo);
  // Non-blocking: with the pipe full (thousands of unread signals) the byte
  // is dropped, which loses nothing the flag does not already say.
  [[maybe_unused]] const ssize_t written = write(g_pipe[1], &byte, 1);
  errno = savedErrno;
}

void WatchThread() {
  for (;;) {
    pollfd wait{g_pipe[0], POLLIN, 0};
    if (poll(&wait, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    unsigned char byte = 0;
    const ssize_t got = read(g_pipe[0], &byte, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0 || byte == 0) return;  // the stop request, or the pipe broke
    if (g_callback) g_callback(ToStopSignal(byte));
  }
}

// A program started with its standard descriptors closed (a station's
// `>&- 2>&-`, some service managers) would get the pipe as its stdout and
// stderr: its own text would then be read back as signals and end the run.
// The closed ones are put on /dev/null, which keeps the pipe, and any device
// opened later, off them. The gaps are first filled with pipe ends, so that
// nothing opened along with /dev/null (a preload's own socket) lands there.
void HoldStandardDescriptorsOnNull() {
  bool closed[3] = {};
  bool any = false;
  for (int fd = 0; fd <= 2; ++fd) {
    closed[fd] = fcntl(fd, F_GETFD) == -1 && errno == EBADF;
    any = any || closed[fd];
  }
  if (!any) return;
  int fill[4] = {-1, -1, -1, -1};
  if (pipe2(fill, O_CLOEXEC) != 0 || pipe2(fill + 2, O_CLOEXEC) != 0) {
    for (const int fd : fill) {
      if (fd >= 0) close(fd);
    }
    return;
  }
  const int null = open("/dev/null", O_RDWR | O_NOCTTY | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) {
    if (closed[fd] && null >= 0) dup2(null, fd);  // replaces the pipe end there
  }
  for (const int fd : fill) {
    if (fd > 2 || (null < 0 && fd >= 0)) close(fd);
  }
  if (null > 2) close(null);
}

bool MakePipe() {
  if (g_pipe[0] >= 0) return true;
  HoldStandardDescriptorsOnNull();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  g_pipe[0] = fds[0];
  g_pipe[1] = fds[1];
  return true;
}

// Bytes left from a watch that ended (late handlers) are not signals of this one.
void DrainPipe() {
  unsigned char bytes[64];
  while (read(g_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

void RestoreHandlers() {
  for (int i = 0; i < kSignalCount; ++i) {
    if (g_installed[i]) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
}

}  // namespace

void HoldStandardDescriptors() { HoldStandardDescriptorsOnNull(); }

bool StartSignalWatch(SignalCallback callback) {
  if (g_running) return false;
  if (!MakePipe()) return false;
  DrainPipe();
  g_callback = std::move(callback);
  g_firstSignal.store(0, std::memory_order_relaxed);
  try {
    g_thread = std::thread(WatchThread);
  } catch (...) {
    g_callback = nullptr;
    return false;
  }

  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction current {};
    if (sigaction(kSignals[i], nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN) continue;  // inherited as ignored: keep it so
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Restart interrupted calls, so the transfers in other threads never see
    // EINTR because of us.
    action.sa_flags = SA_RESTART;
    if (sigaction(kSignals[i], &action, &g_previous[i]) == 0) g_installed[i] = true;
  }
  g_running = true;
  return true;
}

void StopSignalWatch() {
  if (!g_running) return;
  RestoreHandlers();
  const unsigned char stop = 0;
  while (write(g_pipe[1], &stop, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
    std::this_thread::yield();  // full pipe: the thread is draining it
  }
  if (g_thread.joinable()) g_thread.join();
  g_callback = nullptr;
  g_running = false;
}

bool SignalArrived() { return g_firstSignal.load(std::memory_order_relaxed) != 0; }

StopSignal FirstSignal() { return ToStopSignal(g_firstSignal.load(std::memory_order_relaxed)); }

void IgnoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace platform
