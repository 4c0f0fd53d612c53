/*
 * Keeps a list of emulated interfaces and answers HID calls from it, either from stored fields or
 * by passing the call to the model behind a controller. Opening a path yields a number that maps
 * to an index in that list, and later calls on the handle look the interface up again through that
 * index. One mutex guards the list, the handles, the locks and the counters. Feature transfers
 * hold it only long enough to fetch the model, then run the model and wait out its delay unlocked.
 * Device locks are kept apart from handles, keyed by a device string that several interfaces may
 * share.
 */
#include "emulator/in_process_hid.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "emulator/report_descriptors.h"
#include "platform/hid_descriptor.h"

namespace emu {

namespace {
// Waits out a model's answer delay as a real device would take its time.
platform::HidStatus Complete(const Answer& answer) {
  if (answer.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
  switch (answer.outcome) {
    case Outcome::Ok:
      return platform::HidStatus::Ok;
    case Outcome::Refused:
      return platform::HidStatus::Refused;
    case Outcome::Gone:
      return platform::HidStatus::Gone;
    case Outcome::TimedOut:
      return platform::HidStatus::TimedOut;
  }
  // Reached only by a value outside the cases above; without a default label a compiler can still
  // warn when an enumerator is left out.
  return platform::HidStatus::Other;
}
}  // namespace

namespace {
// The default details of a controller's USB device at `place` (from 1).
void NumberDevice(platform::HidDetails& details, std::size_t place) {
  const std::string digits = std::to_string(place);
  // Pads to four digits: place 12 gives "FWEMU0012". The min keeps the unsigned subtraction from
  // wrapping once the place has more than four digits, so 12345 gives "FWEMU12345" with no zeros.
  details.serial = "FWEMU" + std::string(4 - std::min<std::size_t>(4, digits.size()), '0') + digits;
  details.port = "1-" + digits;
}
}  // namespace

// Takes the mutex itself, so a caller must not hold it. Details set beforehand survive for the
// other kinds, while a controller gets its number and declared reports here.
void InProcessHid::Add(Interface iface) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (iface.kind == Kind::Controller) {
    // The place counts interfaces of every kind already listed, so a controller added after two
    // foreign ones becomes number 3.
    NumberDevice(iface.details, m_interfaces.size() + 1);
    iface.details.reportsKnown = true;
    // A controller may be added without a model; it then declares the reports of a 32-byte packet
    // descriptor, though OpenPath will not open it.
    const int packetSize = iface.model ? ModelOf(iface.model->Config().productId).packetSize : 32;
    iface.details.featureReports = platform::FeatureReportIds(ControllerReportDescriptor(packetSize));
  }
  // An interface with no device key of its own is locked by its path, which keeps its lock
  // separate from those of other paths.
  if (iface.device.empty()) iface.device = iface.path;
  m_interfaces.push_back(std::move(iface));
}

void InProcessHid::AddTouchFirstController(std::string touchPath, std::string path,
                                           std::shared_ptr<ControllerModel> model) {
  Interface touch;
  touch.kind = Kind::Foreign;
  touch.path = std::move(touchPath);
  // The touch interface is keyed by the controller's path, the same key Add gives the controller
  // by default, and so the two share one lock.
  touch.device = path;
  if (model) {
    touch.attributes = {model->Config().vendorId, model->Config().productId, model->Config().version};
  }
  touch.details.reportsKnown = true;
  touch.details.featureReports = platform::FeatureReportIds(TouchReportDescriptor());
  {
    // The lock ends with this block because Add locks the same mutex, which is not recursive.
    std::lock_guard<std::mutex> lock(m_mutex);
    NumberDevice(touch.details, m_interfaces.size() + 1);
  }
  // Copied before the move below empties the touch interface's strings.
  const platform::HidDetails shared = touch.details;
  Add(std::move(touch));
  AddController(path, std::move(model));
  std::lock_guard<std::mutex> lock(m_mutex);
  // Add has numbered the controller one place further on: in an empty list the touch interface is
  // 1 and the controller 2. Both belong to one USB device, so the controller takes number 1 as
  // well. Only serial and port are replaced, which keeps the controller's own declared reports.
  m_interfaces.back().details.serial = shared.serial;
  m_interfaces.back().details.port = shared.port;
}

// Replaces the details whole, including the declared reports, on each interface with this path; an
// unknown path changes nothing.
void InProcessHid::SetDetails(const std::string& path, platform::HidDetails details) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (Interface& iface : m_interfaces) {
    if (iface.path == path) iface.details = details;
  }
}

