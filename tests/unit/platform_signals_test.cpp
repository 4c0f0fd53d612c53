// The stop-signal watch: a signal becomes a callback on the watch thread
// (never in signal context), the poll flag is set, ignored signals stay
// ignored, and stopping puts back what was there before.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/signals.h"

namespace {

using namespace std::chrono_literals;

// Records the stop signals a watch delivers and the threads they arrive on, for tests that raise
// real signals in their own process. The callback appends under a mutex and notifies; the test
// thread waits for a number of deliveries and only then looks at the copied lists. Signal handlers
// belong to the whole process, so the fixture stops the watch after each test, and a test that
// installs its own handler puts the earlier one back.
class Recorder {
 public:
  platform::SignalCallback Callback() {
    // The lambda holds a bare pointer and does not keep the Recorder alive, so it must not run
    // once the Recorder is gone.
    return [this](platform::StopSignal s) {
      std::lock_guard lock(m_mutex);
      m_signals.push_back(s);
      m_threads.push_back(std::this_thread::get_id());
      m_changed.notify_all();
    };
  }
  // Waits (bounded) until `count` signals were delivered.
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(m_mutex);
    // The condition is tested before waiting, so signals that came earlier count, and a spurious
    // wake-up does not end the wait. After five seconds the result is false and the test fails
    // instead of hanging.
    return m_changed.wait_for(lock, 5s, [&] { return m_signals.size() >= count; });
  }
  std::vector<platform::StopSignal> Signals() {
    std::lock_guard lock(m_mutex);
    // The copy is made while the lock is held, so the caller can examine it while more signals
    // arrive.
    return m_signals;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(m_mutex);
    return m_threads;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<platform::StopSignal> m_signals;
  // Parallel to m_signals: the same index is the same delivery.
  std::vector<std::thread::id> m_threads;
};

class SignalWatchTest : public testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a broken test does not leave its watch to block the next
  // start.
  void TearDown() override { platform::StopSignalWatch(); }
};

TEST_F(SignalWatchTest, EachSignalBecomesOneCallbackOnTheWatchThreadInOrder) {
  Recorder r;
  ASSERT_TRUE(platform::StartSignalWatch(r.Callback()));
  EXPECT_FALSE(platform::SignalArrived());
  std::raise(SIGTERM);
  std::raise(SIGINT);
  std::raise(SIGHUP);
  ASSERT_TRUE(r.WaitFor(3));
  // The order is that of the raises, not of the signal numbers, where SIGHUP comes before SIGINT
  // and SIGTERM.
  EXPECT_EQ(r.Signals(), (std::vector{platform::StopSignal::Terminate, platform::StopSignal::Interrupt,
                                      platform::StopSignal::Hangup}));
  // A handler run by raise() executes on the raising thread, so a different thread id shows that
  // the callback was not called from there.
  for (const std::thread::id id : r.Threads()) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_TRUE(platform::SignalArrived());
  EXPECT_EQ(platform::FirstSignal(), platform::StopSignal::Terminate) << "the first one is kept";
}

TEST_F(SignalWatchTest, ASignalToAnotherThreadIsDeliveredToo) {
  Recorder r;
  ASSERT_TRUE(platform::StartSignalWatch(r.Callback()));
  std::thread busy([] { std::raise(SIGINT); });  // raise() targets the calling thread
  busy.join();
  ASSERT_TRUE(r.WaitFor(1));
  EXPECT_EQ(r.Signals().at(0), platform::StopSignal::Interrupt);
}

