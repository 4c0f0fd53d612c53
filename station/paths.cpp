/*
 * Works out the paths of the settings file and the log from the program's own path and keeps both
 * in globals. The one-argument DerivePaths gets the folders from StationFolders, and the other
 * overload builds the paths with BasePathOf and Place. DataFolder reads the log path back, so
 * DerivePaths has to run before it.
 */
#include "station/paths.h"

#include <algorithm>

#include "platform/mbcs.h"
#include "platform/path.h"

// A station build names its folders (cmake -DFW_SETTINGS_DIR=... -DFW_DATA_DIR=...).
#ifndef FW_SETTINGS_DIR
#define FW_SETTINGS_DIR ""
#endif
#ifndef FW_DATA_DIR
#define FW_DATA_DIR ""
#endif

std::string g_strIniPath;
std::string g_strLogPath;
bool g_bStationData = false;

namespace {

// `base`'s last part moved into `folder`, or `base` itself without a folder.
std::string Place(const std::string& base, const std::string& folder) {
  if (folder.empty()) return base;
  // Without a separator the search gives -1, so the name starts at 0 and is all of base.
  const std::string name = base.substr(static_cast<std::size_t>(platform::FindLastPathSeparator(base) + 1));
  const int last = platform::FindLastPathSeparator(folder);
  const bool separated = last >= 0 && static_cast<std::size_t>(last) + 1 == folder.size();
  return separated ? folder + name : folder + platform::PathSeparators().front() + name;
}

}  // namespace

std::string BasePathOf(const std::string& exePath) {
  const int separator = std::max(platform::FindLastChar(exePath, '/'), platform::FindLastChar(exePath, '\\'));
  const int dot = platform::FindLastChar(exePath, '.');
  // A dot counts only past the first character of the file name: /opt/tool.exe gives /opt/tool,
  // while /opt/.tool and /opt/v1.2/tool stay whole.
  if (dot > separator + 1) return exePath.substr(0, static_cast<std::size_t>(dot));
  return exePath;
}

FileFolders StationFolders(const std::string& exePath) {
  FileFolders folders{FW_SETTINGS_DIR, FW_DATA_DIR};
  // A data folder set at build time wins; InstalledDataFolder is asked only without one.
  if (folders.data.empty() && !exePath.empty()) {
    const int separator = platform::FindLastPathSeparator(exePath);
    const std::string programFolder =
        separator < 0 ? std::string(".") : exePath.substr(0, static_cast<std::size_t>(separator));
    folders.data = platform::InstalledDataFolder(programFolder);
  }
  return folders;
}

void DerivePaths(const std::string& exePath, const FileFolders& folders) {
  // Set before the early return, so it follows the folders even when exePath is empty.
  g_bStationData = !folders.data.empty();
  if (exePath.empty()) {
    g_strIniPath.clear();
    g_strLogPath.clear();
    return;
  }
  const std::string base = BasePathOf(exePath);
  g_strIniPath = Place(base, folders.settings) + ".ini";
  g_strLogPath = Place(base, folders.data) + ".log";
}

void DerivePaths(const std::string& exePath) { DerivePaths(exePath, StationFolders(exePath)); }

std::string DataFolder() {
  const int separator = platform::FindLastPathSeparator(g_strLogPath);
  return separator < 0 ? std::string() : g_strLogPath.substr(0, static_cast<std::size_t>(separator));
}
