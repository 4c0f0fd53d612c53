#include <shlobj.h>
#include <windows.h>

#include "platform/path.h"

namespace platform {

// Windows takes both; the file chooser gives '\\'.
std::string_view PathSeparators() { return "\\/"; }

std::string InstalledDataFolder(const std::string& programFolder) {
  const std::string marker = programFolder + "\\" + kInstalledDataMarker;
  const DWORD attributes = ::GetFileAttributesA(marker.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return std::string();
  // The system's folder for data shared by all users (%ProgramData%), from
  // the system rather than from the environment, which each user sets.
  char common[MAX_PATH + 1] = {};
  if (::SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, common) != S_OK)
    return std::string();
  return std::string(common) + "\\fwupgrade";
}

}  // namespace platform
