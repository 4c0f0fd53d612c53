#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_lock.h"

namespace platform {

namespace {

int OpenLockFile(const std::string& path, bool mayCreate) {
  // O_NONBLOCK: a FIFO put in the lock file's place must not hang us; it is
  // refused below as not a regular file.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | kFlags | (mayCreate ? O_CREAT : 0), 0666);
  } while (fd < 0 && errno == EINTR);
  // A lock file another user made under a umask that left us only reading:
  // flock locks through a read-only descriptor just the same.
  if (fd < 0 && errno == EACCES) {
    do {
      fd = ::open(path.c_str(), O_RDONLY | kFlags);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

CFileLock::CFileLock(const std::string& lockPath, bool mayCreate, std::chrono::milliseconds wait) {
  if (lockPath.empty() || lockPath.find('\0') != std::string::npos) return;
  const int fd = OpenLockFile(lockPath, mayCreate);
  if (fd < 0) return;
  m_hFile = fd;
  // flock rather than fcntl record locks: those belong to the process, so
  // two threads of one program (two controllers written at once) would
  // both get them, and closing any descriptor of the file would drop them.
  m_status = WaitForLock(
      [fd] {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockTry::kLocked;
        // ENOLCK: no locks on this file system.
        return errno == EWOULDBLOCK || errno == EINTR ? LockTry::kHeld : LockTry::kUnsupported;
      },
      wait);
}

CFileLock::~CFileLock() {
  // Closing the last descriptor of the open file releases the lock.
  if (m_hFile >= 0) ::close(static_cast<int>(m_hFile));
}

}  // namespace platform
