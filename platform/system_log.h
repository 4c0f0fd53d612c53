// The system's own log, a record that the station's operators cannot
// forge or erase: the systemd journal on Linux (linux/system_log_linux.cpp:
// sd_journal_sendv; journald adds the sender's _UID, _EXE, _HOSTNAME and
// _BOOT_ID itself), the Application event log on Windows
// (windows/system_log_windows.cpp: ReportEventW under the event source
// "fwupgrade" that the installer registers).
//
// A send to journald is a datagram that blocks while journald does not read
// its socket, and libsystemd keeps that socket to itself (no way to make it
// non-blocking). So entries are never sent by the caller: PostToSystemLog
// queues them for one sender thread of this process, which sends them in the
// order they were posted. A caller that needs the outcome waits for its
// entry with a bound (WaitForSystemLog); the program's end waits a bounded
// time for the entries still queued (an atexit handler), then leaves them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct SystemLogField {
  std::string name;   // upper case, digits and '_' (journald's rule); not starting with '_'
  std::string value;  // any bytes
};

struct SystemLogEntry {
  std::string identifier;     // the program's name (SYSLOG_IDENTIFIER)
  std::string messageId;      // the record kind's id, 32 lower-case hex digits (MESSAGE_ID)
  std::uint32_t eventId = 0;  // the record kind's Windows event ID
  bool failure = false;  // logged as an error (journald priority 3, an error event) instead of information
  std::string message;   // one printable line
  std::vector<SystemLogField> fields;
  std::string data;  // the record itself (a JSON line): the Windows event's string and data
};

enum class SystemLogStatus : std::uint8_t {
  Written,     // the system's log took the entry
  NotRunning,  // no log service listens (journald's socket refused or missing)
  Failed,      // it could not be sent otherwise
  TimedOut,    // not sent within the wait (the service does not read), or the queue is full
};

struct SystemLogResult {
  SystemLogStatus status = SystemLogStatus::Failed;
  std::string problem;  // why not, for the operator; empty when written
  bool Written() const { return status == SystemLogStatus::Written; }
};

// The backend's one call: sends `entry` now, blocking as the system does.
SystemLogResult SendToSystemLogNow(const SystemLogEntry& entry);

// An entry posted to the sender thread.
class SystemLogTicket;
using SystemLogTicketPtr = std::shared_ptr<SystemLogTicket>;

// Queues `entry` for the sender thread and returns at once. At most
// kSystemLogQueueLimit entries wait; beyond that an entry is not queued and
// its ticket is done already (TimedOut).
SystemLogTicketPtr PostToSystemLog(SystemLogEntry entry);
inline constexpr std::size_t kSystemLogQueueLimit = 256;

// The outcome of a posted entry, waiting at most `wait` for it; TimedOut
// when it has not been sent by then (it stays queued). While the sender is
// stuck in one send for longer than `wait`, it does not wait at all.
SystemLogResult WaitForSystemLog(const SystemLogTicketPtr& ticket, std::chrono::milliseconds wait);

// Waits at most `wait` until every posted entry has been sent or given up
// (the program's end does this with kSystemLogDrainWait); true when the
// queue is empty and no send is in progress.
bool DrainSystemLog(std::chrono::milliseconds wait);
inline constexpr std::chrono::milliseconds kSystemLogDrainWait{2000};

// Tests replace the system call (nullptr: the backend's SendToSystemLogNow
// again). Only while nothing is queued.
void SetSystemLogSender(std::function<SystemLogResult(const SystemLogEntry&)> sender);

// The Windows event an entry becomes, built on every system so that it is
// tested where Wine cannot show a stored event: its type (error or
// information), ID, the strings (the message line, then the record; as
// UTF-16, each byte outside printable ASCII as U+FFFD, so a record is never
// read in another code page) and the binary data (the record's bytes).
struct EventLogEvent {
  std::uint16_t type = 0;  // kEventLogError or kEventLogInformation
  std::uint32_t eventId = 0;
  std::vector<std::u16string> strings;
  std::string data;
};
inline constexpr std::uint16_t kEventLogError = 0x0001;        // EVENTLOG_ERROR_TYPE
inline constexpr std::uint16_t kEventLogInformation = 0x0004;  // EVENTLOG_INFORMATION_TYPE
// ReportEventW takes at most this many bytes of data and of each string
// (32 K characters); a longer record is cut there and ends in "...".
inline constexpr std::size_t kEventLogMaxChars = 31839;
EventLogEvent EventLogEventOf(const SystemLogEntry& entry);

}  // namespace platform
