// HID on Linux: libudev lists the hidraw nodes, the hidraw ioctls carry the
// feature reports. A handle is the file descriptor of the open node.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_lock.h"
#include "platform/hid.h"
#include "platform/hid_descriptor.h"
#include "platform/path_lookups.h"
#include "platform/who.h"

namespace platform {
namespace {

// The device locks' folders: the station's own, made by the package
// (root:fwupgrade 3770, so nobody outside the group can put or hold
// anything there), and the system's shared one, which any local user may
// write.
constexpr char kStationLockFolder[] = "/run/fwupgrade";
constexpr char kSharedLockFolder[] = "/run/lock";
// The station's group, given to a lock file made in the shared folder.
constexpr char kStationGroup[] = "fwupgrade";

// Owns one libudev reference of any kind.
template <typename T, T* (*Unref)(T*)>
class UdevRef {
 public:
  explicit UdevRef(T* p = nullptr) : m_p(p) {}
  ~UdevRef() {
    if (m_p) Unref(m_p);
  }
  UdevRef(UdevRef&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  UdevRef& operator=(UdevRef&& other) noexcept {
    std::swap(m_p, other.m_p);
    return *this;
  }
  T* get() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p;
};
using Udev = UdevRef<udev, udev_unref>;
using UdevEnumerate = UdevRef<udev_enumerate, udev_enumerate_unref>;
using UdevDevice = UdevRef<udev_device, udev_device_unref>;

// ioctl() that resumes after a signal. Nothing else is retried: any other
// failure is the device's answer.
int IoctlNoIntr(int fd, unsigned long request, void* arg) {
  int rc;
  do {
    rc = ::ioctl(fd, request, arg);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// What an errno says about the device. EPROTO, EILSEQ and EOVERFLOW are
// errors on the wire (a bad cable, a broken device) and EINVAL a request the
// kernel would not send: none of them is the device refusing the report.
HidStatus StatusOf(int error) {
  switch (error) {
    case EPIPE:  // the device stalled the control request: it refused the report
      return HidStatus::Refused;
    case ENODEV:  // unplugged while open
    case ENXIO:
    case ENOENT:  // the node is gone
    case ESHUTDOWN:
      return HidStatus::Gone;
    case ETIMEDOUT:  // the kernel's 5 s USB control timeout
      return HidStatus::TimedOut;
    case EBUSY:
    case EWOULDBLOCK:
      return HidStatus::Busy;
    case EACCES:  // no udev rule gives this user the node
    case EPERM:
      return HidStatus::NoAccess;
    default:
      return HidStatus::Other;
  }
}

// The testbed an emulated device lives in, or "" for a real device.
// umockdev's preload, when it is active in this process, shows the
// testbed's copy of sysfs at /sys, so the device's folder as this process
// sees it is then the very folder below UMOCKDEV_DIR (a path the preload
// leaves alone), on a file system that is not sysfs. A real device's folder
// is sysfs's own whatever a variable says, so no environment can move the
// lock of a real controller.
std::string TestbedOf(const std::string& syspath) {
  const char* testbed = std::getenv("UMOCKDEV_DIR");
  if (!testbed || !*testbed || syspath.rfind("/sys/", 0) != 0) return std::string();
  const std::string inTestbed = testbed + syspath;
  struct stat seen {
  }, there{};
  if (::stat(syspath.c_str(), &seen) != 0 || ::stat(inTestbed.c_str(), &there) != 0) return std::string();
  if (seen.st_dev != there.st_dev || seen.st_ino != there.st_ino) return std::string();
  struct statfs fs {};
  if (::statfs(inTestbed.c_str(), &fs) != 0 || fs.f_type == SYSFS_MAGIC) return std::string();
  return testbed;
}

// The name of user `uid` ("user 1001" where it has no name).
std::string UserName(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_name)
    return std::string("user ") + found->pw_name;
  return "user " + std::to_string(static_cast<unsigned long>(uid));
}

// The group id of the station's group, when the system has one.
bool StationGroupId(gid_t& gid) {
  struct group entry {};
  struct group* found = nullptr;
  char buffer[4096];
  if (::getgrnam_r(kStationGroup, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
    return false;
  gid = found->gr_gid;
  return true;
}

// What a file system object is, in a word.
const char* KindOf(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "folder";
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device node";
  return "special file";
}

// Where the lock of a device lives: a testbed's own folder for its
// emulated devices (whatever their system paths, they are that testbed's
// alone, and it is made when missing); for real ones the station's private
// folder where the package made it, else the system's shared one. Every
// one of them is judged alike: a real folder (never a link) that nobody
// but its owner may empty of other users' files unless it is sticky. ""
// with `why` when the folder cannot hold locks. `testbed` is TestbedOf the
// device's syspath.
std::string LockFolderOf(const std::string& testbed, std::string& why) {
  std::string folder;
  struct stat st {};
  if (!testbed.empty()) {
    folder = testbed + "/" + kTestbedLockFolder;
    // Any user of the testbed may make its locks; the sticky bit keeps
    // each user's lock files from the others.
    if (::mkdir(folder.c_str(), 0700) == 0) ::chmod(folder.c_str(), 01777);
  } else if (::lstat(kStationLockFolder, &st) == 0 && S_ISDIR(st.st_mode)) {
    folder = kStationLockFolder;
  } else {
    folder = kSharedLockFolder;
  }
  if (::lstat(folder.c_str(), &st) != 0) {
    why = "the lock folder " + folder + " cannot be used (" + std::strerror(errno) + ")";
    return std::string();
  }
  if (!S_ISDIR(st.st_mode)) {
    why = "the lock folder " + folder + " is a " + KindOf(st.st_mode) + " of " + UserName(st.st_uid) +
          ", not a folder";
    return std::string();
  }
  if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
    why = "the lock folder " + folder + " lets anyone remove the locks in it (no sticky bit)";
    return std::string();
  }
  return folder;
}

// Whether a lock file of owner `uid` and group `gid` is one that nobody
// outside the station can take away: this user's or root's, or, where
// the station's group exists, one of the group (a file only a member can
// have made). In a sticky folder its owner alone may remove it, so a lock
// file another user put there first could be pulled from under its holder
// and made again beside it: two writers at once.
bool TrustedLockOwner(uid_t uid, gid_t gid) {
  if (uid == 0 || uid == ::geteuid()) return true;
  gid_t station = 0;
  return StationGroupId(station) && gid == station;
}

// The process that holds a flock on the file (device, inode), with its
// user, as the kernel's list of locks tells it; "" where it does not.
std::string LockHolderOf(dev_t device, ino_t inode) {
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (!locks) return std::string();
  char line[512];
  std::string holder;
  while (holder.empty() && std::fgets(line, sizeof line, locks)) {
    char kind[16] = {}, mode[16] = {};
    unsigned long pid = 0, inodeSeen = 0;
    unsigned major = 0, minor = 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:567 0 EOF"; a waiter's line
    // starts "1: -> FLOCK" and does not match.
    if (std::sscanf(line, "%*d: %15s %*s %15s %lu %x:%x:%lu", kind, mode, &pid, &major, &minor, &inodeSeen) !=
        6)
      continue;
    if (std::strcmp(kind, "FLOCK") != 0 || inodeSeen != inode || major != major(device) ||
        minor != minor(device))
      continue;
    struct stat proc {};
    const std::string folder = "/proc/" + std::to_string(pid);
    holder = "process " + std::to_string(pid);
    if (::stat(folder.c_str(), &proc) == 0) holder += " of " + UserName(proc.st_uid);
  }
  std::fclose(locks);
  return holder;
}

// FNV-1a: a short, stable name for a lock file from a long syspath.
std::uint64_t Fnv1a(const std::string& text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// `path` with empty and "." components dropped and ".." taken back
// lexically, so that a link's relative target (udev's by-path links are
// "../../hidraw3") reads as the devnode libudev reports.
std::string Normalized(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t slash = std::min(path.find('/', i), path.size());
    const std::string part = path.substr(i, slash - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = slash + 1;
  }
  std::string out = path.empty() || path.front() != '/' ? "" : "/";
  for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? path : out;
}

// The target of the symbolic link `path`, relative targets made absolute;
// false when `path` is not a link. Only readlink is used: realpath based
// resolution aborts under umockdev's preload (0.17.16).
bool LinkTarget(const std::string& path, std::string& target) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  target.assign(buf, static_cast<std::size_t>(n));
  if (target.front() != '/') {
    const std::size_t slash = path.rfind('/');
    target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
  }
  target = Normalized(target);
  return true;
}

// What the system's device list says of one path, looked up once per run
// (IHid::ForgetLookups): the udev device it names, its HID IDs, and the
// USB device it belongs to.
// Which file a path names right now: a node made again (a device plugged in
// anew, another testbed) is another file even at the same path.
struct NodeIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  dev_t node = 0;
  struct timespec changed {};
  bool operator==(const NodeIdentity& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && node == o.node &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

NodeIdentity IdentityOf(const std::string& path) {
  NodeIdentity id;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return id;
  id.exists = true;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.node = st.st_rdev;
  id.changed = st.st_ctim;
  return id;
}

struct NodeFacts {
  NodeIdentity identity;  // what the path named when it was looked up
  bool found = false;     // the path names a hidraw device the system lists
  std::string syspath;    // the hidraw device's
  std::string testbed;    // TestbedOf(syspath)
  bool idsKnown = false;  // the HID device's HID_ID gave vendor and product
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t version = 0;  // the USB device's bcdDevice, 0 without one
  // The serial is the bytes the device sent, whatever they are; what shows
  // it escapes them (platform/text.h).
  std::string serial;
  std::string port;         // the USB device's name: "1-1.2", bus and port chain
  std::string lockKey;      // the USB device's syspath, else the hidraw device's
  std::string lockTestbed;  // TestbedOf(lockKey)
};

// The longest report a hidraw feature ioctl can name: its length is a
// 14-bit field of the request number, and a longer one would spill into
// the bits that say which way the data goes.
constexpr std::size_t kMaxReportLength = (1u << _IOC_SIZEBITS) - 1;

std::uint16_t ParseHex16(const char* text) {
  if (!text) return 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 16);
  if (end == text || value > 0xFFFF) return 0;
  return static_cast<std::uint16_t>(value);
}

class LinuxHid final : public IHid {
 public:
  HidStatus Enumerate(std::vector<std::string>& paths) override {
    paths.clear();
    Udev udev(udev_new());
    if (!udev) return HidStatus::Other;
    UdevEnumerate en(udev_enumerate_new(udev.get()));
    if (!en) return HidStatus::Other;
    if (udev_enumerate_add_match_subsystem(en.get(), "hidraw") < 0) return HidStatus::Other;
    if (udev_enumerate_scan_devices(en.get()) < 0) return HidStatus::Other;

    // (syspath, devnode) of every hidraw node that has a node at all.
    std::vector<std::pair<std::string, std::string>> found;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
      const char* syspath = udev_list_entry_get_name(entry);
      if (!syspath) continue;
      UdevDevice dev(udev_device_new_from_syspath(udev.get(), syspath));
      if (!dev) continue;  // vanished between the scan and now
      const char* devnode = udev_device_get_devnode(dev.get());
      if (!devnode) continue;
      found.emplace_back(syspath, devnode);
    }
    // libudev already returns syspath order, but that is an implementation
    // detail of systemd's enumerator; the system's order is defined here as
    // the byte order of the syspaths, so USB topology decides it, not the
    // hidraw number the kernel happened to hand out.
    std::sort(found.begin(), found.end());

    std::map<std::string, std::string> syspathOfNode;
    for (auto& [syspath, devnode] : found) {
      syspathOfNode[devnode] = syspath;
      paths.push_back(devnode);
    }
    // A node the new list shows at the same syspath keeps its look; any
    // other is looked up again when asked.
    m_lookups.Retain([&](const std::string& path, const NodeFacts& facts) {
      const auto it = syspathOfNode.find(path);
      return it != syspathOfNode.end() && facts.found && it->second == facts.syspath;
    });
    std::lock_guard<std::mutex> lock(m_mutex);
    m_syspathOfNode = std::move(syspathOfNode);
    return HidStatus::Ok;
  }

  HidStatus OpenPath(const std::string& path, HidHandle& handle) override {
    handle = kInvalidHidHandle;
    if (path.empty()) return HidStatus::Gone;
    // No O_EXCL-like flag: hidraw has no exclusive open, like the shared
    // read/write open other platforms use. Blocking mode is fine because
    // feature-report ioctls are synchronous regardless of O_NONBLOCK.
    int fd;
    do {
      // O_NOCTTY: a path that turns out to be a terminal (an emulated
      // node is a pty) must not become this program's controlling one.
      fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return StatusOf(errno);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pathOfHandle[fd] = path;
    handle = static_cast<HidHandle>(fd);
    return HidStatus::Ok;
  }

  // hidraw has one kind of open: a look at an interface opens it as a
  // transfer does.
  HidStatus OpenPathToQuery(const std::string& path, HidHandle& handle) override {
    return OpenPath(path, handle);
  }

  HidStatus GetAttributes(HidHandle handle, HidAttributes& out) override {
    if (handle < 0) return HidStatus::Other;
    hidraw_devinfo info{};
    if (IoctlNoIntr(static_cast<int>(handle), HIDIOCGRAWINFO, &info) < 0) return StatusOf(errno);
    HidAttributes attributes;
    // The kernel declares vendor and product as signed 16-bit fields.
    attributes.vendorId = static_cast<std::uint16_t>(info.vendor);
    attributes.productId = static_cast<std::uint16_t>(info.product);
    // The version is the USB device's, found from the node's path rather
    // than from fstat()'s device number: the number is not reliable for
    // nodes that are not kernel devices, and the path is what enumeration
    // gave us. 0 where there is none (a Bluetooth or I2C HID device).
    std::string path;
    if (PathOfHandle(handle, path)) attributes.version = FactsOf(path).version;
    out = attributes;
    return HidStatus::Ok;
  }

  HidStatus GetPathAttributes(const std::string& path, HidAttributes& out) override {
    const NodeFacts facts = FactsOf(path);
    if (!facts.found) return HidStatus::Gone;
    if (!facts.idsKnown) return HidStatus::Other;
    HidAttributes attributes;
    attributes.vendorId = facts.vendorId;
    attributes.productId = facts.productId;
    attributes.version = facts.version;
    out = attributes;
    return HidStatus::Ok;
  }

  HidStatus GetDetails(HidHandle handle, HidDetails& out) override {
    if (handle < 0) return HidStatus::Other;
    HidDetails details;
    if (HidStatus status = ReadDeclaredReports(static_cast<int>(handle), details); !status) return status;
    std::string path;
    if (PathOfHandle(handle, path)) {
      const NodeFacts facts = FactsOf(path);
      if (facts.found) UsbDetailsOf(facts, details);
    }
    out = std::move(details);
    return HidStatus::Ok;
  }

  HidStatus GetPathDetails(const std::string& path, HidDetails& out) override {
    const NodeFacts facts = FactsOf(path);
    if (!facts.found) return HidStatus::Gone;
    HidDetails details;
    UsbDetailsOf(facts, details);
    out = std::move(details);
    return HidStatus::Ok;
  }

  HidStatus GetFeature(HidHandle handle, std::uint8_t* buf, std::size_t len) override {
    if (handle < 0 || !buf || len == 0 || len > kMaxReportLength) return HidStatus::Other;
    // The kernel writes the reply into the buffer it was given even when
    // the device sends fewer bytes; work on a copy so a short reply never
    // leaves half-changed bytes in the caller's buffer.
    std::vector<std::uint8_t> copy(buf, buf + len);
    int rc = IoctlNoIntr(static_cast<int>(handle), HIDIOCGFEATURE(len), copy.data());
    if (rc < 0) return StatusOf(errno);
    if (static_cast<std::size_t>(rc) != len) return HidStatus::Other;
    std::memcpy(buf, copy.data(), len);
    return HidStatus::Ok;
  }

  HidStatus SetFeature(HidHandle handle, const std::uint8_t* buf, std::size_t len) override {
    if (handle < 0 || !buf || len == 0 || len > kMaxReportLength) return HidStatus::Other;
    // HIDIOCSFEATURE is declared read/write, so the kernel may touch the
    // buffer: hand it a copy, the caller's is const.
    std::vector<std::uint8_t> copy(buf, buf + len);
    int rc = IoctlNoIntr(static_cast<int>(handle), HIDIOCSFEATURE(len), copy.data());
    if (rc < 0) return StatusOf(errno);
    return static_cast<std::size_t>(rc) == len ? HidStatus::Ok : HidStatus::Other;
  }

  void Close(HidHandle handle) override {
    if (handle < 0) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_pathOfHandle.erase(static_cast<int>(handle));
    }
    // Not retried on EINTR: on Linux the descriptor is released even then,
    // and a retry could close a descriptor another thread just got.
    ::close(static_cast<int>(handle));
  }

  // The lock is flock() on a file named for the device's USB syspath (the
  // hidraw node's when it has no USB parent) in LockFolderOf's folder.
  // Keyed by syspath, every name of the node (a symbolic link, another
  // spelling of the path) shares one lock, and so do the interfaces of one
  // controller; the kernel drops a flock when its holder dies. A path that
  // names no HID device the system lists is keyed by the file it names.
  // Whatever sits at the lock's name that is not a lock file nobody outside
  // the station can take away keeps the lock from everyone: the run is
  // refused, never written without it.
  HidStatus TakeDeviceLock(const std::string& path, HidLock& lock, std::string& why) override {
    lock = kNoHidLock;
    why.clear();
    if (path.empty()) return HidStatus::Gone;
    std::string key, testbed;
    {
      const NodeFacts facts = FactsOf(path);
      if (facts.found && !facts.lockKey.empty()) {
        key = facts.lockKey;
        testbed = facts.lockTestbed;
      }
    }
    if (key.empty()) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return StatusOf(errno);
      key = "file " + std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
            std::to_string(static_cast<unsigned long long>(st.st_ino));
    }
    const std::string folder = LockFolderOf(testbed, why);
    if (folder.empty()) return HidStatus::Other;
    char name[64];
    std::snprintf(name, sizeof name, "/fwupgrade-%016llx.lock", static_cast<unsigned long long>(Fnv1a(key)));
    const std::string file = folder + name;
    // Opened without O_CREAT: in a sticky world-writable folder the kernel
    // refuses O_CREAT on another user's existing file
    // (fs.protected_regular). Never through a symbolic link, and without
    // waiting, so a FIFO cannot hold the program up. A new one appears with
    // its final mode at once (0660, the station's group), so that users
    // outside the group cannot even open it to hold it.
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    for (int attempt = 0; attempt < 4; ++attempt) {
      int fd = ::open(file.c_str(), kFlags);
      if (fd < 0 && errno == ENOENT) {
        if (MakeLockFile(file, 0660, kStationGroup) == LockFileMade::kRefused) {
          why = "the lock " + file + " cannot be made in " + folder + " (" + std::strerror(errno) + ")";
          if (!InGroup(kStationGroup))
            why += std::string(": join group ") + kStationGroup + " to write boards here";
          return HidStatus::NoAccess;
        }
        continue;  // made, or made by another program meanwhile: open it
      }
      struct stat st {};
      if (fd < 0) {
        const int error = errno;
        if (::lstat(file.c_str(), &st) == 0) {
          why = "the lock " + file + " is a " + KindOf(st.st_mode) + " of " + UserName(st.st_uid) +
                (S_ISREG(st.st_mode) ? " that this user may not open" : ", not a lock file");
        } else {
          why = "the lock " + file + " cannot be opened (" + std::strerror(error) + ")";
        }
        return error == EACCES || error == EPERM ? HidStatus::NoAccess : HidStatus::Other;
      }
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !TrustedLockOwner(st.st_uid, st.st_gid)) {
        why = "the lock " + file + " is a " + KindOf(st.st_mode) + " of " + UserName(st.st_uid) +
              (S_ISREG(st.st_mode) ? " outside group " + std::string(kStationGroup) : ", not a lock file");
        ::close(fd);
        return HidStatus::Other;
      }
      int rc;
      do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
      } while (rc < 0 && errno == EINTR);
      if (rc < 0) {
        const int error = errno;
        ::close(fd);
        if (error != EWOULDBLOCK) {
          why = "the lock " + file + " cannot be locked (" + std::strerror(error) + ")";
          return HidStatus::Other;
        }
        const std::string holder = LockHolderOf(st.st_dev, st.st_ino);
        why = "the lock " + file + " is held" + (holder.empty() ? std::string() : " by " + holder);
        return HidStatus::Busy;
      }
      // The file locked must still be the one at the name: one its owner
      // removed meanwhile locks nobody out.
      struct stat now {};
      if (::lstat(file.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
        lock = static_cast<HidLock>(fd);
        return HidStatus::Ok;
      }
      ::close(fd);
    }
    why = "the lock " + file + " keeps changing under this program";
    return HidStatus::Other;
  }