TEST_F(SignalWatchTest, OnlyOneWatchAtATimeAndItCanBeRestarted) {
  Recorder first, second;
  ASSERT_TRUE(platform::StartSignalWatch(first.Callback()));
  // The refused start must not swap the callback either: the SIGHUP raised next still has to reach
  // the first recorder.
  EXPECT_FALSE(platform::StartSignalWatch(second.Callback()));
  std::raise(SIGHUP);
  ASSERT_TRUE(first.WaitFor(1));
  platform::StopSignalWatch();
  platform::StopSignalWatch();  // harmless twice

  ASSERT_TRUE(platform::StartSignalWatch(second.Callback()));
  EXPECT_FALSE(platform::SignalArrived()) << "a new watch starts clean";
  std::raise(SIGTERM);
  ASSERT_TRUE(second.WaitFor(1));
  EXPECT_EQ(second.Signals(), std::vector{platform::StopSignal::Terminate});
  // Still only the SIGHUP from before the restart; SIGTERM went to the second recorder alone.
  EXPECT_EQ(first.Signals().size(), 1u);
}

// volatile sig_atomic_t is a type that a signal handler may set and the interrupted code may read.
volatile std::sig_atomic_t g_ownHandlerRan = 0;
extern "C" void OwnHandler(int) { g_ownHandlerRan = 1; }

TEST_F(SignalWatchTest, StopPutsBackThePreviousHandler) {
  struct sigaction own {
  }, before{};
  own.sa_handler = OwnHandler;
  sigemptyset(&own.sa_mask);
  // Installed before the watch starts, so this is the handler the watch finds and has to put back.
  // The one from before the test is kept in before for the last line.
  ASSERT_EQ(sigaction(SIGTERM, &own, &before), 0);

  Recorder r;
  ASSERT_TRUE(platform::StartSignalWatch(r.Callback()));
  std::raise(SIGTERM);
  ASSERT_TRUE(r.WaitFor(1));
  EXPECT_EQ(g_ownHandlerRan, 0) << "the watch had the signal";
  platform::StopSignalWatch();

  // With the default action in place instead of the own handler, this would end the process.
  std::raise(SIGTERM);
  EXPECT_EQ(g_ownHandlerRan, 1) << "the earlier handler is back";
  EXPECT_EQ(r.Signals().size(), 1u);
  sigaction(SIGTERM, &before, nullptr);
}

TEST_F(SignalWatchTest, AnInheritedIgnoreIsKept) {
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &before), 0);  // as nohup leaves it

  Recorder r;
  ASSERT_TRUE(platform::StartSignalWatch(r.Callback()));
  std::raise(SIGHUP);  // would end the process if it were not still ignored
  std::raise(SIGINT);  // a marker: once it is seen, SIGHUP would have been seen before it
  ASSERT_TRUE(r.WaitFor(1));
  // Exactly one entry, so the ignored SIGHUP was not delivered ahead of the marker.
  EXPECT_EQ(r.Signals(), std::vector{platform::StopSignal::Interrupt});
  platform::StopSignalWatch();

  struct sigaction now {};
  // A null new action only queries. It is asked after the stop, so it shows that stopping kept the
  // ignore as well.
  sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigaction(SIGHUP, &before, nullptr);
}

TEST_F(SignalWatchTest, AnEmptyCallbackStillSetsTheFlag) {
  ASSERT_TRUE(platform::StartSignalWatch(nullptr));
  // No wait is needed here, since the flag does not depend on the watch thread having run.
  std::raise(SIGINT);
  EXPECT_TRUE(platform::SignalArrived()) << "the handler sets it before raise() returns";
  EXPECT_EQ(platform::FirstSignal(), platform::StopSignal::Interrupt);
}

TEST(SignalNames, AsTheSystemCallsThem) {
  EXPECT_STREQ(platform::SignalName(platform::StopSignal::Interrupt), "SIGINT");
  EXPECT_STREQ(platform::SignalName(platform::StopSignal::Terminate), "SIGTERM");
  EXPECT_STREQ(platform::SignalName(platform::StopSignal::Hangup), "SIGHUP");
}

TEST(BrokenPipe, NoLongerEndsTheProcess) {
  // Changes the handling for the whole process, and the test does not undo it.
  platform::IgnoreBrokenPipe();
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  std::raise(SIGPIPE);  // and the process goes on
}

}  // namespace
