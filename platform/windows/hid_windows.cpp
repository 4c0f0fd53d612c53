// HID on Windows: SetupDi lists the present HID interfaces, CreateFileA
// opens one, HidD_* moves the feature reports. A handle is the HANDLE.
#include <windows.h>
// mingw's HID headers declare C functions without extern "C".
extern "C" {
#include <hidsdi.h>
}
#include <cfgmgr32.h>
#include <setupapi.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid.h"
#include "platform/windows/owner_windows.h"
#include "platform/windows/win_rules.h"

namespace platform {
namespace {

HANDLE ToHandle(HidHandle handle) { return reinterpret_cast<HANDLE>(handle); }

// How long a failed report waits for the system to take a pulled device out
// of its list before calling the failure a refusal: up to about a second,
// which only a run that has already failed spends.
constexpr int kRemovalLooks = 11;
constexpr DWORD kRemovalLookPauseMs = 100;

HidStatus LastStatus() { return win::HidStatusOfError(::GetLastError()); }

// What the system's list of present HID interfaces has for the one at
// `path` (compared without case, as the system compares paths): its
// device's instance ID (upper-cased) and hardware IDs. No when the list
// does not hold it (it is gone), Unknown when the list cannot be read. The
// list is walked rather than the path opened with
// SetupDiOpenDeviceInterfaceA, which Wine does not answer.
win::Listed LookUpInterface(const std::string& path, std::string& instanceId,
                            std::vector<std::string>* hardwareIds) {
  GUID guid;
  ::HidD_GetHidGuid(&guid);
  HDEVINFO set = ::SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return win::Listed::Unknown;
  bool found = false;
  std::vector<unsigned char> buffer;
  for (DWORD index = 0; !found; ++index) {
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    if (!::SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &iface)) break;
    DWORD required = 0;
    ::SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &required, nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
    buffer.assign(required + 1, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (!::SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, required, nullptr, &info)) continue;
    if (::lstrcmpiA(detail->DevicePath, path.c_str()) != 0) continue;
    found = true;
    char id[512];
    if (::SetupDiGetDeviceInstanceIdA(set, &info, id, sizeof id, nullptr)) {
      instanceId = id;
      for (char& c : instanceId) c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
    }
    if (hardwareIds) {
      // A list of strings, each ended by NUL, the list by another.
      char ids[2048] = {};
      if (::SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, nullptr,
                                              reinterpret_cast<BYTE*>(ids), sizeof ids - 2, nullptr)) {
        for (const char* p = ids; *p; p += std::strlen(p) + 1) hardwareIds->emplace_back(p);
      }
    }
  }
  ::SetupDiDestroyDeviceInfoList(set);
  return found ? win::Listed::Yes : win::Listed::No;
}

// The device instance ID of an interface, as the system has it; derived
// from the path when the system cannot say (the interface is gone).
std::string InstanceIdOf(const std::string& path) {
  std::string id;
  if (LookUpInterface(path, id, nullptr) == win::Listed::Yes && !id.empty()) return id;
  return win::InstanceIdOfInterfacePath(path);
}

