#include "device/discovery.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/hid.h"

namespace {

// The reports the controller protocol uses; only its vendor interface
// declares them.
constexpr std::uint8_t kProtocolReports[] = {0x02, 0x03, 0x07, 0x0D};

// Whether the declared reports include every protocol report. Where the
// backend cannot read the declarations (reportsKnown false) nothing tells
// the interface from its siblings, and it counts as declaring them.
bool DeclaresProtocolReports(const platform::HidDetails& details) {
  if (!details.reportsKnown) return true;
  for (std::uint8_t id : kProtocolReports) {
    if (std::find(details.featureReports.begin(), details.featureReports.end(), id) ==
        details.featureReports.end())
      return false;
  }
  return true;
}

// Which USB device an interface belongs to, so that the interfaces of one
// controller are weighed together: its port where the system says, else
// its serial with its IDs, else the interface stands alone.
std::string DeviceKey(const std::string& path, const platform::HidAttributes& attributes,
                      const platform::HidDetails& details) {
  if (!details.port.empty()) return "port " + details.port;
  if (!details.serial.empty())
    return "serial " + std::to_string(attributes.vendorId) + ":" + std::to_string(attributes.productId) +
           " " + details.serial;
  return "path " + path;
}

}  // namespace

bool IsControllerID(std::uint16_t vendorId, std::uint16_t productId) {
  if (vendorId == g_ControllerIDs[0].wVendorID) return true;
  for (const ControllerID& row : g_ControllerIDs) {
    if (row.wVendorID == vendorId && row.wProductID == productId) return true;
  }
  return false;
}

namespace {

// What discovery records of an accepted interface: its path and
// attributes, nothing else.
void Record(CDevice& record, const std::string& path, const platform::HidAttributes& attributes) {
  record.m_wVendorID = attributes.vendorId;
  record.m_wProductID = attributes.productId;
  record.m_wVersion = attributes.version;
  record.m_strDevicePath = path;
}

// What discovery learnt of one interface.
struct Examined {
  bool accepted = false;  // an accepted controller
  bool declares = true;   // it declares the protocol's reports (or cannot say)
  std::string device;     // DeviceKey
  platform::HidAttributes attributes;
};

// Whether the interface at `path` is an accepted controller, and its
// attributes. One that another program holds, or whose lock cannot be
// had at all, is not even opened (a writer may be between two packets):
// the system's list tells what it is. Otherwise its lock is held while it is open, so no writer starts
// meanwhile; nothing is taken from a query that failed.
// `opens`, when given, is held from the open to the close: examinations
// side by side look up and lock at once, and open one at a time (under
// the emulation's preload, an attribute read of one node beside the open
// of another has failed now and then, which would drop a controller).
Examined Examine(platform::IHid& hid, const std::string& path, std::mutex* opens = nullptr) {
  Examined e;
  e.device = "path " + path;
  platform::HidLock probe = platform::kNoHidLock;
  if (!hid.LockDevice(path, probe)) {
    e.accepted = hid.GetPathAttributes(path, e.attributes) &&
                 IsControllerID(e.attributes.vendorId, e.attributes.productId);
    return e;
  }
  std::unique_lock<std::mutex> one;
  if (opens) {
    // What the system's list says of the path is looked up meanwhile, so
    // that what is read one at a time is the interface itself.
    platform::HidDetails listed;
    hid.GetPathDetails(path, listed);
    one = std::unique_lock<std::mutex>(*opens);
  }
  // Discovery uses a handle of its own; the record's stays untouched.
  platform::HidHandle handle = platform::kInvalidHidHandle;
  if (hid.OpenPathToQuery(path, handle)) {
    e.accepted = hid.GetAttributes(handle, e.attributes) &&
                 IsControllerID(e.attributes.vendorId, e.attributes.productId);
    platform::HidDetails details;
    if (e.accepted && hid.GetDetails(handle, details)) {
      e.declares = DeclaresProtocolReports(details);
      e.device = DeviceKey(path, e.attributes, details);
    }
    hid.Close(handle);
  }
  hid.UnlockDevice(probe);
  return e;
}

// Which USB device the system's list says the interface at `path` belongs
// to, as DeviceKey says it of an open one; "" where the list does not say.
std::string ListedDeviceKey(platform::IHid& hid, const std::string& path) {
  platform::HidDetails details;
  if (!hid.GetPathDetails(path, details)) return std::string();
  platform::HidAttributes attributes;
  if (details.port.empty() && (details.serial.empty() || !hid.GetPathAttributes(path, attributes)))
    return std::string();
  return DeviceKey(path, attributes, details);
}

// How many interfaces discovery examines at once: an examination is mostly
// waiting on the system (the lock, the open, the system's list), so a
// fixture's interfaces are looked at side by side, never more than this
// many open together.
constexpr std::size_t kExamineAtOnce = 8;

// The examinations of paths[0..), made on up to `width` threads (the one
// asking among them) in the list's order of claim, read back by index: what
// is decided from them is decided in the list's order whatever order they
// finish in. An index is examined once, by whichever thread claims it; once
// the pool ends nothing more is claimed. A width of 1 examines each index
// when it is first asked for, on the asking thread, and nothing beyond.
class ExaminePool {
 public:
  ExaminePool(platform::IHid& hid, const std::vector<std::string>& paths, std::size_t width)
      : m_hid(hid), m_paths(paths), m_results(paths.size()), m_sideBySide(std::min(width, paths.size()) > 1) {
    for (std::size_t t = 1; t < std::min(width, paths.size()); ++t) {
      try {
        m_threads.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        break;  // the asking thread examines what no thread claims
      }
    }
  }
  ExaminePool(const ExaminePool&) = delete;
  ExaminePool& operator=(const ExaminePool&) = delete;
  ~ExaminePool() {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_stop = true;
    }
    for (std::thread& t : m_threads) t.join();
  }

