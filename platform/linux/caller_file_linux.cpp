// Named files under the rules of platform/caller_file.h.
//
// Acting for another user, the file is opened by a forked child that
// drops to that user (setgroups, setresgid, setresuid, as raw system calls:
// the child of a threaded parent may only make such calls) and sends the
// descriptor back over a socket pair (SCM_RIGHTS). A child rather than a
// temporary seteuid in this process: the identity of a Linux process is
// shared by all its threads, so a seteuid here would lend the user's rights
// to (or take root's from) whatever another thread is doing meanwhile, and
// a failure halfway could leave the program as the wrong user. The child
// has nothing to leak and ends with its one open.
//
// Root for itself reaches a file from the trusted folder's descriptor, one
// component at a time: openat2 with RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH
// for the folders where the kernel has it, else openat with O_NOFOLLOW |
// O_DIRECTORY per component; the last component is opened with O_NOFOLLOW
// (and O_EXCL when it is made). No link on the way is followed, and an
// operator who may write the folder cannot swap one in afterwards: the
// folder stays open and later opens start from it.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/linux/prepared_file_linux.h"

namespace platform {

namespace {

constexpr mode_t kNewFileMode = 0660;

struct Invoker {
  bool acting = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// A decimal id, nothing else.
bool ParseId(const char* text, unsigned long& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoul(text, &end, 10);
  return errno == 0 && *end == '\0' && text[0] >= '0' && text[0] <= '9' && out < 0xFFFFFFFFul;
}

Invoker FindInvoker() {
  Invoker who;
  if (::geteuid() == 0) {
    const char* sudoUid = std::getenv("SUDO_UID");
    if (sudoUid != nullptr) {
      unsigned long uid = 0, gid = 0;
      // A SUDO_UID that cannot be read still says sudo started us: act for
      // nobody rather than for root.
      if (!ParseId(sudoUid, uid)) uid = 65534;
      if (uid != 0) {
        who.acting = true;
        who.uid = static_cast<uid_t>(uid);
        if (ParseId(std::getenv("SUDO_GID"), gid)) {
          who.gid = static_cast<gid_t>(gid);
        } else if (const passwd* pw = ::getpwuid(who.uid)) {
          who.gid = pw->pw_gid;
        } else {
          who.gid = 65534;
        }
      }
    }
  }
  if (!who.acting && ::getuid() != ::geteuid()) {
    who.acting = true;
    who.uid = ::getuid();
    who.gid = ::getgid();
  }
  if (!who.acting) return who;
  // The user's own groups (the station's group among them), looked up now:
  // the child may not read the group database.
  if (const passwd* pw = ::getpwuid(who.uid)) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(pw->pw_name, who.gid, groups.data(), &count) < 0 && count > 64) {
      groups.resize(static_cast<std::size_t>(count));
      if (::getgrouplist(pw->pw_name, who.gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    who.groups = std::move(groups);
  }
  if (who.groups.empty()) who.groups.push_back(who.gid);
  return who;
}

const Invoker& TheInvoker() {
  static const Invoker who = FindInvoker();
  return who;
}

int OpenRetry(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool ClearNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// A recording opened under the rule of this process's user: never through
// a link (O_NOFOLLOW), a new file made exclusively, an existing one only
// when it is a regular file of this user, emptied. The window of one
// operator records again and again to the name its settings give, so the
// file it made last time must be taken again; a file or link of another
// user at that name is refused. Returns the descriptor, or -1 with errno.
int OpenRecordingAsThisUser(int dir, const char* name, bool mayTakeExisting) {
  const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = OpenRetry(dir, name, flags | O_CREAT | O_EXCL, 0666);
  if (fd < 0 && errno == EEXIST && mayTakeExisting) {
    fd = OpenRetry(dir, name, flags);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd);
      errno = EPERM;
      return -1;
    }
    if (::ftruncate(fd, 0) != 0) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
  }
  if (fd >= 0 && !ClearNonBlocking(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A journal opened for appending, made exclusively when missing.
int OpenJournalAsThisUser(const char* path, bool& made) {
  const int flags = O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  made = false;
  int fd = OpenRetry(AT_FDCWD, path, O_RDWR | flags);
  if (fd < 0 && errno == EACCES) fd = OpenRetry(AT_FDCWD, path, O_WRONLY | flags);
  if (fd < 0 && errno == ENOENT) {
    fd = OpenRetry(AT_FDCWD, path, O_RDWR | O_CREAT | O_EXCL | flags, 0600);
    if (fd >= 0) {
      made = true;
      if (::fchmod(fd, kNewFileMode) != 0) {
        ::close(fd);
        ::unlink(path);
        return -1;
      }
    }
  }
  return fd;
}

struct HelperReply {
  int error = 0;
  int made = 0;
};

// In the child: the user's identity, then the one open.
[[noreturn]] void HelperChild(int socket, const Invoker& who, const std::string& path, CallerUse use) {
  HelperReply reply;
  int fd = -1;
  bool dropped = true;
  if (::geteuid() == 0 &&
      ::syscall(SYS_setgroups, static_cast<long>(who.groups.size()), who.groups.data()) != 0)
    dropped = false;
  if (dropped && ::syscall(SYS_setresgid, who.gid, who.gid, who.gid) != 0) dropped = false;
  if (dropped && ::syscall(SYS_setresuid, who.uid, who.uid, who.uid) != 0) dropped = false;
  if (dropped && (::geteuid() != who.uid || ::getegid() != who.gid)) dropped = false;
  if (!dropped) {
    reply.error = EPERM;
  } else {
    bool made = false;
    switch (use) {
      case CallerUse::kRead:
        fd = OpenRetry(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        break;
      case CallerUse::kRecord:
        fd = OpenRecordingAsThisUser(AT_FDCWD, path.c_str(), true);
        break;
      case CallerUse::kJournal:
        fd = OpenJournalAsThisUser(path.c_str(), made);
        break;
    }
    if (fd < 0) reply.error = errno != 0 ? errno : EACCES;
    reply.made = made ? 1 : 0;
  }
  iovec data{&reply, sizeof reply};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  while (::sendmsg(socket, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

// Opens `path` for `use` as the user this program acts for. -1 with
// `error` (an errno value) when the user may not.
int OpenAsInvoker(const Invoker& who, const std::string& path, CallerUse use, int& error, bool& made) {
  made = false;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    error = errno;
    return -1;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    error = errno;
    ::close(pair[0]);
    ::close(pair[1]);
    return -1;
  }
  if (child == 0) {
    ::close(pair[0]);
    HelperChild(pair[1], who, path, use);
  }
  ::close(pair[1]);
  HelperReply reply;
  iovec data{&reply, sizeof reply};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  int fd = -1;
  if (got == static_cast<ssize_t>(sizeof reply)) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
  }
  ::close(pair[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof reply)) {
    error = EIO;
    return -1;
  }
  if (fd < 0) {
    error = reply.error != 0 ? reply.error : EACCES;
    return -1;
  }
  made = reply.made != 0;
  return fd;
}

// The components of an absolute path, "." left out; false on "..", which
// could lead anywhere once a link is met.
bool ComponentsOf(const std::string& path, std::vector<std::string>& out) {
  out.clear();
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    if (part == "..") return false;
    if (!part.empty() && part != ".") out.push_back(part);
    at = end + 1;
  }
  return true;
}

bool StartsWith(const std::vector<std::string>& whole, const std::vector<std::string>& prefix) {
  return whole.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// The folder of `rest` (all but its last component) opened from `trusted`
// without following a link; -1 with errno otherwise.
int OpenFolderBeneath(int trusted, const std::vector<std::string>& rest) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (rest.size() <= 1) return OpenRetry(trusted, ".", flags);
  std::string folders;
  for (std::size_t i = 0; i + 1 < rest.size(); ++i) folders += (i ? "/" : "") + rest[i];
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, trusted, folders.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  // No openat2 (or a filter forbids it): the same walk by hand.
  int dir = OpenRetry(trusted, ".", flags);
  for (std::size_t i = 0; dir >= 0 && i + 1 < rest.size(); ++i) {
    const int next = OpenRetry(dir, rest[i].c_str(), flags);
    const int e = errno;
    ::close(dir);
    dir = next;
    errno = e;
  }
  return dir;
}

std::string Describe(int error) { return std::strerror(error); }

struct Registry {
  std::mutex mutex;
  std::map<std::string, PreparedEntry> entries;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

void Keep(const std::string& path, PreparedEntry entry) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.entries.find(path);
  if (it != r.entries.end()) {
    if (it->second.fd >= 0) ::close(it->second.fd);
    if (it->second.folder >= 0) ::close(it->second.folder);
    r.entries.erase(it);
  }
  r.entries.emplace(path, std::move(entry));
}

// The name beside `name` that a recording gets when `name` is taken.
std::string NameBeside(const std::string& name, const std::string& tag) {
  const std::size_t dot = name.rfind('.');
  if (dot == 0 || name.empty()) return "recording-" + tag + ".jsonl";
  if (dot == std::string::npos) return name + "-" + tag + ".jsonl";
  return name.substr(0, dot) + "-" + tag + name.substr(dot);
}

// The last line of the file at `dir`/`name` (or of `fd`), for the journal rule.
bool LastLineIsRecord(int fd, const std::function<bool(std::string_view)>& isRecord, bool& empty) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  empty = st.st_size == 0;
  if (empty) return false;
  return isRecord && LastLineAccepted(fd, st, isRecord);
}

PreparedFile Refused(std::string error) {
  PreparedFile f;
  f.error = std::move(error);
  return f;
}

PreparedFile PrepareAsInvoker(const Invoker& who, const std::string& path, CallerUse use,
                              const std::function<bool(std::string_view)>& isRecord) {
  PreparedEntry entry;
  entry.use = use;
  int error = 0;
  entry.fd = OpenAsInvoker(who, path, use, error, entry.made);
  PreparedFile f;
  f.path = path;
  if (entry.fd < 0) {
    if (use != CallerUse::kRead)
      return Refused(path + " cannot be opened as user " + std::to_string(who.uid) + ": " + Describe(error));
    // An image the user may not read: opened later, it fails like a
    // missing one, and nothing about it is told.
    entry.denied = true;
  }
  if (use == CallerUse::kJournal && !entry.made) {
    bool empty = false;
    if (!LastLineIsRecord(entry.fd, isRecord, empty) && !empty) {
      ::close(entry.fd);
      return Refused(path + " is not a journal (its last line is not a run's record)");
    }
  }
  Keep(path, std::move(entry));
  f.ok = true;
  return f;
}

PreparedFile PrepareAsRoot(const std::string& path, CallerUse use, const std::string& trustedFolder,
                           const std::string& tag, const std::function<bool(std::string_view)>& isRecord) {
  PreparedFile f;
  f.path = path;
  if (use == CallerUse::kRead) {  // root reading for itself: its own business
    f.ok = true;
    return f;
  }
  const std::string outside = path + " is outside the station's data folder " + trustedFolder +
                              ", where alone root makes the files a command line names";
  if (trustedFolder.empty()) return Refused(path + ": no data folder is known, so root writes no such file");
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return Refused(outside);
    absolute = std::string(cwd) + "/" + path;
    std::free(cwd);
  }
  std::vector<std::string> parts, trustedParts, realParts;
  if (!ComponentsOf(absolute, parts)) return Refused(path + ": \"..\" is not taken in a name root writes");
  ComponentsOf(trustedFolder, trustedParts);
  if (char* real = ::realpath(trustedFolder.c_str(), nullptr)) {
    ComponentsOf(real, realParts);
    std::free(real);
  }
  std::size_t skip = 0;
  if (trustedFolder[0] == '/' && StartsWith(parts, trustedParts)) {
    skip = trustedParts.size();
  } else if (!realParts.empty() && StartsWith(parts, realParts)) {
    skip = realParts.size();
  } else {
    return Refused(outside);
  }
  const std::vector<std::string> rest(parts.begin() + static_cast<std::ptrdiff_t>(skip), parts.end());
  const int trusted = OpenRetry(AT_FDCWD, trustedFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (trusted < 0) return Refused(trustedFolder + " cannot be opened: " + Describe(errno));
  const int folder = OpenFolderBeneath(trusted, rest);
  const int walkError = errno;
  ::close(trusted);
  if (folder < 0)
    return Refused(path + " is not reached inside " + trustedFolder + " without a link (" +
                   Describe(walkError) + ")");
  PreparedEntry entry;
  entry.use = use;
  entry.folder = folder;
  entry.name = rest.back();
  if (use == CallerUse::kRecord) {
    // Root never empties a file it did not make: a name that is taken
    // gets a new file beside it.
    entry.fd = OpenRecordingAsThisUser(folder, entry.name.c_str(), false);
    const bool taken = entry.fd < 0 && errno == EEXIST;
    struct stat there;
    if (taken && (::fstatat(folder, entry.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
                  !S_ISREG(there.st_mode))) {
      ::close(folder);
      return Refused(path +
                     " is not a regular file (a link, or something else); root writes no recording there");
    }
    if (taken) {
      entry.name = NameBeside(entry.name, tag);
      entry.fd = OpenRecordingAsThisUser(folder, entry.name.c_str(), false);
      const std::size_t slash = path.rfind('/');
      f.path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + entry.name;
    }
    if (entry.fd < 0) {
      const int e = errno;
      ::close(folder);
      return Refused(f.path + " cannot be made: " + Describe(e));
    }
    if (::fchmod(entry.fd, kNewFileMode) != 0) {
      ::close(entry.fd);
      ::unlinkat(folder, entry.name.c_str(), 0);
      ::close(folder);
      return Refused(f.path + " cannot be made: " + Describe(errno));
    }
    entry.made = true;
  } else {
    struct stat st;
    if (::fstatat(folder, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      const int fd = OpenRetry(folder, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      bool empty = false;
      const bool journal = fd >= 0 && LastLineIsRecord(fd, isRecord, empty);
      if (fd >= 0) ::close(fd);
      if (!journal) {
        ::close(folder);
        return Refused(path +
                       " is not a journal this program may write (not a regular file, a link, or its last "
                       "line is not a run's record); as root only a new file or a journal is written");
      }
    } else if (errno != ENOENT) {
      const int e = errno;
      ::close(folder);
      return Refused(path + " cannot be looked at: " + Describe(e));
    }
  }
  Keep(f.path, std::move(entry));  // a recording under the name it got
  f.ok = true;
  return f;
}

}  // namespace

bool ActsForAnotherUser() { return TheInvoker().acting; }

PreparedFile PrepareCallerFile(const std::string& path, CallerUse use, const std::string& trustedFolder,
                               const std::string& tag,
                               const std::function<bool(std::string_view)>& isRecord) {
  if (path.empty() || path.find('\0') != std::string::npos) return Refused("an empty or ambiguous file name");
  try {
    const Invoker& who = TheInvoker();
    if (who.acting) return PrepareAsInvoker(who, path, use, isRecord);
    if (::geteuid() == 0) return PrepareAsRoot(path, use, trustedFolder, tag, isRecord);
    PreparedFile f;  // an ordinary user: the files are opened as they are named
    f.ok = true;
    f.path = path;
    return f;
  } catch (...) {  // out of memory
    return Refused("out of memory");
  }
}

bool FindPrepared(const std::string& path, PreparedEntry& out) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.entries.find(path);
  if (it == r.entries.end()) return false;
  out = it->second;
  return true;
}

bool IsPreparedFile(const std::string& path) {
  PreparedEntry ignored;
  return FindPrepared(path, ignored);
}

std::FILE* OpenRecordingFile(const std::string& path, std::string& error) {
  PreparedEntry entry;
  int fd = -1;
  if (FindPrepared(path, entry) && entry.use == CallerUse::kRecord) {
    fd = entry.fd >= 0 ? ::fcntl(entry.fd, F_DUPFD_CLOEXEC, 0) : -1;
  } else if (path.empty() || path.find('\0') != std::string::npos) {
    errno = EINVAL;
  } else {
    // Not prepared: this user's rule; root takes no existing file at all.
    fd = OpenRecordingAsThisUser(AT_FDCWD, path.c_str(), ::geteuid() != 0);
  }
  if (fd < 0) {
    error = "cannot write the recording " + path + ": " + Describe(errno);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    error = "cannot write the recording " + path + ": " + Describe(errno);
    ::close(fd);
  }
  return file;
}

void ForgetPreparedFiles() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (auto& [path, entry] : r.entries) {
    if (entry.fd >= 0) ::close(entry.fd);
    if (entry.folder >= 0) ::close(entry.folder);
  }
  r.entries.clear();
}

}  // namespace platform
