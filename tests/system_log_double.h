// The system's log as the tests meet it: the sender installed in place of
// the system's records what it is given and answers `result`; while held,
// a send does not return (a journald that does not read its socket).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/system_log.h"

namespace fwtest {

class SystemLogDouble {
 public:
  explicit SystemLogDouble(platform::SystemLogResult answer = {platform::SystemLogStatus::Written, ""})
      : result(std::move(answer)) {
    platform::SetSystemLogSender([this](const platform::SystemLogEntry& e) { return Send(e); });
  }
  ~SystemLogDouble() {
    Release();
    platform::DrainSystemLog(std::chrono::seconds(10));
    platform::SetSystemLogSender(nullptr);
  }
  SystemLogDouble(const SystemLogDouble&) = delete;
  SystemLogDouble& operator=(const SystemLogDouble&) = delete;

  void Hold() {
    std::lock_guard lock(m_mutex);
    m_held = true;
  }
  void Release() {
    std::lock_guard lock(m_mutex);
    m_held = false;
    m_changed.notify_all();
  }
  // Waits until the sender is inside a send it is held in.
  void WaitUntilStuck() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_stuck; });
  }
  std::vector<platform::SystemLogEntry> Entries() {
    std::lock_guard lock(m_mutex);
    return m_entries;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    for (const platform::SystemLogEntry& e : Entries()) messages.push_back(e.message);
    return messages;
  }

  // What each send answers; set before the sends it is meant for.
  platform::SystemLogResult result;

 private:
  platform::SystemLogResult Send(const platform::SystemLogEntry& e) {
    std::unique_lock lock(m_mutex);
    m_stuck = m_held;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return !m_held; });
    m_stuck = false;
    m_entries.push_back(e);
    return result;
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_held = false, m_stuck = false;
  std::vector<platform::SystemLogEntry> m_entries;
};

}  // namespace fwtest
