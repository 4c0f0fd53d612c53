#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/file_lock.h"

namespace platform {

namespace {

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int OpenLockFile(const std::string& path, bool mayCreate) {
  // O_NONBLOCK: a FIFO put in the lock file's place must not hang us; it is
  // refused below as not a regular file.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = OpenRetry(path.c_str(), O_RDWR | kFlags);
  if (fd < 0 && errno == ENOENT && mayCreate &&
      MakeLockFile(path, LockFileModeIn(FolderOfPath(path))) != LockFileMade::kRefused)
    fd = OpenRetry(path.c_str(), O_RDWR | kFlags);
  // A lock file another user made under a umask that left us only reading:
  // flock locks through a read-only descriptor just the same.
  if (fd < 0 && errno == EACCES) fd = OpenRetry(path.c_str(), O_RDONLY | kFlags);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

LockTry TryLock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockTry::kLocked;
  // ENOLCK: no locks on this file system.
  return errno == EWOULDBLOCK || errno == EINTR ? LockTry::kHeld : LockTry::kUnsupported;
}

// A wait for the lock in the kernel's queue, on a thread of its own so that
// the caller's wait stays bounded: the thread blocks in flock on a
// duplicate of the descriptor (the lock belongs to the open file, which
// both share). A caller that stops waiting leaves the thread to drop the
// lock as soon as it gets it.
struct QueuedWait {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool locked = false;
  bool abandoned = false;
  int fd = -1;
};

// flock rather than fcntl record locks: those belong to the process, so
// two threads of one program (two controllers written at once) would
// both get them, and closing any descriptor of the file would drop them.
// Blocked waiters are woken as the holder lets go; writers that only tried
// again now and then could lose every turn to the others for the whole wait
// (8 writers of one log, each rewriting it in turn, under load).
FileLockStatus LockWithin(int fd, std::chrono::milliseconds wait) {
  switch (TryLock(fd)) {
    case LockTry::kLocked:
      return FileLockStatus::kLocked;
    case LockTry::kUnsupported:
      return FileLockStatus::kNoLockFile;
    case LockTry::kHeld:
      break;
  }
  auto queued = std::make_shared<QueuedWait>();
  queued->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (queued->fd < 0) return WaitForLock([fd] { return TryLock(fd); }, wait);
  try {
    std::thread([queued] {
      int r;
      do {
        r = ::flock(queued->fd, LOCK_EX);
      } while (r != 0 && errno == EINTR);
      std::lock_guard<std::mutex> guard(queued->mutex);
      queued->finished = true;
      queued->locked = r == 0;
      if (queued->abandoned) {
        if (r == 0) ::flock(queued->fd, LOCK_UN);
        ::close(queued->fd);
      }
      queued->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    ::close(queued->fd);
    return WaitForLock([fd] { return TryLock(fd); }, wait);
  }
  std::unique_lock<std::mutex> guard(queued->mutex);
  if (!queued->done.wait_for(guard, wait, [&] { return queued->finished; })) {
    queued->abandoned = true;
    return FileLockStatus::kTimedOut;
  }
  ::close(queued->fd);  // the lock stays with the open file `fd` still names
  return queued->locked ? FileLockStatus::kLocked : FileLockStatus::kNoLockFile;
}

}  // namespace

unsigned LockFileModeIn(const std::string& folder) {
  struct stat st;
  const bool othersMayWrite = ::stat(folder.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0;
  return othersMayWrite ? 0666 : 0660;
}

LockFileKind ExamineLockFile(const std::string& lockPath) {
  if (lockPath.empty() || lockPath.find('\0') != std::string::npos) return LockFileKind::kUnusable;
  struct stat st;
  if (::lstat(lockPath.c_str(), &st) != 0)
    return errno == ENOENT ? LockFileKind::kMissing : LockFileKind::kUnusable;
  const mode_t wanted = LockFileModeIn(FolderOfPath(lockPath)) & 0077;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0077) != wanted) return LockFileKind::kUnusable;
  return LockFileKind::kUsable;
}

LockFileMade MakeLockFile(const std::string& lockPath, unsigned mode, const char* group) {
  if (lockPath.empty() || lockPath.find('\0') != std::string::npos) return LockFileMade::kRefused;
  // Made under a short name of its own, given its mode, then linked into
  // place: the name never shows a file with the umask's mode.
  static std::atomic<unsigned> counter{0};
  const std::size_t slash = lockPath.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : lockPath.substr(0, slash + 1);
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  char name[80];
  std::snprintf(name, sizeof name, ".fwlock%ld-%u-%lx", static_cast<long>(::getpid()), counter++,
                static_cast<unsigned long>(ts.tv_nsec));
  const std::string temporary = folder + name;
  const int fd =
      OpenRetry(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return errno == EEXIST ? LockFileMade::kExists : LockFileMade::kRefused;
  if (group != nullptr) {
    // Only a member (or root) may give the file that group; otherwise it
    // keeps this user's.
    struct group entry {};
    struct group* found = nullptr;
    char buffer[4096];
    if (::getgrnam_r(group, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
      (void)::fchown(fd, static_cast<uid_t>(-1), found->gr_gid);
  }
  const bool moded = ::fchmod(fd, static_cast<mode_t>(mode & 0777)) == 0;
  ::close(fd);
  LockFileMade made = LockFileMade::kRefused;
  if (moded) {
    if (::link(temporary.c_str(), lockPath.c_str()) == 0)
      made = LockFileMade::kMade;
    else if (errno == EEXIST)
      made = LockFileMade::kExists;
  }
  ::unlink(temporary.c_str());
  return made;
}

CFileLock::CFileLock(const std::string& lockPath, bool mayCreate, std::chrono::milliseconds wait) {
  if (lockPath.empty() || lockPath.find('\0') != std::string::npos) return;
  const int fd = OpenLockFile(lockPath, mayCreate);
  if (fd < 0) return;
  m_hFile = fd;
  m_status = LockWithin(fd, wait);
}

CFileLock::CFileLock(Folder, const std::string& folder, std::chrono::milliseconds wait) {
  if (folder.empty() || folder.find('\0') != std::string::npos) return;
  // Read access is enough for flock; a folder cannot be swapped for a FIFO
  // or a link of someone else's making while we write in it.
  const int fd = OpenRetry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  m_hFile = fd;
  m_status = LockWithin(fd, wait);
}

CFileLock::~CFileLock() {
  // Closing the last descriptor of the open file releases the lock.
  if (m_hFile >= 0) ::close(static_cast<int>(m_hFile));
}

}  // namespace platform