  void UnlockDevice(HidLock lock) override {
    if (lock < 0) return;
    ::close(static_cast<int>(lock));  // closing the only descriptor drops the flock
  }

  void ForgetLookups(const std::string& path) override { m_lookups.Forget(path); }

 private:
  // The udev device of a node path: the one remembered from the last list
  // when its node is still that path, else a fresh lookup.
  UdevDevice DeviceOfNode(udev* udev, const std::string& path) {
    std::string syspath;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto s = m_syspathOfNode.find(path);
      if (s != m_syspathOfNode.end()) syspath = s->second;
    }
    if (!syspath.empty()) {
      UdevDevice remembered(udev_device_new_from_syspath(udev, syspath.c_str()));
      const char* node = remembered ? udev_device_get_devnode(remembered.get()) : nullptr;
      // The node may have been replaced since the list was taken.
      if (node && path == node) return remembered;
    }
    return FindByDevnode(udev, path);
  }

  bool PathOfHandle(HidHandle handle, std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto p = m_pathOfHandle.find(static_cast<int>(handle));
    if (p == m_pathOfHandle.end()) return false;
    path = p->second;
    return true;
  }

  // The run's look of `path` (made now when there is none, or when the path
  // names another file than it did at that look: one stat, where a look is
  // a walk through the system's list and sysfs).
  NodeFacts FactsOf(const std::string& path) {
    const auto lookUp = [this](const std::string& p) { return LookUp(p); };
    // Only a look that found all a controller has is kept: sysfs reads can
    // miss under load (a look without the USB device or its IDs), and
    // what is no USB HID device is no controller: looked at again when asked.
    const auto complete = [](const NodeFacts& f) { return f.found && f.idsKnown && !f.port.empty(); };
    NodeFacts facts = m_lookups.Get(path, lookUp, complete);
    if (facts.identity == IdentityOf(path)) return facts;
    m_lookups.Forget(path);
    return m_lookups.Get(path, lookUp, complete);
  }

