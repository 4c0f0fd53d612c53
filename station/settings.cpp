#include "station/settings.h"

#include "platform/path.h"
#include "platform/profile.h"
#include "station/paths.h"

unsigned ReadImageSourceSetting() {
  return platform::GetSystemPrivateProfileInt("FW_Upgrade", "LoadFWFromResource", 1, g_strIniPath);
}

std::string ReadRecordFileSetting() {
  std::string name = platform::GetPrivateProfileString("FW_Upgrade", "RecordFile", "", g_strIniPath);
  if (name.empty()) return name;
  const std::string_view separators = platform::PathSeparators();
  const bool drive = separators.find('\\') != std::string_view::npos && name.size() > 1 && name[1] == ':';
  if (separators.find(name[0]) != std::string_view::npos || drive) return name;
  const int slash = platform::FindLastPathSeparator(g_strIniPath);
  return slash < 0 ? name : g_strIniPath.substr(0, static_cast<std::size_t>(slash) + 1) + name;
}
