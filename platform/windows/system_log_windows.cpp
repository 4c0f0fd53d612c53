// The Application event log: ReportEventW under the event source
// "fwupgrade" (the installer registers it below
// SYSTEM\CurrentControlSet\Services\EventLog\Application), one event ID per
// record kind, the record as the event's second string and as its data.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/system_log.h"

namespace platform {

SystemLogResult SendToSystemLogNow(const SystemLogEntry& entry) {
  const EventLogEvent event = EventLogEventOf(entry);
  HANDLE source = ::RegisterEventSourceW(nullptr, L"fwupgrade");
  if (!source) {
    return {SystemLogStatus::NotRunning, "the event log cannot be opened (RegisterEventSourceW: error " +
                                             std::to_string(::GetLastError()) + ")"};
  }
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide characters are UTF-16 units");
  std::vector<LPCWSTR> strings;
  for (const std::u16string& s : event.strings) strings.push_back(reinterpret_cast<LPCWSTR>(s.c_str()));
  const BOOL ok = ::ReportEventW(source, event.type, 0, event.eventId, nullptr,
                                 static_cast<WORD>(strings.size()), static_cast<DWORD>(event.data.size()),
                                 strings.data(), const_cast<char*>(event.data.data()));
  const DWORD error = ok ? 0 : ::GetLastError();
  ::DeregisterEventSource(source);
  if (!ok)
    return {SystemLogStatus::Failed,
            "the event log refused the record (ReportEventW: error " + std::to_string(error) + ")"};
  return {SystemLogStatus::Written, std::string()};
}

}  // namespace platform
