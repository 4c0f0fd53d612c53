#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/linux/prepared_file_linux.h"

namespace platform {

namespace {

// A new log or journal: the station's next operator (its group) writes it
// too, whatever this program's umask; others get nothing.
constexpr mode_t kNewFileMode = 0660;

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

}  // namespace

// A name nobody else uses at this moment: the process, a counter and the
// clock. O_EXCL settles the rest. The file's own name is cut where the
// whole would pass the system's limit on a name (a long program name),
// at the start of a UTF-8 character, so the name stays readable.
std::string TemporaryNameOf(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp%ld-%u-%lx", static_cast<long>(::getpid()), counter++,
                static_cast<unsigned long>(ts.tv_nsec) ^ static_cast<unsigned long>(ts.tv_sec));
  const std::string folder = FolderOf(target);
  std::string name = NameOf(target);
  const std::size_t room = kMaxFileNameBytes - 1 - std::strlen(suffix);
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return (folder == "/" ? std::string() : folder) + "/." + name + suffix;
}

namespace {

// Where a read or a write of `path` lands under the link rule of
// atomic_file.h: `path` itself when it is no link (or nothing is there), or
// the file the link leads to. `owner` is then the owner the file must have
// once it is open. False: a link that must not be followed.
struct Landing {
  std::string target;
  bool followed = false;
  uid_t owner = 0;
};

bool Resolve(const std::string& path, Landing& at) {
  at = Landing{path};
  struct stat lst;
  if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return true;
  if (::geteuid() == 0) return false;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return false;  // dangling, or a loop
  at.target = real;
  ::free(real);
  struct stat st;
  if (::lstat(at.target.c_str(), &st) != 0 || st.st_uid != lst.st_uid) return false;
  at.followed = true;
  at.owner = lst.st_uid;
  return true;
}

// The file we opened is still the one the rule allowed: a link swapped in
// after Resolve is caught by O_NOFOLLOW, a file swapped in by its owner.
bool Allowed(const Landing& at, const struct stat& opened) {
  return !at.followed || opened.st_uid == at.owner;
}

// Overwrite from the start and cut what is left of the old contents. Only
// the very file that was checked (`was`) is written.
bool WriteInPlace(const std::string& target, const struct stat& was, std::string_view contents) {
  Fd fd(OpenRetry(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_dev != was.st_dev || st.st_ino != was.st_ino) return false;
  if (!WriteAll(fd.get(), contents)) return false;
  if (::ftruncate(fd.get(), static_cast<off_t>(contents.size())) != 0) return false;
  if (!SyncFile(fd.get())) return false;
  return fd.Close();
}

// Gives the new file `fd` the owner and group of the old one (`was`), as far
// as we may. False when not even the group could be kept.
bool KeepOwnerAndGroup(int fd, const struct stat& was) {
  struct stat now;
  if (::fstat(fd, &now) != 0) return false;
  if (now.st_uid == was.st_uid && now.st_gid == was.st_gid) return true;
  // Only a privileged writer may hand the file back to its owner.
  if (::fchown(fd, was.st_uid, was.st_gid) == 0) return true;
  // Otherwise the file becomes ours; the group is ours to set when we
  // belong to it, and then everyone the group let write still may.
  return now.st_gid == was.st_gid || ::fchown(fd, static_cast<uid_t>(-1), was.st_gid) == 0;
}

}  // namespace

FileReadStatus ReadWholeFile(const std::string& path, std::string& out, Links links, std::size_t lastBytes,
                             unsigned long long* fileSize) {
  out.clear();
  if (path.empty() || path.find('\0') != std::string::npos) return FileReadStatus::kError;
  Landing at;
  try {
    if (links == Links::kFollow) {
      at = Landing{path};  // the system follows every link on the open
    } else if (!Resolve(path, at)) {
      return FileReadStatus::kError;
    }
  } catch (...) {  // out of memory for the name
    return FileReadStatus::kError;
  }
  // O_NONBLOCK: a FIFO or a device must not hang the caller; it is refused
  // below as not a regular file.
  const int nofollow = links == Links::kFollow ? 0 : O_NOFOLLOW;
  Fd fd(OpenRetry(at.target.c_str(), O_RDONLY | nofollow | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return errno == ENOENT ? FileReadStatus::kMissing : FileReadStatus::kError;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !Allowed(at, st)) return FileReadStatus::kError;
  if (fileSize) *fileSize = static_cast<unsigned long long>(st.st_size);
  if (lastBytes > 0 && static_cast<unsigned long long>(st.st_size) > lastBytes) {
    if (::lseek(fd.get(), st.st_size - static_cast<off_t>(lastBytes), SEEK_SET) < 0)
      return FileReadStatus::kError;
    st.st_size = static_cast<off_t>(lastBytes);
  }
  if (static_cast<unsigned long long>(st.st_size) > kMaxProfileBytes) return FileReadStatus::kError;

  try {
    out.reserve(static_cast<std::size_t>(st.st_size));
  } catch (...) {  // out of memory
    return FileReadStatus::kError;
  }
  const int raw = fd.get();
  // With lastBytes, the end as it was: a file that grows meanwhile is not
  // read further.
  std::size_t left = lastBytes > 0 ? lastBytes : kMaxProfileBytes + 1;
  const bool read = ReadToEnd(
      [raw, &left](char* chunk, std::size_t room) -> long {
        if (left == 0) return 0;
        ssize_t n;
        do {
          n = ::read(raw, chunk, std::min(room, left));
        } while (n < 0 && errno == EINTR);
        if (n > 0) left -= static_cast<std::size_t>(n);
        return n < 0 ? -1 : static_cast<long>(n);
      },
      kMaxProfileBytes, out);
  return read ? FileReadStatus::kOk : FileReadStatus::kError;
}

bool ReplaceFileContents(const std::string& path, std::string_view contents) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  try {
    // A link we may follow has its target replaced, not the link.
    Landing at;
    if (!Resolve(path, at)) return false;
    const std::string& target = at.target;

    // lstat: the target is no link by now; one swapped in is not a file.
    struct stat st;
    const bool exists = ::lstat(target.c_str(), &st) == 0;
    if (!exists && (errno != ENOENT || at.followed)) return false;
    if (exists) {
      if (!S_ISREG(st.st_mode) || !Allowed(at, st)) return false;
      if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return false;
    }

    std::string temporary;
    int raw = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
      temporary = TemporaryNameOf(target);
      // A replacement gets the old file's mode below, a new file
      // kNewFileMode.
      raw = OpenRetry(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
      if (raw >= 0 || errno != EEXIST) break;
    }
    if (raw < 0) {
      // Only a folder that refuses us (or a path too long for any new name
      // in it) sends the write in place; a full disk or a read-only file
      // system would make that write fail halfway.
      const bool refused = errno == EACCES || errno == EPERM || errno == ENAMETOOLONG;
      return refused && exists && WriteInPlace(target, st, contents);
    }
    Fd fd(raw);

    bool ok = true;
    if (exists) {
      if (!KeepOwnerAndGroup(fd.get(), st)) {
        // A replacement of another group could lock out the very users the
        // file's group lets write it: rewrite the file itself instead.
        fd.Close();
        ::unlink(temporary.c_str());
        return WriteInPlace(target, st, contents);
      }
      // After the owner: a change of owner clears the set-ID bits.
      ok = ::fchmod(fd.get(), st.st_mode & 07777) == 0;
    } else {
      ok = ::fchmod(fd.get(), kNewFileMode) == 0;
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

bool WriteFileInPlace(const std::string& path, std::optional<std::string_view> contents, bool create) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  try {
    Landing at;
    if (!Resolve(path, at)) return false;
    const std::string& target = at.target;
    // O_NOFOLLOW: a link now is one swapped in since the rule was applied.
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int raw = OpenRetry(target.c_str(), flags);
    bool made = false;
    if (raw < 0 && errno == ENOENT && create && !at.followed) {
      // Made exclusively, so that it is surely ours to give its mode.
      raw = OpenRetry(target.c_str(), flags | O_CREAT | O_EXCL, 0600);
      made = raw >= 0;
      if (made && ::fchmod(raw, kNewFileMode) != 0) {
        ::close(raw);
        ::unlink(target.c_str());
        return false;
      }
      if (raw < 0 && errno == EEXIST) raw = OpenRetry(target.c_str(), flags);
    }
    Fd fd(raw);
    if (fd.get() < 0) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !Allowed(at, st)) return false;
    if (contents) {
      if (st.st_size > 0 && ::ftruncate(fd.get(), 0) != 0) return false;
      if (!WriteAll(fd.get(), *contents) || !SyncFile(fd.get())) return false;
    }
    if (!fd.Close()) return false;
    if (made) SyncFolder(FolderOf(target));  // a new file's name must reach the disk too
    return true;
  } catch (...) {  // out of memory for the names
    return false;
  }
}

std::string FileIdentityOf(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::string();
  try {
    Landing at;
    if (!Resolve(path, at)) return std::string();
    struct stat st;
    if (::lstat(at.target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !Allowed(at, st))
      return std::string();
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
  } catch (...) {
    return std::string();
  }
}

bool RunsAsRoot() { return ::geteuid() == 0; }

bool LastLineAccepted(int fd, const struct stat& st, const std::function<bool(std::string_view)>& onlyAfter) {
  const std::size_t want = static_cast<std::size_t>(std::min<off_t>(st.st_size, kLastLineBytes));
  std::string tail(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, tail.data() + got, want - got,
                              st.st_size - static_cast<off_t>(want) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return onlyAfter(LastLineOf(tail));
}

namespace {

// The line appended to the open file `fd` (whose state was `st`), a line
// feed first where the file does not end in one; cut back when the write
// fails partway, and `unmake` called for a file this append made.
bool WriteLine(Fd& fd, const struct stat& st, std::string_view line, bool made,
               const std::function<void()>& unmake, const std::function<void()>& syncFolder) {
  std::string data;
  if (st.st_size > 0) {
    char last = '\n';
    ssize_t n;
    do {
      n = ::pread(fd.get(), &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    // Unreadable: a line feed of our own is the safe side, since a blank
    // line costs a reader nothing.
    if (n != 1 || last != '\n') data.push_back('\n');
  }
  data.append(line);

  // One write: appends of other writers that do not take the lock still
  // land before or after it, never inside it.
  ssize_t n;
  do {
    n = ::write(fd.get(), data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(data.size())) {
    if (n > 0) {
      [[maybe_unused]] const int cut = ::ftruncate(fd.get(), st.st_size);
    }
    // A journal this write made and could not fill is not left empty
    // (under the caller's lock nobody else can have made it meanwhile).
    if (made) unmake();
    return false;
  }
  if (!SyncFile(fd.get()) || !fd.Close()) return false;
  if (st.st_size == 0) syncFolder();  // a new file's name must reach the disk too
  return true;
}

// A prepared journal (platform/caller_file.h) is locked on its own
// descriptor for the append: it is only ever appended to, never replaced,
// so it can be its own lock, and no lock file need be made beside it.
bool LockOwnDescriptor(int fd) {
  for (int tries = 0; tries < 500; ++tries) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    ::usleep(10000);
  }
  return false;
}

bool AppendToPrepared(const PreparedEntry& entry, std::string_view line,
                      const std::function<bool(std::string_view)>& onlyAfter) {
  const int flags = O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  bool made = false;
  int raw = -1;
  if (entry.fd >= 0) {
    // Opened by the user this program acts for; an empty file is theirs
    // to start a journal in.
    raw = ::fcntl(entry.fd, F_DUPFD_CLOEXEC, 0);
  } else if (entry.folder >= 0) {
    struct stat was;
    const bool existed = ::fstatat(entry.folder, entry.name.c_str(), &was, AT_SYMLINK_NOFOLLOW) == 0;
    if (!existed) {
      do {
        raw = ::openat(entry.folder, entry.name.c_str(), O_RDWR | O_CREAT | O_EXCL | flags, 0600);
      } while (raw < 0 && errno == EINTR);
      made = raw >= 0;
      if (made && ::fchmod(raw, kNewFileMode) != 0) {
        ::close(raw);
        ::unlinkat(entry.folder, entry.name.c_str(), 0);
        return false;
      }
      if (raw < 0) return false;  // made meanwhile by someone else
    }
    if (raw < 0) {
      do {
        raw = ::openat(entry.folder, entry.name.c_str(), O_RDWR | flags);
      } while (raw < 0 && errno == EINTR);
    }
    if (raw < 0 && errno == EACCES) raw = ::openat(entry.folder, entry.name.c_str(), O_WRONLY | flags);
  }
  Fd fd(raw);
  if (fd.get() < 0 || !LockOwnDescriptor(fd.get())) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (onlyAfter && !made && st.st_size > 0 && !LastLineAccepted(fd.get(), st, onlyAfter)) return false;
  if (onlyAfter && !made && st.st_size == 0 && entry.fd < 0) return false;  // root: not a file it made
  return WriteLine(
      fd, st, line, made && entry.fd < 0, [&] { ::unlinkat(entry.folder, entry.name.c_str(), 0); },
      [&] {
        if (entry.folder >= 0)
          ::fsync(entry.folder);
        else if (entry.fd >= 0)
          ::fsync(entry.fd);
      });
}

}  // namespace

bool AppendToFile(const std::string& path, std::string_view line,
                  const std::function<bool(std::string_view)>& onlyAfter) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  try {
    if (PreparedEntry entry; FindPrepared(path, entry) && entry.use == CallerUse::kJournal)
      return AppendToPrepared(entry, line, onlyAfter);
    Landing at;
    if (!Resolve(path, at)) return false;
    // O_NOFOLLOW: the link rule was applied above, so a link now is one
    // swapped in since; O_NONBLOCK: a FIFO is refused, not waited on. Read
    // access only to look at the last byte; a file we may only write gets
    // the line feed of our own.
    const int flags = O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    struct stat was;
    const bool existed = ::lstat(at.target.c_str(), &was) == 0;
    // A new file is made exclusively, so that it is surely ours to give
    // its mode.
    bool made = false;
    int raw = -1;
    if (!existed && !at.followed) {
      raw = OpenRetry(at.target.c_str(), O_RDWR | O_CREAT | O_EXCL | flags, 0600);
      made = raw >= 0;
      if (made && ::fchmod(raw, kNewFileMode) != 0) {
        ::close(raw);
        ::unlink(at.target.c_str());
        return false;
      }
    }
    if (raw < 0 && onlyAfter && !existed) return false;  // made meanwhile by someone else
    if (raw < 0) raw = OpenRetry(at.target.c_str(), O_RDWR | flags);
    if (raw < 0 && errno == EACCES) raw = OpenRetry(at.target.c_str(), O_WRONLY | flags);
    Fd fd(raw);
    if (fd.get() < 0) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !Allowed(at, st)) return false;
    if (onlyAfter && !made && !LastLineAccepted(fd.get(), st, onlyAfter)) return false;
    const std::string target = at.target;
    return WriteLine(
        fd, st, line, made, [&] { ::unlink(target.c_str()); }, [&] { SyncFolder(FolderOf(target)); });
  } catch (...) {  // out of memory
    return false;
  }
}

}  // namespace platform
