#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/atomic_file.h"

namespace platform {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  // Closes and reports whether the close succeeded: on some file systems a
  // write error shows only here.
  bool Close() {
    const int fd = m_fd;
    m_fd = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int m_fd;
};

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool SyncFile(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// The rename itself must reach the disk too, or a power cut can bring back
// the old directory entry. Failure here leaves a correct file, so it is not
// reported.
void SyncFolder(const std::string& folder) {
  Fd dir(OpenRetry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) SyncFile(dir.get());
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name nobody else uses at this moment: the process, a counter and the
// clock. O_EXCL settles the rest.
std::string TemporaryName(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp%ld-%u-%lx", static_cast<long>(::getpid()), counter++,
                static_cast<unsigned long>(ts.tv_nsec) ^ static_cast<unsigned long>(ts.tv_sec));
  const std::string folder = FolderOf(target);
  return (folder == "/" ? std::string() : folder) + "/." + NameOf(target) + suffix;
}

// The fallback for a folder that takes no new files: overwrite from the start
// and cut what is left of the old contents.
bool WriteInPlace(const std::string& target, std::string_view contents) {
  Fd fd(OpenRetry(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return false;
  if (!WriteAll(fd.get(), contents)) return false;
  if (::ftruncate(fd.get(), static_cast<off_t>(contents.size())) != 0) return false;
  if (!SyncFile(fd.get())) return false;
  return fd.Close();
}

}  // namespace

FileReadStatus ReadWholeFile(const std::string& path, std::string& out) {
  out.clear();
  if (path.empty() || path.find('\0') != std::string::npos) return FileReadStatus::kError;
  // O_NONBLOCK: a FIFO or a device must not hang the caller; it is refused
  // below as not a regular file.
  Fd fd(OpenRetry(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return errno == ENOENT ? FileReadStatus::kMissing : FileReadStatus::kError;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FileReadStatus::kError;
  if (static_cast<unsigned long long>(st.st_size) > kMaxProfileBytes) return FileReadStatus::kError;

  try {
    out.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        out.clear();
        return FileReadStatus::kError;
      }
      if (n == 0) break;
      // The file may grow while we read it.
      if (out.size() + static_cast<std::size_t>(n) > kMaxProfileBytes) {
        out.clear();
        return FileReadStatus::kError;
      }
      out.append(chunk, static_cast<std::size_t>(n));
    }
  } catch (...) {  // out of memory
    out.clear();
    return FileReadStatus::kError;
  }
  return FileReadStatus::kOk;
}

bool ReplaceFileContents(const std::string& path, std::string_view contents) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  try {
    // Replace a link's target, not the link.
    std::string target = path;
    struct stat lst;
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      char* real = ::realpath(path.c_str(), nullptr);
      if (real == nullptr) return false;  // a dangling link: no file to replace
      target = real;
      ::free(real);
    }

    struct stat st;
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return false;
    if (exists) {
      if (!S_ISREG(st.st_mode)) return false;
      if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return false;
    }

    std::string temporary;
    int raw = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
      temporary = TemporaryName(target);
      // A new file gets the mode any program's new file would get (0666
      // less the umask); a replacement gets the old file's mode below.
      raw = OpenRetry(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                      exists ? 0600 : 0666);
      if (raw >= 0 || errno != EEXIST) break;
    }
    if (raw < 0) {
      // Only a folder that refuses us sends the write in place; a full disk
      // or a read-only file system would make that write fail halfway.
      const bool refused = errno == EACCES || errno == EPERM;
      return refused && exists && WriteInPlace(target, contents);
    }
    Fd fd(raw);

    bool ok = true;
    if (exists) {
      // Only a privileged writer may hand the file back to its owner and
      // group; otherwise the new file is ours, which its contents do not
      // mind. The mode is always ours to set.
      if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
        [[maybe_unused]] const int kept = ::fchown(fd.get(), st.st_uid, st.st_gid);
      }
      ok = ::fchmod(fd.get(), st.st_mode & 07777) == 0;
    }
    ok = ok && WriteAll(fd.get(), contents) && SyncFile(fd.get());
    ok = fd.Close() && ok;
    if (!ok || ::rename(temporary.c_str(), target.c_str()) != 0) {
      ::unlink(temporary.c_str());
      return false;
    }
    SyncFolder(FolderOf(target));
    return true;
  } catch (...) {  // out of memory for the names
    return false;
  }
}

}  // namespace platform
