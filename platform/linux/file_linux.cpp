#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"
#include "platform/linux/prepared_file_linux.h"

// "Others may read but not write while it is open".
//
// Windows gives this with the share mode of the open: an open fails while
// another program has the file open for writing, and nobody can open it for
// writing while we hold it. Linux has no share modes; a read lease has the
// same two effects:
//   - F_SETLEASE F_RDLCK fails with EAGAIN while any descriptor on the file
//     (in any process) is open for writing, so such a file is refused;
//   - while the lease is held, an open for writing or a truncate by another
//     process is held back (O_NONBLOCK openers get EWOULDBLOCK) until we
//     release the lease, which we do by closing, milliseconds later.
// Breaking a lease notifies the holder with a signal, SIGIO by default,
// whose default action ends the process. F_SETSIG makes it SIGURG instead,
// whose default action is to ignore it; the notification carries nothing
// we need, since we close soon anyway.
//
// The lease is a detector and a guard, not an access check: it is taken
// only where the system allows it (the file's owner or CAP_LEASE, and a
// file system with leases). Where it refuses for any reason other than a
// writer (EACCES, EINVAL, ...), the file is read without the guard rather
// than made unreadable: a station reading images from a share it does not
// own must still work.

namespace platform {

namespace {

bool TakeReadLease(int fd) {
  if (fcntl(fd, F_SETSIG, SIGURG) != 0) return true;  // no safe signal: no lease, read unguarded
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return true;
  return errno != EAGAIN;  // EAGAIN: open for writing somewhere
}

}  // namespace

ReadOnlyFile::~ReadOnlyFile() { Close(); }

bool ReadOnlyFile::Open(const std::string& path) {
  Close();
  if (path.empty() || path.find('\0') != std::string::npos) return false;

  // O_NONBLOCK so that opening a FIFO without a writer, or a device that
  // waits for carrier, returns at once; it is cleared again for the read.
  // A file prepared for the user this program acts for
  // (platform/caller_file.h) is opened again through the descriptor that
  // user opened, with an offset of its own; nothing else reaches it.
  std::string at = path;
  if (PreparedEntry entry; FindPrepared(path, entry) && entry.use == CallerUse::kRead) {
    if (entry.denied || entry.fd < 0) return false;
    at = "/proc/self/fd/" + std::to_string(entry.fd);
  }
  int fd;
  do {
    fd = ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;

  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return false;
  }
  if (!TakeReadLease(fd)) {
    ::close(fd);
    return false;
  }
  m_fd = fd;
  return true;
}

long ReadOnlyFile::ReadSome(std::uint8_t* at, std::size_t size) {
  ssize_t got;
  do {
    got = ::read(m_fd, at, size);
  } while (got < 0 && errno == EINTR);
  return got < 0 ? -1 : static_cast<long>(got);
}

void ReadOnlyFile::Close() {
  if (m_fd < 0) return;
  ::close(m_fd);  // releases the lease too
  m_fd = -1;
}

}  // namespace platform
