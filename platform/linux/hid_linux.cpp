// HID on Linux: libudev lists the hidraw nodes, the hidraw ioctls carry the
// feature reports. A handle is the file descriptor of the open node.
#include <errno.h>
#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/hid.h"

namespace platform {
namespace {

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

std::uint16_t ParseHex16(const char* text) {
  if (!text) return 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 16);
  if (end == text || value > 0xFFFF) return 0;
  return static_cast<std::uint16_t>(value);
}

class LinuxHid final : public IHid {
 public:
  bool Enumerate(std::vector<std::string>& paths) override {
    paths.clear();
    Udev udev(udev_new());
    if (!udev) return false;
    UdevEnumerate en(udev_enumerate_new(udev.get()));
    if (!en) return false;
    if (udev_enumerate_add_match_subsystem(en.get(), "hidraw") < 0) return false;
    if (udev_enumerate_scan_devices(en.get()) < 0) return false;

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
    return true;
  }

  HidHandle Open(const std::string& path) override {
    if (path.empty()) return kInvalidHidHandle;
    // No O_EXCL-like flag: hidraw has no exclusive open, like the shared
    // read/write open other platforms use. Blocking mode is fine because
    // feature-report ioctls are synchronous regardless of O_NONBLOCK.
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return kInvalidHidHandle;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pathOfHandle[fd] = path;
    return static_cast<HidHandle>(fd);
  }

  bool GetAttributes(HidHandle handle, HidAttributes& out) override {
    if (handle < 0) return false;
    hidraw_devinfo info{};
    if (IoctlNoIntr(static_cast<int>(handle), HIDIOCGRAWINFO, &info) < 0) return false;
    HidAttributes attributes;
    // The kernel declares vendor and product as signed 16-bit fields.
    attributes.vendorId = static_cast<std::uint16_t>(info.vendor);
    attributes.productId = static_cast<std::uint16_t>(info.product);
    attributes.version = UsbVersionOf(handle);
    out = attributes;
    return true;
  }

  bool GetFeature(HidHandle handle, std::uint8_t* buf, std::size_t len) override {
    if (handle < 0 || !buf || len == 0) return false;
    // The kernel writes the reply into the buffer it was given even when
    // the device sends fewer bytes; work on a copy so a short reply never
    // leaves half-changed bytes in the caller's buffer.
    std::vector<std::uint8_t> copy(buf, buf + len);
    int rc = IoctlNoIntr(static_cast<int>(handle), HIDIOCGFEATURE(len), copy.data());
    if (rc < 0 || static_cast<std::size_t>(rc) != len) return false;
    std::memcpy(buf, copy.data(), len);
    return true;
  }

  bool SetFeature(HidHandle handle, const std::uint8_t* buf, std::size_t len) override {
    if (handle < 0 || !buf || len == 0) return false;
    // HIDIOCSFEATURE is declared read/write, so the kernel may touch the
    // buffer: hand it a copy, the caller's is const.
    std::vector<std::uint8_t> copy(buf, buf + len);
    int rc = IoctlNoIntr(static_cast<int>(handle), HIDIOCSFEATURE(len), copy.data());
    return rc >= 0 && static_cast<std::size_t>(rc) == len;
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

 private:
  // bcdDevice of the USB device behind an open node, 0 when there is none
  // (a Bluetooth or I2C HID device) or it cannot be found. The device is
  // found from the node's path rather than from fstat()'s device number:
  // the number is not reliable for nodes that are not kernel devices, and
  // the path is what enumeration gave us.
  std::uint16_t UsbVersionOf(HidHandle handle) {
    std::string path, syspath;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto p = m_pathOfHandle.find(static_cast<int>(handle));
      if (p == m_pathOfHandle.end()) return 0;
      path = p->second;
      auto s = m_syspathOfNode.find(path);
      if (s != m_syspathOfNode.end()) syspath = s->second;
    }
    Udev udev(udev_new());
    if (!udev) return 0;
    UdevDevice dev;
    if (!syspath.empty()) {
      UdevDevice remembered(udev_device_new_from_syspath(udev.get(), syspath.c_str()));
      const char* node = remembered ? udev_device_get_devnode(remembered.get()) : nullptr;
      // The node may have been replaced since the list was taken.
      if (node && path == node) dev = std::move(remembered);
    }
    if (!dev) dev = FindByDevnode(udev.get(), path);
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