// The feature report IDs that the interface's preparsed data declares.
bool DeclaredFeatureReports(HANDLE handle, std::vector<std::uint8_t>& ids) {
  PHIDP_PREPARSED_DATA preparsed = nullptr;
  if (!::HidD_GetPreparsedData(handle, &preparsed)) return false;
  bool ok = false;
  HIDP_CAPS caps{};
  if (::HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS) {
    ok = true;
    std::vector<std::uint8_t> found;
    USHORT n = caps.NumberFeatureValueCaps;
    if (n > 0) {
      std::vector<HIDP_VALUE_CAPS> values(n);
      if (::HidP_GetValueCaps(HidP_Feature, values.data(), &n, preparsed) == HIDP_STATUS_SUCCESS)
        for (USHORT i = 0; i < n; ++i) found.push_back(values[i].ReportID);
      else
        ok = false;
    }
    n = caps.NumberFeatureButtonCaps;
    if (ok && n > 0) {
      std::vector<HIDP_BUTTON_CAPS> buttons(n);
      if (::HidP_GetButtonCaps(HidP_Feature, buttons.data(), &n, preparsed) == HIDP_STATUS_SUCCESS)
        for (USHORT i = 0; i < n; ++i) found.push_back(buttons[i].ReportID);
      else
        ok = false;
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    ids = std::move(found);
  }
  ::HidD_FreePreparsedData(preparsed);
  return ok;
}

// The device node of an interface; 0 when the system cannot say.
DEVINST DevInstOf(const std::string& path) {
  std::string instance;
  if (LookUpInterface(path, instance, nullptr) != win::Listed::Yes || instance.empty()) return 0;
  DEVINST node = 0;
  if (::CM_Locate_DevNodeA(&node, const_cast<char*>(instance.c_str()), CM_LOCATE_DEVNODE_NORMAL) !=
      CR_SUCCESS)
    return 0;
  return node;
}

// A string or multi-string property of a device node, one string each.
std::vector<std::string> NodeStrings(DEVINST node, ULONG property) {
  std::vector<std::string> strings;
  ULONG type = 0;
  ULONG length = 0;
  if (::CM_Get_DevNode_Registry_PropertyA(node, property, &type, nullptr, &length, 0) != CR_BUFFER_SMALL ||
      length == 0 || length > 65536)
    return strings;
  std::vector<char> buffer(length + 2, '\0');
  if (::CM_Get_DevNode_Registry_PropertyA(node, property, &type, buffer.data(), &length, 0) != CR_SUCCESS)
    return strings;
  for (std::size_t at = 0; at < length && buffer[at] != '\0';) {
    strings.emplace_back(&buffer[at]);
    at += strings.back().size() + 1;
    if (type != REG_MULTI_SZ) break;
  }
  return strings;
}

// Where the USB device behind an interface is plugged in: the interface's
// node, then its parents (the USB interface of a composite device, the USB
// device), the first whose location names a port (win_rules.h). Empty
// where none does (Wine's bus gives no location).
std::string UsbPortOf(const std::string& path) {
  std::string port;
  DEVINST node = DevInstOf(path);
  for (int level = 0; node != 0 && level < 4 && port.empty(); ++level) {
    const std::vector<std::string> information = NodeStrings(node, CM_DRP_LOCATION_INFORMATION);
    port = win::UsbPortOfLocation(NodeStrings(node, CM_DRP_LOCATION_PATHS),
                                  information.empty() ? std::string() : information.front());
    DEVINST parent = 0;
    if (::CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) break;
    node = parent;
  }
  return port;
}

// The USB serial number string through an open handle, as UTF-8 (every
// character kept, whatever the ANSI code page); empty when the device has
// none.
std::string SerialOf(HANDLE handle) {
  wchar_t serial[128] = {};  // the string descriptor limit is 126 characters
  if (!::HidD_GetSerialNumberString(handle, serial, sizeof serial - sizeof serial[0])) return std::string();
  const std::size_t length = std::wcslen(serial);
  return win::Utf8OfUtf16(std::u16string(serial, serial + length));
}

// A named mutex belongs to the thread that took it, and only that thread
// may release it; callers lock and unlock from different threads (the
// window thread and the worker), so each lock is held by a thread of its own.
class DeviceLockHolder {
 public:
  HidStatus Take(const std::string& name, std::string& why) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_thread = std::thread([this, name] { Hold(name); });
    m_changed.wait(lock, [this] { return m_answered; });
    if (m_status != HidStatus::Ok) {
      lock.unlock();
      m_thread.join();
      why = m_why;
    }
    return m_status;
  }

  void Release() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_release = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }

 private:
  void Hold(const std::string& name) {
    HANDLE mutex = ::CreateMutexA(nullptr, FALSE, name.c_str());
    HidStatus status = HidStatus::Ok;
    std::string why;
    if (mutex == nullptr) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_ACCESS_DENIED) {
        // Another user's program made it and holds it.
        status = HidStatus::Busy;
        why = "the lock " + name + " is held by another user's program";
      } else {
        // Another kind of object under the lock's name (an event, a
        // semaphore): whoever made it keeps the lock from every program,
        // so nothing is written until it is gone.
        status = HidStatus::Other;
        why = error == ERROR_INVALID_HANDLE
                  ? "the lock's name " + name +
                        " is taken by an object that is not a lock (another program made it)"
                  : "the lock " + name + " cannot be made (error " + std::to_string(error) + ")";
      }
    } else {
      // An abandoned mutex was held by a program that ended without
      // releasing it: the device is free, and now ours.
      const DWORD wait = ::WaitForSingleObject(mutex, 0);
      if (wait == WAIT_TIMEOUT) {
        status = HidStatus::Busy;
        const std::string owner = win::OwnerOfKernelObject(mutex);
        why = "the lock " + name + " is held" + (owner.empty() ? std::string() : " (made by " + owner + ")");
      } else if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
        status = HidStatus::Other;
        why = "the lock " + name + " cannot be taken (error " + std::to_string(::GetLastError()) + ")";
      }
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_status = status;
    m_why = why;
    m_answered = true;
    m_changed.notify_all();
    if (status == HidStatus::Ok) {
      m_changed.wait(lock, [this] { return m_release; });
      ::ReleaseMutex(mutex);
    }
    if (mutex != nullptr) ::CloseHandle(mutex);
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::thread m_thread;
  bool m_answered = false;
  bool m_release = false;
  HidStatus m_status = HidStatus::Other;
  std::string m_why;
};