void InProcessHid::AddController(std::string path, std::shared_ptr<ControllerModel> model) {
  Interface iface;
  iface.kind = Kind::Controller;
  iface.path = std::move(path);
  if (model) {
    iface.attributes.vendorId = model->Config().vendorId;
    iface.attributes.productId = model->Config().productId;
    iface.attributes.version = model->Config().version;
  }
  iface.model = std::move(model);
  Add(std::move(iface));
}

void InProcessHid::Replug(const std::string& path, std::shared_ptr<ControllerModel> model,
                          platform::HidDetails details) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Handles refer to the list index, so changing the entry in place makes handles that are already
  // open reach the new model. A null model leaves everything as it was.
  for (Interface& iface : m_interfaces) {
    if (iface.path != path || iface.kind != Kind::Controller || !model) continue;
    iface.attributes = {model->Config().vendorId, model->Config().productId, model->Config().version};
    iface.model = model;
    // The declared reports stay those of the replaced entry; whatever the caller put in these two
    // fields is overwritten.
    details.reportsKnown = iface.details.reportsKnown;
    details.featureReports = iface.details.featureReports;
    iface.details = details;
  }
}

void InProcessHid::AddForeign(std::string path, std::uint16_t vendorId, std::uint16_t productId,
                              std::uint16_t version) {
  Interface iface;
  iface.kind = Kind::Foreign;
  iface.path = std::move(path);
  iface.attributes = {vendorId, productId, version};
  Add(std::move(iface));
}

void InProcessHid::AddUnopenable(std::string path) {
  Interface iface;
  iface.kind = Kind::Unopenable;
  iface.path = std::move(path);
  Add(std::move(iface));
}

void InProcessHid::AddNoAccessController(std::string path, std::uint16_t vendorId, std::uint16_t productId,
                                         std::uint16_t version) {
  Interface iface;
  iface.kind = Kind::Unopenable;
  iface.path = std::move(path);
  iface.attributes = {vendorId, productId, version};
  // The kind alone would make the path queries fail; this flag lets them answer while OpenPath
  // still gives NoAccess.
  iface.listed = true;
  Add(std::move(iface));
}

void InProcessHid::AddAttributesFailing(std::string path) {
  Interface iface;
  iface.kind = Kind::AttributesFailing;
  iface.path = std::move(path);
  Add(std::move(iface));
}

void InProcessHid::SetOpenFailsAt(int n) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_openFailsIn = n;
}

void InProcessHid::SetEnumerateFails(bool fails) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_enumerateFails = fails;
}

platform::HidStatus InProcessHid::Enumerate(std::vector<std::string>& paths) {
  // Cleared before the failure check, so a failed call leaves an empty list and no stale paths.
  paths.clear();
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_enumerateFails) return platform::HidStatus::Other;
  for (const Interface& iface : m_interfaces) {
    // An unplugged controller has left the system's list.
    if (iface.kind == Kind::Controller && iface.model && iface.model->IsGone()) continue;
    paths.push_back(iface.path);
  }
  return platform::HidStatus::Ok;
}