  // One look at the system's device list for `path`, with a udev context
  // of its own (a context is not to be shared between threads).
  NodeFacts LookUp(const std::string& path) {
    NodeFacts facts;
    facts.identity = IdentityOf(path);
    Udev udev(udev_new());
    UdevDevice dev = udev ? DeviceOfPath(udev.get(), path) : UdevDevice();
    if (!dev) return facts;
    facts.found = true;
    if (const char* syspath = udev_device_get_syspath(dev.get())) facts.syspath = syspath;
    facts.testbed = TestbedOf(facts.syspath);
    // Parents are borrowed from the child: not unreferenced here.
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(dev.get(), "hid", nullptr);
    const char* id = hid ? udev_device_get_property_value(hid, "HID_ID") : nullptr;
    unsigned bus = 0, vendor = 0, product = 0;
    // "0003:00005A3C:00007C60": bus, vendor and product in hex.
    if (id && std::sscanf(id, "%x:%x:%x", &bus, &vendor, &product) == 3 && vendor <= 0xFFFF &&
        product <= 0xFFFF) {
      facts.idsKnown = true;
      facts.vendorId = static_cast<std::uint16_t>(vendor);
      facts.productId = static_cast<std::uint16_t>(product);
    }
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device");
    if (usb) {
      // sysfs gives bcdDevice as four hex digits without a prefix.
      facts.version = ParseHex16(udev_device_get_sysattr_value(usb, "bcdDevice"));
      if (const char* serial = udev_device_get_sysattr_value(usb, "serial")) facts.serial = serial;
      if (const char* port = udev_device_get_sysname(usb)) facts.port = port;
    }
    if (const char* key = udev_device_get_syspath(usb ? usb : dev.get())) facts.lockKey = key;
    facts.lockTestbed = facts.lockKey == facts.syspath ? facts.testbed : TestbedOf(facts.lockKey);
    return facts;
  }