class WindowsHid final : public IHid {
 public:
  HidStatus Enumerate(std::vector<std::string>& paths) override {
    paths.clear();
    GUID guid;
    ::HidD_GetHidGuid(&guid);
    HDEVINFO set = ::SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return LastStatus();
    std::vector<std::string> found;
    std::vector<unsigned char> buffer;
    for (DWORD index = 0;; ++index) {
      SP_DEVICE_INTERFACE_DATA iface{};
      iface.cbSize = sizeof iface;
      if (!::SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &iface)) break;
      DWORD required = 0;
      ::SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &required, nullptr);
      if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;  // gone meanwhile
      buffer.assign(required + 1, 0);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
      // The size of the fixed part as this program's layout has it: 8 in a
      // 64-bit program (5 only in a 32-bit one).
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
      if (!::SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, required, nullptr, nullptr)) continue;
      found.emplace_back(detail->DevicePath);
    }
    ::SetupDiDestroyDeviceInfoList(set);
    paths = std::move(found);
    return HidStatus::Ok;
  }

  HidStatus OpenPath(const std::string& path, HidHandle& handle) override {
    // Overlapped, so that no transfer of another program can hold up ours;
    // every transfer still goes through the synchronous HidD_* calls.
    return Open(path, FILE_FLAG_OVERLAPPED, handle);
  }

  // A look at what the interface is: opened as the system's own listing
  // opens it, not overlapped.
  HidStatus OpenPathToQuery(const std::string& path, HidHandle& handle) override {
    return Open(path, 0, handle);
  }

  HidStatus GetPathAttributes(const std::string& path, HidAttributes& out) override {
    std::string instance;
    std::vector<std::string> hardwareIds;
    if (LookUpInterface(path, instance, &hardwareIds) != win::Listed::Yes) return HidStatus::Gone;
    // The most specific ID first; the one with the revision gives the version.
    HidAttributes found;
    bool any = false;
    for (const std::string& id : hardwareIds) {
      HidAttributes a;
      if (!win::AttributesOfHardwareId(id, a)) continue;
      if (!any || (found.version == 0 && a.version != 0)) found = a;
      any = true;
    }
    if (!any && !win::AttributesOfHardwareId(instance, found)) return HidStatus::Other;
    out = found;
    return HidStatus::Ok;
  }

  HidStatus GetAttributes(HidHandle handle, HidAttributes& out) override {
    if (handle == kInvalidHidHandle) return HidStatus::Other;
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (!::HidD_GetAttributes(ToHandle(handle), &attributes)) return LastStatus();
    out.vendorId = attributes.VendorID;
    out.productId = attributes.ProductID;
    out.version = attributes.VersionNumber;
    return HidStatus::Ok;
  }

  HidStatus GetDetails(HidHandle handle, HidDetails& out) override {
    if (handle == kInvalidHidHandle) return HidStatus::Other;
    HidDetails details;
    details.serial = SerialOf(ToHandle(handle));
    std::string path;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      const auto it = m_pathOfHandle.find(handle);
      if (it != m_pathOfHandle.end()) path = it->second;
    }
    if (!path.empty()) details.port = UsbPortOf(path);
    // What the report descriptor declares, as the HID class driver parsed it.
    details.reportsKnown = DeclaredFeatureReports(ToHandle(handle), details.featureReports);
    out = std::move(details);
    return HidStatus::Ok;
  }

  HidStatus GetPathDetails(const std::string& path, HidDetails& out) override {
    if (path.empty() || path.find('\0') != std::string::npos) return HidStatus::Gone;
    // No read or write access: the serial string is a query of the driver,
    // which moves no report and which an interface in use still answers.
    HANDLE h = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastStatus();
    HidDetails details;
    details.serial = SerialOf(h);
    ::CloseHandle(h);
    details.port = UsbPortOf(path);
    out = std::move(details);
    return HidStatus::Ok;
  }

  HidStatus GetFeature(HidHandle handle, std::uint8_t* buf, std::size_t len) override {
    if (handle == kInvalidHidHandle || buf == nullptr || len == 0 || len > 0xFFFF) return HidStatus::Other;
    // The call writes into its buffer even when it fails: work on a copy.
    std::vector<std::uint8_t> reply(buf, buf + len);
    if (!::HidD_GetFeature(ToHandle(handle), reply.data(), static_cast<ULONG>(len))) return FailureOf(handle);
    std::memcpy(buf, reply.data(), len);
    return HidStatus::Ok;
  }

  HidStatus SetFeature(HidHandle handle, const std::uint8_t* buf, std::size_t len) override {
    if (handle == kInvalidHidHandle || buf == nullptr || len == 0 || len > 0xFFFF) return HidStatus::Other;
    std::vector<std::uint8_t> report(buf, buf + len);  // the call takes a non-const buffer
    if (!::HidD_SetFeature(ToHandle(handle), report.data(), static_cast<ULONG>(len)))
      return FailureOf(handle);
    return HidStatus::Ok;
  }

  void Close(HidHandle handle) override {
    if (handle == kInvalidHidHandle) return;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_pathOfHandle.erase(handle);
    }
    ::CloseHandle(ToHandle(handle));
  }

  HidStatus TakeDeviceLock(const std::string& path, HidLock& lock, std::string& why) override {
    lock = kNoHidLock;
    why.clear();
    const std::string instance = InstanceIdOf(path);
    if (instance.empty()) return HidStatus::Gone;
    const std::string name = win::DeviceLockName(instance);
    {
      // A mutex taken again by its owner succeeds: this process's own
      // holders are kept out here.
      std::lock_guard<std::mutex> guard(m_mutex);
      if (!m_heldNames.insert(name).second) {
        why = "the lock " + name + " is held by this program";
        return HidStatus::Busy;
      }
    }
    auto* holder = new DeviceLockHolder;
    const HidStatus status = holder->Take(name, why);
    if (status != HidStatus::Ok) {
      delete holder;
      std::lock_guard<std::mutex> guard(m_mutex);
      m_heldNames.erase(name);
      return status;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    m_nameOfLock[holder] = name;
    lock = reinterpret_cast<HidLock>(holder);
    return HidStatus::Ok;
  }

  // Every call here asks SetupDi and HidD afresh: nothing is remembered.
  void ForgetLookups(const std::string&) override {}

  void UnlockDevice(HidLock lock) override {
    if (lock == kNoHidLock) return;
    auto* holder = reinterpret_cast<DeviceLockHolder*>(lock);
    std::string name;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      const auto it = m_nameOfLock.find(holder);
      if (it == m_nameOfLock.end()) return;  // not a lock of ours, or released already
      name = it->second;
      m_nameOfLock.erase(it);
    }
    // The name stays taken until the mutex is free, so that no caller here
    // finds it busy only because the release is still under way.
    holder->Release();
    delete holder;
    std::lock_guard<std::mutex> guard(m_mutex);
    m_heldNames.erase(name);
  }

 private:
  HidStatus Open(const std::string& path, DWORD flags, HidHandle& handle) {
    handle = kInvalidHidHandle;
    if (path.empty() || path.find('\0') != std::string::npos) return HidStatus::Gone;
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastStatus();
    handle = reinterpret_cast<HidHandle>(h);
    std::lock_guard<std::mutex> guard(m_mutex);
    m_pathOfHandle[handle] = path;
    return HidStatus::Ok;
  }

  // The status of a failed report: a device that stalled the request and
  // one that left the bus fail alike (ERROR_GEN_FAILURE, or
  // ERROR_ACCESS_DENIED once the system is taking the device out), so
  // whether its interface is still present tells them apart.
  HidStatus FailureOf(HidHandle handle) {
    const DWORD error = ::GetLastError();
    std::string path;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      const auto it = m_pathOfHandle.find(handle);
      if (it != m_pathOfHandle.end()) path = it->second;
    }
    if (path.empty()) return win::HidStatusOfError(error);
    return win::StatusOfFailedReport(
        error,
        [&] {
          std::string instance;
          return LookUpInterface(path, instance, nullptr);
        },
        [] { ::Sleep(kRemovalLookPauseMs); }, kRemovalLooks);
  }

  std::mutex m_mutex;
  std::map<HidHandle, std::string> m_pathOfHandle;
  std::set<std::string> m_heldNames;
  std::map<DeviceLockHolder*, std::string> m_nameOfLock;
};

}  // namespace

IHid& SystemHid() {
  static WindowsHid hid;
  return hid;
}

}  // namespace platform
