#include "emulator/in_process_hid.h"

#include <chrono>
#include <thread>
#include <utility>

namespace emu {

namespace {
// Waits out a model's answer delay as a real device would take its time.
bool Complete(const Answer& answer) {
  if (answer.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
  return answer.outcome == Outcome::Ok;
}
}  // namespace

void InProcessHid::Add(Interface iface) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_interfaces.push_back(std::move(iface));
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

void InProcessHid::AddAttributesFailing(std::string path) {
  Interface iface;
  iface.kind = Kind::AttributesFailing;
  iface.path = std::move(path);
  Add(std::move(iface));
}

void InProcessHid::SetEnumerateFails(bool fails) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_enumerateFails = fails;
}

bool InProcessHid::Enumerate(std::vector<std::string>& paths) {
  paths.clear();
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_enumerateFails) return false;
  for (const Interface& iface : m_interfaces) {
    // An unplugged controller has left the system's list.
    if (iface.kind == Kind::Controller && iface.model && iface.model->IsGone()) continue;
    paths.push_back(iface.path);
  }
  return true;
}

platform::HidHandle InProcessHid::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_openAttempts.push_back(path);
  for (std::size_t i = 0; i < m_interfaces.size(); ++i) {
    const Interface& iface = m_interfaces[i];
    if (iface.path != path) continue;
    if (iface.kind == Kind::Unopenable) return platform::kInvalidHidHandle;
    if (iface.kind == Kind::Controller && (!iface.model || !iface.model->Open())) {
      return platform::kInvalidHidHandle;
    }
    const platform::HidHandle handle = m_nextHandle++;
    m_handles.emplace(handle, i);
    return handle;
  }
  return platform::kInvalidHidHandle;
}

const InProcessHid::Interface* InProcessHid::FindLocked(platform::HidHandle handle) const {
  const auto it = m_handles.find(handle);
  return it == m_handles.end() ? nullptr : &m_interfaces[it->second];
}

bool InProcessHid::GetAttributes(platform::HidHandle handle, platform::HidAttributes& out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const Interface* iface = FindLocked(handle);
  if (iface == nullptr || iface->kind == Kind::AttributesFailing) return false;
  if (iface->kind == Kind::Controller && iface->model->IsGone()) return false;
  out = iface->attributes;
  return true;
}

bool InProcessHid::GetFeature(platform::HidHandle handle, std::uint8_t* buf, std::size_t len) {
  std::shared_ptr<ControllerModel> model;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Interface* iface = FindLocked(handle);
    if (iface == nullptr || iface->kind != Kind::Controller) return false;
    model = iface->model;
  }
  return Complete(model->GetFeature(buf, len));
}

bool InProcessHid::SetFeature(platform::HidHandle handle, const std::uint8_t* buf, std::size_t len) {
  std::shared_ptr<ControllerModel> model;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Interface* iface = FindLocked(handle);
    if (iface == nullptr || iface->kind != Kind::Controller) return false;
    model = iface->model;
  }
  return Complete(model->SetFeature(buf, len));
}

void InProcessHid::Close(platform::HidHandle handle) {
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
    m_handles.erase(it);
  }
  if (model) model->Close();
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