platform::HidStatus InProcessHid::OpenPath(const std::string& path, platform::HidHandle& handle) {
  // Set first so that each failing return below leaves the caller with an invalid handle.
  handle = platform::kInvalidHidHandle;
  std::lock_guard<std::mutex> lock(m_mutex);
  // Recorded before any outcome is decided, so failed opens and unknown paths count too.
  m_openAttempts.push_back(path);
  // With 2 set, the first open lowers the count to 1 and goes on, the second reaches 0 and fails,
  // and later opens pass because 0 stops the countdown. The failure comes before the path lookup,
  // so it hits whichever path is opened then.
  if (m_openFailsIn > 0 && --m_openFailsIn == 0) return platform::HidStatus::Gone;
  for (std::size_t i = 0; i < m_interfaces.size(); ++i) {
    const Interface& iface = m_interfaces[i];
    if (iface.path != path) continue;
    // As a node without its udev rule would answer.
    if (iface.kind == Kind::Unopenable) return platform::HidStatus::NoAccess;
    if (iface.kind == Kind::Controller) {
      if (!iface.model) return platform::HidStatus::Other;
      if (iface.model->IsGone()) return platform::HidStatus::Gone;
      // A successful Open on the model is matched by the model's Close in InProcessHid::Close.
      if (!iface.model->Open()) return platform::HidStatus::NoAccess;
    }
    handle = m_nextHandle++;
    // Storing an index is sound because the list only grows: unplugged controllers are skipped by
    // Enumerate but keep their entry. A pointer would dangle when the vector reallocates.
    m_handles.emplace(handle, i);
    return platform::HidStatus::Ok;
  }
  return platform::HidStatus::Gone;
}

platform::HidStatus InProcessHid::OpenPathToQuery(const std::string& path, platform::HidHandle& handle) {
  return OpenPath(path, handle);
}

// The caller must hold the mutex, and may use the pointer only while holding it, since Add can
// move the elements.
const InProcessHid::Interface* InProcessHid::FindLocked(platform::HidHandle handle) const {
  const auto it = m_handles.find(handle);
  return it == m_handles.end() ? nullptr : &m_interfaces[it->second];
}

platform::HidStatus InProcessHid::GetAttributes(platform::HidHandle handle, platform::HidAttributes& out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const Interface* iface = FindLocked(handle);
  if (iface == nullptr || iface->kind == Kind::AttributesFailing) return platform::HidStatus::Other;
  if (iface->kind == Kind::Controller) {
    if (!iface->model) return platform::HidStatus::Other;
    if (iface->model->IsGone()) return platform::HidStatus::Gone;
    // Read from the model rather than from the stored attributes, which were copied when the
    // controller was added or replugged and may since differ.
    const ControllerConfig& now = iface->model->Config();
    out = {now.vendorId, now.productId, now.version};
    return platform::HidStatus::Ok;
  }
  out = iface->attributes;
  return platform::HidStatus::Ok;
}

// Answers from the stored attributes without opening anything or asking the model, so it still
// succeeds for a controller that is gone. The first interface with the path decides.
platform::HidStatus InProcessHid::GetPathAttributes(const std::string& path, platform::HidAttributes& out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const Interface& iface : m_interfaces) {
    if (iface.path != path) continue;
    if (iface.kind == Kind::AttributesFailing || (iface.kind == Kind::Unopenable && !iface.listed))
      return platform::HidStatus::Other;
    out = iface.attributes;
    return platform::HidStatus::Ok;
  }
  return platform::HidStatus::Gone;
}

platform::HidStatus InProcessHid::GetPathDetails(const std::string& path, platform::HidDetails& out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const Interface& iface : m_interfaces) {
    if (iface.path != path) continue;
    if (iface.kind == Kind::AttributesFailing || (iface.kind == Kind::Unopenable && !iface.listed))
      return platform::HidStatus::Other;
    // Only serial and port are passed on; the declared reports stay at their defaults, and a
    // caller gets those through GetDetails on an open handle.
    out = platform::HidDetails{};
    out.serial = iface.details.serial;
    out.port = iface.details.port;
    return platform::HidStatus::Ok;
  }
  return platform::HidStatus::Gone;
}

platform::HidStatus InProcessHid::GetDetails(platform::HidHandle handle, platform::HidDetails& out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const Interface* iface = FindLocked(handle);
  if (iface == nullptr) return platform::HidStatus::Other;
  if (iface->kind == Kind::Controller && iface->model->IsGone()) return platform::HidStatus::Gone;
  out = iface->details;
  return platform::HidStatus::Ok;
}

platform::HidStatus InProcessHid::GetFeature(platform::HidHandle handle, std::uint8_t* buf, std::size_t len) {
  std::shared_ptr<ControllerModel> model;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Interface* iface = FindLocked(handle);
    if (iface == nullptr) return platform::HidStatus::Other;
    if (iface->kind != Kind::Controller) return platform::HidStatus::Refused;
    // The shared pointer is copied so that the model stays alive through the transfer even if
    // Replug swaps it meanwhile.
    model = iface->model;
  }
  // Runs unlocked, so a slow answer does not hold up calls on other threads. No null check is
  // needed: OpenPath gives no handle for a controller without a model, and Replug ignores a null
  // one.
  return Complete(model->GetFeature(buf, len));
}