  // The examination of paths[i].
  const Examined& At(std::size_t i) {
    std::unique_lock<std::mutex> guard(m_mutex);
    // While waiting it examines what no thread has claimed yet (alone, with
    // claims in order, it never claims past i).
    while (!m_results[i]) {
      if (m_next < m_paths.size()) {
        ExamineNext(guard);
      } else {
        m_examined.wait(guard);
      }
    }
    return *m_results[i];
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> guard(m_mutex);
    while (!m_stop && m_next < m_paths.size()) ExamineNext(guard);
  }

  // Claims the next index and examines it with the mutex released.
  void ExamineNext(std::unique_lock<std::mutex>& guard) {
    const std::size_t i = m_next++;
    guard.unlock();
    // The interfaces of one USB device share its lock: two of them examined
    // at once would find it held, by this very walk, and take each other
    // for a device another program is writing. They go one after the other.
    const bool sideBySide = m_sideBySide;
    const std::string device = sideBySide ? ListedDeviceKey(m_hid, m_paths[i]) : std::string();
    std::unique_lock<std::mutex> sameDevice;
    if (!device.empty()) {
      std::mutex* one = nullptr;
      {
        std::lock_guard<std::mutex> g(m_mutex);
        one = &m_devices[device];
      }
      sameDevice = std::unique_lock<std::mutex>(*one);
    }
    Examined e = Examine(m_hid, m_paths[i], sideBySide ? &m_opens : nullptr);
    if (sameDevice) sameDevice.unlock();
    guard.lock();
    m_results[i] = std::move(e);
    m_examined.notify_all();
  }

  platform::IHid& m_hid;
  const std::vector<std::string>& m_paths;
  std::mutex m_mutex;
  std::mutex m_opens;                           // see Examine
  std::map<std::string, std::mutex> m_devices;  // per ListedDeviceKey, under m_mutex
  std::condition_variable m_examined;
  std::vector<std::optional<Examined>> m_results;  // written once each, under m_mutex
  const bool m_sideBySide;                         // more than one examination at a time
  std::size_t m_next = 0;                          // the first index not yet claimed
  bool m_stop = false;
  std::vector<std::thread> m_threads;
};

