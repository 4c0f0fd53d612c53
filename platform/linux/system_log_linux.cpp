#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system_log.h"

namespace platform {
namespace {

constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

// 0 when journald listens on its socket, else why not (ENOENT: no socket;
// ECONNREFUSED: a socket file nobody holds, as a stopped journald leaves).
// sd_journal_sendv says nothing of a missing socket (it reports success),
// so the socket is asked first.
int JournalListening() {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, kJournalSocket, sizeof kJournalSocket);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc < 0 && errno == EINTR);
  const int error = rc < 0 ? errno : 0;
  ::close(fd);
  return error;
}

SystemLogResult NotRunning(int error) {
  return {SystemLogStatus::NotRunning,
          std::string("no systemd journal runs here (") + kJournalSocket + ": " + std::strerror(error) + ")"};
}

}  // namespace

SystemLogResult SendToSystemLogNow(const SystemLogEntry& entry) {
  if (const int error = JournalListening(); error == ENOENT || error == ECONNREFUSED)
    return NotRunning(error);
  std::vector<std::string> items;
  items.reserve(entry.fields.size() + 4);
  items.push_back("MESSAGE=" + entry.message);
  items.push_back("MESSAGE_ID=" + entry.messageId);
  items.push_back("SYSLOG_IDENTIFIER=" + entry.identifier);
  items.push_back(std::string("PRIORITY=") + (entry.failure ? "3" : "6"));
  for (const SystemLogField& field : entry.fields) items.push_back(field.name + "=" + field.value);
  // sd_journal_sendv sends values with line ends or NULs in journald's
  // binary form, so any bytes arrive as they are.
  std::vector<iovec> parts;
  parts.reserve(items.size());
  for (std::string& item : items) parts.push_back({item.data(), item.size()});
  const int rc = ::sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
  if (rc >= 0) return {SystemLogStatus::Written, std::string()};
  const int error = -rc;
  if (error == ENOENT || error == ECONNREFUSED) return NotRunning(error);
  return {SystemLogStatus::Failed,
          "the systemd journal refused the record (" + std::string(std::strerror(error)) + ")"};
}

}  // namespace platform
