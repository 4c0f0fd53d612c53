/*
 * Hands log entries to one background thread, so that the posting caller does not block in the
 * system call. Posting puts a ticket on a queue; the thread takes tickets from the front, sends
 * each with the mutex released, then stores the result in the ticket and wakes the waiters. One
 * mutex guards the queue, the outcomes and the sending state. The conversion to a Windows event
 * stands apart and touches none of this.
 */
#include "platform/system_log.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

// Shared by the poster and the queue, so a caller that stops waiting can drop its pointer while
// the sender still uses the entry.
class SystemLogTicket {
 public:
  explicit SystemLogTicket(SystemLogEntry e) : entry(std::move(e)) {}
  SystemLogEntry entry;
  bool done = false;  // under the sender's mutex
  SystemLogResult result;
};

namespace {

using Clock = std::chrono::steady_clock;

struct Sender {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<SystemLogTicketPtr> queue;
  bool started = false;
  bool sending = false;
  // Meaningful only while `sending` is true.
  Clock::time_point sendingSince;
  std::function<SystemLogResult(const SystemLogEntry&)> send;
};

// Never destroyed: its thread may still be inside a send when the program
// ends, and must not find its queue gone.
Sender& TheSender() {
  static Sender* sender = new Sender;
  return *sender;
}

void RunSender(Sender& s) {
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.changed.wait(lock, [&] { return !s.queue.empty(); });
    const SystemLogTicketPtr ticket = s.queue.front();
    s.queue.pop_front();
    s.sending = true;
    s.sendingSince = Clock::now();
    // Copied under the lock, because the call below runs without it and SetSystemLogSender may
    // replace the function meanwhile.
    const auto send = s.send;
    lock.unlock();
    SystemLogResult result;
    try {
      result = send ? send(ticket->entry) : SendToSystemLogNow(ticket->entry);
    } catch (...) {  // out of memory
      result = {SystemLogStatus::Failed, "out of memory"};
    }
    lock.lock();
    ticket->result = std::move(result);
    ticket->done = true;
    s.sending = false;
    // Waiters for different tickets, drainers and this thread share one condition variable, so all
    // must wake and check their own condition.
    s.changed.notify_all();
  }
}

void DrainAtExit() { DrainSystemLog(kSystemLogDrainWait); }

// How long a waiter may still wait: until `end`, and no longer than `wait`
// after the send in progress began (a sender stuck in one send for longer
// than that holds nobody up again).
Clock::time_point WaitLimit(const Sender& s, Clock::time_point end, std::chrono::milliseconds wait) {
  // With a wait of 2000 ms and a send begun 1500 ms ago, 500 ms remain; had it begun 3000 ms ago,
  // the limit is already past.
  return s.sending ? std::min(end, s.sendingSince + wait) : end;
}

std::string WaitText(std::chrono::milliseconds wait) {
  return "the system's log did not take the record within " + std::to_string(wait.count()) +
         " ms (its service does not read)";
}

}  // namespace

SystemLogTicketPtr PostToSystemLog(SystemLogEntry entry) {
  auto ticket = std::make_shared<SystemLogTicket>(std::move(entry));
  Sender& s = TheSender();
  std::lock_guard lock(s.mutex);
  // The entry being sent has left the queue, so it does not count towards the limit.
  if (s.queue.size() >= kSystemLogQueueLimit) {
    ticket->done = true;
    ticket->result = {SystemLogStatus::TimedOut, "the system's log takes no records: " +
                                                     std::to_string(kSystemLogQueueLimit) + " are waiting"};
    return ticket;
  }
  if (!s.started) {
    try {
      // The new thread blocks on the mutex until this function returns. If the start fails,
      // `started` stays false and the next post tries again.
      std::thread(RunSender, std::ref(s)).detach();
    } catch (const std::system_error&) {
      ticket->done = true;
      ticket->result = {SystemLogStatus::Failed, "no thread could be started to send the record"};
      return ticket;
    }
    s.started = true;
    std::atexit(DrainAtExit);
  }
  s.queue.push_back(ticket);
  s.changed.notify_all();
  return ticket;
}

SystemLogResult WaitForSystemLog(const SystemLogTicketPtr& ticket, std::chrono::milliseconds wait) {
  if (!ticket) return {SystemLogStatus::Failed, "nothing was posted"};
  Sender& s = TheSender();
  std::unique_lock lock(s.mutex);
  const Clock::time_point end = Clock::now() + wait;
  while (!ticket->done) {
    // Worked out anew after each wake-up, since another send may have begun.
    const Clock::time_point limit = WaitLimit(s, end, wait);
    if (Clock::now() >= limit) return {SystemLogStatus::TimedOut, WaitText(wait)};
    s.changed.wait_until(lock, limit);
  }
  return ticket->result;
}

bool DrainSystemLog(std::chrono::milliseconds wait) {
  Sender& s = TheSender();
  std::unique_lock lock(s.mutex);
  const Clock::time_point end = Clock::now() + wait;
  // An entry being sent is no longer in the queue, so both conditions are needed.
  while (!s.queue.empty() || s.sending) {
    const Clock::time_point limit = WaitLimit(s, end, wait);
    if (Clock::now() >= limit) return false;
    s.changed.wait_until(lock, limit);
  }
  return true;
}

void SetSystemLogSender(std::function<SystemLogResult(const SystemLogEntry&)> sender) {
  Sender& s = TheSender();
  std::lock_guard lock(s.mutex);
  s.send = std::move(sender);
}

EventLogEvent EventLogEventOf(const SystemLogEntry& entry) {
  auto wide = [](const std::string& text) {
    const bool cut = text.size() > kEventLogMaxChars;
    // Leaves room for the dots: 40000 bytes become 31836 characters plus "...", 31839 in all.
    const std::size_t kept = cut ? kEventLogMaxChars - 3 : text.size();
    std::u16string out;
    out.reserve(kept + 3);
    for (std::size_t i = 0; i < kept; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      // Works byte by byte, so a two-byte UTF-8 character gives two U+FFFD; tabs and line breaks
      // are replaced too.
      out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char16_t>(c) : u'\uFFFD');
    }
    if (cut) out += u"...";
    return out;
  };
  EventLogEvent event;
  event.type = entry.failure ? kEventLogError : kEventLogInformation;
  event.eventId = entry.eventId;
  event.strings = {wide(entry.message), wide(entry.data)};
  event.data = entry.data.substr(0, kEventLogMaxChars);
  return event;
}

}  // namespace platform
