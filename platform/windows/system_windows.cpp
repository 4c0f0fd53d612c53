#include <windows.h>

#include <string>

#include "platform/hid_recorder.h"

namespace platform {

std::string SystemDescription() {
  // GetVersionEx answers with the version the program's manifest claims;
  // ntdll's RtlGetVersion with the one that runs (Wine: the one it
  // emulates), which is what a fault report needs.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  auto rtlGetVersion = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                                   reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                             : nullptr;
  std::string text = "Windows";
  if (rtlGetVersion && rtlGetVersion(&info) == 0)
    text += " " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
            std::to_string(info.dwBuildNumber);
  // Wine says so through an export of its own.
  if (ntdll && ::GetProcAddress(ntdll, "wine_get_version")) text += " (Wine)";
  return text;
}

}  // namespace platform
