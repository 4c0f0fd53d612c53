// The system's log behind platform/system_log.h: entries reach the sender
// in the order they were posted, a sender that does not return holds a
// waiter up no longer than its wait and never the poster, a full queue
// takes no more, and the Windows event carries the entry as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system_log.h"
#include "tests/system_log_double.h"

namespace {

using platform::SystemLogEntry;
using platform::SystemLogResult;
using platform::SystemLogStatus;
using namespace std::chrono_literals;

using FakeSender = fwtest::SystemLogDouble;

// Only the message is set; failure, eventId and data keep the defaults of SystemLogEntry, and the
// event test below fills them in itself.
SystemLogEntry Entry(const std::string& message) {
  SystemLogEntry e;
  e.message = message;
  return e;
}

TEST(SystemLogTest, EntriesAreSentInTheOrderTheyWerePosted) {
  FakeSender sender;
  std::vector<platform::SystemLogTicketPtr> tickets;
  std::vector<std::string> posted;
  for (int i = 0; i < 100; ++i) {
    posted.push_back("entry " + std::to_string(i));
    tickets.push_back(platform::PostToSystemLog(Entry(posted.back())));
  }
  // Waiting on every ticket comes before reading Messages(), so the comparison sees the full list
  // and not one that is still growing. The 10s is a bound for a sender that hangs, not an expected
  // duration.
  for (const auto& t : tickets) EXPECT_TRUE(platform::WaitForSystemLog(t, 10s).Written());
  EXPECT_EQ(sender.Messages(), posted);
}

TEST(SystemLogTest, TheSendersOutcomeReachesTheWaiter) {
  FakeSender sender;
  // The outcome is set before the post, because the entry may be sent at any time after it.
  sender.result = {SystemLogStatus::NotRunning, "nobody listens"};
  const SystemLogResult r = platform::WaitForSystemLog(platform::PostToSystemLog(Entry("x")), 10s);
  EXPECT_EQ(r.status, SystemLogStatus::NotRunning);
  EXPECT_EQ(r.problem, "nobody listens");
}

TEST(SystemLogTest, AStuckSenderHoldsNobodyUpAndLosesNothing) {
  FakeSender sender;
  sender.Hold();
  const auto first = platform::PostToSystemLog(Entry("first"));
  // Until the first entry is inside the send, it could still be sitting in the queue. From here on
  // it is known to block the second one.
  sender.WaitUntilStuck();
  // Posting returns while the sender is stuck; waiting gives up.
  const auto second = platform::PostToSystemLog(Entry("second"));
  // The 50ms run out because the sender is held. Giving up does not withdraw the entry: the same
  // ticket is waited on again after Release() and then reports Written.
  const SystemLogResult waited = platform::WaitForSystemLog(second, 50ms);
  EXPECT_EQ(waited.status, SystemLogStatus::TimedOut);
  EXPECT_NE(waited.problem.find("did not take"), std::string::npos) << waited.problem;
  // Draining reports false as long as entries are outstanding, here one in the send and one queued
  // behind it.
  EXPECT_FALSE(platform::DrainSystemLog(50ms));
  // Once it sends again, both arrive, in order.
  sender.Release();
  EXPECT_TRUE(platform::WaitForSystemLog(second, 10s).Written());
  // The tickets are waited on in reverse order on purpose: an entry already sent still gives its
  // result to a late waiter.
  EXPECT_TRUE(platform::WaitForSystemLog(first, 10s).Written());
  EXPECT_TRUE(platform::DrainSystemLog(10s));
  EXPECT_EQ(sender.Messages(), (std::vector<std::string>{"first", "second"}));
}

TEST(SystemLogTest, AFullQueueTakesNoMoreAndSaysSoAtOnce) {
  FakeSender sender;
  sender.Hold();
  platform::PostToSystemLog(Entry("in the send"));
  // The entry being sent must have left the queue before the loop fills it. Otherwise it would
  // take up one of the kSystemLogQueueLimit places, the last "queued" entry would be refused, and
  // the count at the end would be one short.
  sender.WaitUntilStuck();
  for (std::size_t i = 0; i < platform::kSystemLogQueueLimit; ++i) platform::PostToSystemLog(Entry("queued"));
  // A wait of 0ms is enough because the refusal is settled by the post itself. It shares the
  // status TimedOut with a slow send, so only the problem text tells the two apart: "are waiting"
  // here, "did not take" in the stuck sender's test.
  const SystemLogResult refused =
      platform::WaitForSystemLog(platform::PostToSystemLog(Entry("one more")), 0ms);
  EXPECT_EQ(refused.status, SystemLogStatus::TimedOut);
  EXPECT_NE(refused.problem.find("are waiting"), std::string::npos) << refused.problem;
  sender.Release();
  EXPECT_TRUE(platform::DrainSystemLog(10s));
  // The full queue plus the one entry that was in the send; the refused entry never reaches the
  // sender, even after the release.
  EXPECT_EQ(sender.Messages().size(), platform::kSystemLogQueueLimit + 1);
}

TEST(EventLogEventTest, TheEventCarriesTheEntry) {
  struct Case {
    const char* name;
    bool failure;
    std::string message;
    std::string data;
    std::uint16_t type;
    std::u16string message16;
    std::u16string data16;
  };
  const std::string longRecord(platform::kEventLogMaxChars + 100, 'x');
  // A string over the limit ends in three dots that count towards it: limit - 3 characters and
  // "..." make exactly kEventLogMaxChars.
  const std::u16string longRecord16 = std::u16string(platform::kEventLogMaxChars - 3, u'x') + u"...";
  const std::vector<Case> cases = {
      {"pass", false, "Pass: serial S1", "{\"result\":\"pass\"}", platform::kEventLogInformation,
       u"Pass: serial S1", u"{\"result\":\"pass\"}"},
      {"fail", true, "Fail (device_gone)", "{}", platform::kEventLogError, u"Fail (device_gone)", u"{}"},
      // Bytes of another code page, and a line end, are not taken as text.
      {"foreign bytes", false, "serial \xC3\xA9\n", "{\"a\":\"\x80\"}", platform::kEventLogInformation,
       u"serial \uFFFD\uFFFD\uFFFD", u"{\"a\":\"\uFFFD\"}"},
      {"too long", false, "m", longRecord, platform::kEventLogInformation, u"m", longRecord16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemLogEntry e = Entry(c.message);
    e.failure = c.failure;
    e.eventId = 2;
    e.data = c.data;
    const platform::EventLogEvent event = platform::EventLogEventOf(e);
    EXPECT_EQ(event.type, c.type);
    EXPECT_EQ(event.eventId, 2u);
    ASSERT_EQ(event.strings.size(), 2u);
    // Each byte outside printable ASCII becomes one U+FFFD, so \xC3\xA9 and the line end give
    // three, although the first two form a valid UTF-8 character.
    EXPECT_TRUE(event.strings[0] == c.message16);
    EXPECT_TRUE(event.strings[1] == c.data16);
    // The raw data keeps its bytes, such as the \x80 that strings[1] shows as U+FFFD, and is cut
    // at the limit without dots.
    EXPECT_EQ(event.data, c.data.substr(0, platform::kEventLogMaxChars));
  }
}

}  // namespace