// The walk of FindControllers over `paths`. `lone`, when given, gets the
// indices of the recorded interfaces that do not declare the protocol's
// reports (recorded for want of a sibling among `paths` that does).
int Walk(platform::IHid& hid, const std::vector<std::string>& paths, CDevice* records, int maximum,
         std::vector<std::size_t>* lone) {
  // Side by side only where every interface is examined anyway: a walk that
  // may stop before the end (fewer records wanted than interfaces) opens
  // none beyond the one that filled it.
  const std::size_t width = static_cast<std::size_t>(maximum) >= paths.size() ? kExamineAtOnce : 1;
  ExaminePool pool(hid, paths, width);
  std::set<std::string> recordedDevices;
  std::vector<bool> taken(paths.size(), false);
  int count = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (taken[i]) continue;
    const Examined& e = pool.At(i);
    if (e.accepted && !recordedDevices.contains(e.device)) {
      // An interface without the protocol's reports (a touch interface) is
      // recorded only when no later interface of its device declares them.
      std::size_t chosen = i;
      if (!e.declares) {
        for (std::size_t j = i + 1; j < paths.size(); ++j) {
          const Examined& sibling = pool.At(j);
          if (sibling.accepted && sibling.declares && sibling.device == e.device) {
            chosen = j;
            break;
          }
        }
        if (chosen == i && lone) lone->push_back(i);
      }
      taken[chosen] = true;
      recordedDevices.insert(e.device);
      Record(records[count++], paths[chosen], pool.At(chosen).attributes);
    }
    if (count >= maximum) break;
  }
  return count;
}

}  // namespace

int FindControllers(CDevice* records, int maximum) {
  // The walk writes records[0] before it first compares the count, so an
  // empty array must not reach it.
  if (records == nullptr || maximum < 1) return 0;

  platform::IHid& hid = platform::Hid();
  std::vector<std::string> paths;
  if (!hid.Enumerate(paths)) return 0;
  return Walk(hid, paths, records, maximum, nullptr);
}

int FindControllersAmong(CDevice* records, int maximum,
                         const std::function<bool(const std::string&)>& wanted) {
  if (records == nullptr || maximum < 1) return 0;

  platform::IHid& hid = platform::Hid();
  std::vector<std::string> present;
  if (!hid.Enumerate(present)) return 0;
  std::vector<std::string> picked, others;
  for (const std::string& path : present) (wanted(path) ? picked : others).push_back(path);
  std::vector<std::size_t> lone;
  const int count = Walk(hid, picked, records, maximum, &lone);
  // A picked interface without the protocol's reports stands for its
  // device only when no interface left out may be of the same device.
  for (std::size_t i : lone) {
    const std::string key = ListedDeviceKey(hid, picked[i]);
    for (const std::string& other : others) {
      const std::string otherKey = ListedDeviceKey(hid, other);
      if (key.empty() || otherKey.empty() || otherKey == key) return -1;
    }
  }
  return count;
}

bool FindControllerAt(const std::string& path, CDevice& record) {
  platform::IHid& hid = platform::Hid();
  // Just plugged in: what the run looked up at this path before may have
  // been another device's.
  hid.ForgetLookups(path);
  const Examined e = Examine(hid, path);
  if (!e.accepted) return false;
  if (!e.declares) {
    // As FindControllers decides: an interface without the protocol's
    // reports is the controller's only when no other interface of its
    // device declares them.
    std::vector<std::string> paths;
    if (hid.Enumerate(paths)) {
      for (const std::string& other : paths) {
        if (other == path) continue;
        const Examined sibling = Examine(hid, other);
        if (sibling.accepted && sibling.declares && sibling.device == e.device) return false;
      }
    }
  }
  Record(record, path, e.attributes);
  return true;
}
