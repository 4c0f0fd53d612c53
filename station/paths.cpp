#include "station/paths.h"

#include <algorithm>

#include "platform/mbcs.h"

std::string g_strIniPath;
std::string g_strLogPath;

std::string BasePathOf(const std::string& exePath) {
  const int separator = std::max(platform::FindLastChar(exePath, '/'), platform::FindLastChar(exePath, '\\'));
  const int dot = platform::FindLastChar(exePath, '.');
  if (dot > separator + 1) return exePath.substr(0, static_cast<std::size_t>(dot));
  return exePath;
}

void DerivePaths(const std::string& exePath) {
  if (exePath.empty()) {
    g_strIniPath.clear();
    g_strLogPath.clear();
    return;
  }
  const std::string base = BasePathOf(exePath);
  g_strIniPath = base + ".ini";
  g_strLogPath = base + ".log";
}