  static void UsbDetailsOf(const NodeFacts& facts, HidDetails& details) {
    details.emulated = !facts.testbed.empty();
    details.serial = facts.serial;
    details.port = facts.port;
  }

  // The udev device a path names. The path itself first, then each hop of
  // its symbolic links (a udev SYMLINK such as /dev/touch0 -> hidraw3):
  // under umockdev an emulated node is itself a link, to the emulator's
  // endpoint, so the first hop that is a listed devnode is the answer.
  // Last, the device number of what the path names, which catches every
  // other spelling of a real node.
  UdevDevice DeviceOfPath(udev* udev, const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < 16; ++hop) {
      if (UdevDevice dev = DeviceOfNode(udev, current)) return dev;
      std::string next;
      if (!LinkTarget(current, next)) break;
      current = next;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
      UdevDevice dev(udev_device_new_from_devnum(udev, 'c', st.st_rdev));
      const char* subsystem = dev ? udev_device_get_subsystem(dev.get()) : nullptr;
      if (subsystem && std::strcmp(subsystem, "hidraw") == 0) return dev;
    }
    return UdevDevice();
  }

  // The feature reports the node's report descriptor declares, read from
  // the node itself: what the interface declares, whoever made the node.
  // Ok with reportsKnown false when the node has no descriptor to give (not
  // a hidraw node; one too long for the ioctl, which takes at most 4095
  // bytes); a failure when the device itself failed (Gone).
  static HidStatus ReadDeclaredReports(int fd, HidDetails& details) {
    int size = 0;
    if (IoctlNoIntr(fd, HIDIOCGRDESCSIZE, &size) != 0)
      return errno == ENOTTY ? HidStatus::Ok : StatusOf(errno);
    if (size <= 0 || size > HID_MAX_DESCRIPTOR_SIZE - 1) return HidStatus::Ok;
    hidraw_report_descriptor descriptor{};
    descriptor.size = static_cast<__u32>(size);
    if (IoctlNoIntr(fd, HIDIOCGRDESC, &descriptor) != 0)
      return errno == ENOTTY ? HidStatus::Ok : StatusOf(errno);
    details.reportsKnown = true;
    details.featureReports =
        FeatureReportIds(std::span<const std::uint8_t>(descriptor.value, static_cast<std::size_t>(size)));
    return HidStatus::Ok;
  }

  static UdevDevice FindByDevnode(udev* udev, const std::string& path) {
    UdevEnumerate en(udev_enumerate_new(udev));
    if (!en || udev_enumerate_add_match_subsystem(en.get(), "hidraw") < 0 ||
        udev_enumerate_scan_devices(en.get()) < 0)
      return UdevDevice();
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
      UdevDevice dev(udev_device_new_from_syspath(udev, udev_list_entry_get_name(entry)));
      const char* node = dev ? udev_device_get_devnode(dev.get()) : nullptr;
      if (node && path == node) return dev;
    }
    return UdevDevice();
  }

  std::mutex m_mutex;
  std::map<std::string, std::string> m_syspathOfNode;  // devnode -> syspath, from the last list
  std::map<int, std::string> m_pathOfHandle;           // open fd -> the path it was opened by
  PathLookups<NodeFacts> m_lookups;                    // path -> the run's look at it
};

}  // namespace

IHid& SystemHid() {
  static LinuxHid hid;
  return hid;
}

}  // namespace platform
