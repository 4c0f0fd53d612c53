// The stop-signal watch of a program started with its standard descriptors
// closed, as a station may start it (`>&- 2>&-`): the program's own text on
// stdout or stderr must never read as a signal, and real signals must still
// arrive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/signals.h"

namespace {

using namespace std::chrono_literals;

enum ChildResult { kOk = 0, kTextReadAsSignal = 3, kSignalLost = 4, kNoWatch = 6 };

// In a child: close `closed` of 0..2, start the watch, print as the CLI does,
// then send a real SIGTERM.
int RunChild(std::initializer_list<int> closed) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const int fd : closed) ::close(fd);
    std::atomic<int> calls{0};
    if (!platform::StartSignalWatch([&calls](platform::StopSignal) { ++calls; })) ::_exit(kNoWatch);
    const char text[] = "Controller   /dev/hidraw0\n  Vendor ID  5A3C\n";
    for (const int fd : {1, 2}) [[maybe_unused]] const ssize_t n = ::write(fd, text, sizeof text - 1);
    std::this_thread::sleep_for(100ms);
    if (calls.load() != 0) ::_exit(kTextReadAsSignal);
    ::raise(SIGTERM);
    for (int i = 0; i < 200 && calls.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    platform::StopSignalWatch();
    ::_exit(calls.load() == 1 ? kOk : kSignalLost);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ReliabilitySignalsTest, ClosedStandardDescriptorsNeverCarryTheSignalPipe) {
  EXPECT_EQ(RunChild({}), kOk) << "open descriptors";
  EXPECT_EQ(RunChild({1, 2}), kOk) << "stdout and stderr closed";
  EXPECT_EQ(RunChild({0, 1, 2}), kOk) << "all three closed";
  EXPECT_EQ(RunChild({2}), kOk) << "stderr closed";
}

}  // namespace