platform::HidStatus InProcessHid::SetFeature(platform::HidHandle handle, const std::uint8_t* buf,
                                             std::size_t len) {
  std::shared_ptr<ControllerModel> model;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Interface* iface = FindLocked(handle);
    if (iface == nullptr) return platform::HidStatus::Other;
    if (iface->kind != Kind::Controller) return platform::HidStatus::Refused;
    model = iface->model;
  }
  // Unlocked and without a null check for the same reasons as in GetFeature.
  return Complete(model->SetFeature(buf, len));
}

void InProcessHid::Close(platform::HidHandle handle) {
  // Closing the invalid handle is harmless and does not count as a stray close.
  if (handle == platform::kInvalidHidHandle) return;
  std::shared_ptr<ControllerModel> model;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_handles.find(handle);
    if (it == m_handles.end()) {
      ++m_strayCloses;
      return;
    }
    model = m_interfaces[it->second].model;
    // Erased under the mutex, so of two closes of one handle only the first reaches the model and
    // the second counts as stray. Handle numbers are handed out in rising order, so an old one
    // does not come to mean a newer open.
    m_handles.erase(it);
  }
  // Interfaces other than controllers have no model to tell.
  if (model) model->Close();
}

std::string InProcessHid::DeviceKeyLocked(const std::string& path) const {
  for (const Interface& iface : m_interfaces)
    if (iface.path == path) return iface.device;
  return path;
}

platform::HidStatus InProcessHid::TakeDeviceLock(const std::string& path, platform::HidLock& lock,
                                                 std::string& why) {
  lock = platform::kNoHidLock;
  why.clear();
  std::lock_guard<std::mutex> guard(m_mutex);
  const std::string device = DeviceKeyLocked(path);
  // Checked before the held locks, so a blocked device answers Other with its reason even while
  // someone holds its lock.
  if (m_blockedLocks.count(device)) {
    why = m_blockedLocks.at(device);
    return platform::HidStatus::Other;
  }
  // The map is keyed by lock number, so finding a device means a walk. Once a touch interface's
  // path is locked, its controller's path answers Busy, as does a second take of the same path.
  for (const auto& [held, pathAndDevice] : m_locks) {
    if (pathAndDevice.second == device) {
      why = "the lock of " + device + " is held";
      return platform::HidStatus::Busy;
    }
  }
  lock = m_nextLock++;
  m_locks.emplace(lock, std::make_pair(path, device));
  return platform::HidStatus::Ok;
}

void InProcessHid::UnlockDevice(platform::HidLock lock) {
  std::lock_guard<std::mutex> guard(m_mutex);
  // Erasing a lock that is not in the map does nothing, so a repeated unlock has no effect.
  m_locks.erase(lock);
}

void InProcessHid::ForgetLookups(const std::string& path) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_forgotten.push_back(path);
}

std::vector<std::string> InProcessHid::ForgottenLookups() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_forgotten;
}

void InProcessHid::BlockLock(const std::string& path, const std::string& why) {
  // Affects later takes only; a lock already held stays in m_locks until it is unlocked.
  std::lock_guard<std::mutex> guard(m_mutex);
  const std::string device = DeviceKeyLocked(path);
  if (why.empty())
    m_blockedLocks.erase(device);
  else
    m_blockedLocks[device] = why;
}

std::vector<std::string> InProcessHid::LockedPaths() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  std::vector<std::string> paths;
  // Gives the path each lock was taken by, which for a touch interface differs from the device
  // key.
  for (const auto& [held, pathAndDevice] : m_locks) paths.push_back(pathAndDevice.first);
  return paths;
}

int InProcessHid::OpenHandles() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<int>(m_handles.size());
}

std::vector<std::string> InProcessHid::OpenAttempts() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_openAttempts;
}

int InProcessHid::StrayCloses() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_strayCloses;
}

}  // namespace emu
