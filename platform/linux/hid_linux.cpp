// HID on Linux: libudev lists the hidraw nodes, the hidraw ioctls carry the
// feature reports. A handle is the file descriptor of the open node.
#include <errno.h>
#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

namespace platform {
namespace {

// The device locks' folders: the station's own, made by the package
// (root:fwupgrade 2770, so nobody outside the group can put or hold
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

// Where the lock of a device lives: a testbed's own folder for its
// emulated devices (whatever their system paths, they are that testbed's
// alone); for real ones the station's private folder where the package
// made it, else the system's shared one.
std::string LockFolderOf(const std::string& syspath) {
  const std::string testbed = TestbedOf(syspath);
  if (!testbed.empty()) return testbed + "/" + kTestbedLockFolder;
  struct stat st {};
  if (::lstat(kStationLockFolder, &st) == 0 && S_ISDIR(st.st_mode)) return kStationLockFolder;
  return kSharedLockFolder;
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

// Serial and port of the USB device a hidraw node belongs to. The serial is
// the bytes the device sent, whatever they are; what shows it escapes them
// (platform/text.h).
void UsbDetailsOf(udev_device* hidraw, HidDetails& details) {
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_device");
  if (!usb) return;
  if (const char* serial = udev_device_get_sysattr_value(usb, "serial")) details.serial = serial;
  const char* port = udev_device_get_sysname(usb);  // "1-1.2": bus and port chain
  if (port) details.port = port;
}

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

    std::lock_guard<std::mutex> lock(m_mutex);
    m_syspathOfNode.clear();
    for (auto& [syspath, devnode] : found) {
      m_syspathOfNode[devnode] = syspath;
      paths.push_back(devnode);
    }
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

  HidStatus GetAttributes(HidHandle handle, HidAttributes& out) override {
    if (handle < 0) return HidStatus::Other;
    hidraw_devinfo info{};
    if (IoctlNoIntr(static_cast<int>(handle), HIDIOCGRAWINFO, &info) < 0) return StatusOf(errno);
    HidAttributes attributes;
    // The kernel declares vendor and product as signed 16-bit fields.
    attributes.vendorId = static_cast<std::uint16_t>(info.vendor);
    attributes.productId = static_cast<std::uint16_t>(info.product);
    attributes.version = UsbVersionOf(handle);
    out = attributes;
    return HidStatus::Ok;
  }

  HidStatus GetPathAttributes(const std::string& path, HidAttributes& out) override {
    Udev udev(udev_new());
    UdevDevice dev = udev ? DeviceOfPath(udev.get(), path) : UdevDevice();
    if (!dev) return HidStatus::Gone;
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(dev.get(), "hid", nullptr);
    const char* id = hid ? udev_device_get_property_value(hid, "HID_ID") : nullptr;
    unsigned bus = 0, vendor = 0, product = 0;
    // "0003:00005A3C:00007C60": bus, vendor and product in hex.
    if (!id || std::sscanf(id, "%x:%x:%x", &bus, &vendor, &product) != 3 || vendor > 0xFFFF ||
        product > 0xFFFF)
      return HidStatus::Other;
    HidAttributes attributes;
    attributes.vendorId = static_cast<std::uint16_t>(vendor);
    attributes.productId = static_cast<std::uint16_t>(product);
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device");
    if (usb) attributes.version = ParseHex16(udev_device_get_sysattr_value(usb, "bcdDevice"));
    out = attributes;
    return HidStatus::Ok;
  }

  HidStatus GetDetails(HidHandle handle, HidDetails& out) override {
    if (handle < 0) return HidStatus::Other;
    HidDetails details;
    if (HidStatus status = ReadDeclaredReports(static_cast<int>(handle), details); !status) return status;
    Udev udev(udev_new());
    UdevDevice dev = udev ? DeviceOfHandle(udev.get(), handle) : UdevDevice();
    if (dev) UsbDetailsOf(dev.get(), details);
    out = std::move(details);
    return HidStatus::Ok;
  }

  HidStatus GetPathDetails(const std::string& path, HidDetails& out) override {
    Udev udev(udev_new());
    UdevDevice dev = udev ? DeviceOfPath(udev.get(), path) : UdevDevice();
    if (!dev) return HidStatus::Gone;
    HidDetails details;
    UsbDetailsOf(dev.get(), details);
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
  // Keyed by syspath, every name of the node (a symlink, another spelling
  // of the path) shares one lock, and so do the interfaces of one
  // controller; the kernel drops a flock when its holder dies. A path that
  // names no HID device the system lists is keyed by the file it names.
  HidStatus LockDevice(const std::string& path, HidLock& lock) override {
    lock = kNoHidLock;
    if (path.empty()) return HidStatus::Gone;
    std::string key, syspath;
    {
      Udev udev(udev_new());
      UdevDevice dev = udev ? DeviceOfPath(udev.get(), path) : UdevDevice();
      if (dev) {
        udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device");
        const char* found = udev_device_get_syspath(usb ? usb : dev.get());
        if (found) key = syspath = found;
      }
    }
    if (key.empty()) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return StatusOf(errno);
      key = "file " + std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
            std::to_string(static_cast<unsigned long long>(st.st_ino));
    }
    char name[64];
    std::snprintf(name, sizeof name, "/fwupgrade-%016llx.lock", static_cast<unsigned long long>(Fnv1a(key)));
    const std::string file = LockFolderOf(syspath) + name;
    // Opened without O_CREAT: in a sticky world-writable folder the kernel
    // refuses O_CREAT on another user's existing file
    // (fs.protected_regular). What sits at the name in a shared folder may
    // have been put there by anyone: never a symbolic link, and opened
    // without waiting, so a FIFO cannot hold the program up; only a regular
    // file is taken. A new one appears with its final mode at once (0660,
    // the station's group), so that users outside the group cannot even
    // open it to hold it.
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = -1;
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
      fd = ::open(file.c_str(), kFlags);
      if (fd >= 0 || errno != ENOENT) break;
      if (MakeLockFile(file, 0660, kStationGroup) == LockFileMade::kRefused) {
        errno = EACCES;
        break;
      }
    }
    if (fd < 0)
      return errno == EACCES || errno == EPERM || errno == ELOOP ? HidStatus::NoAccess : HidStatus::Other;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return HidStatus::NoAccess;
    }
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      const int error = errno;
      ::close(fd);
      return error == EWOULDBLOCK ? HidStatus::Busy : HidStatus::Other;
    }
    lock = static_cast<HidLock>(fd);
    return HidStatus::Ok;
  }

  void UnlockDevice(HidLock lock) override {
    if (lock < 0) return;
    ::close(static_cast<int>(lock));  // closing the only descriptor drops the flock
  }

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

  UdevDevice DeviceOfHandle(udev* udev, HidHandle handle) {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto p = m_pathOfHandle.find(static_cast<int>(handle));
      if (p == m_pathOfHandle.end()) return UdevDevice();
      path = p->second;
    }
    return DeviceOfPath(udev, path);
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

  // bcdDevice of the USB device behind an open node, 0 when there is none
  // (a Bluetooth or I2C HID device) or it cannot be found. The device is
  // found from the node's path rather than from fstat()'s device number:
  // the number is not reliable for nodes that are not kernel devices, and
  // the path is what enumeration gave us.
  std::uint16_t UsbVersionOf(HidHandle handle) {
    Udev udev(udev_new());
    if (!udev) return 0;
    UdevDevice dev = DeviceOfHandle(udev.get(), handle);
    if (!dev) return 0;
    // The parent is borrowed from the child: not unreferenced here.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device");
    if (!usb) return 0;
    // sysfs gives bcdDevice as four hex digits without a prefix.
    return ParseHex16(udev_device_get_sysattr_value(usb, "bcdDevice"));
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
};

}  // namespace

IHid& SystemHid() {
  static LinuxHid hid;
  return hid;
}

}  // namespace platform
