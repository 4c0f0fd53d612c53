#include <windows.h>

#include "platform/profile.h"

namespace platform {

unsigned GetSystemPrivateProfileInt(std::string_view section, std::string_view key, int defaultValue,
                                    const std::string& file) {
  // An empty or relative name would send the system to win.ini or to the
  // Windows folder: the settings file is always a full path.
  if (file.empty()) return static_cast<unsigned>(defaultValue);
  const std::string s(section), k(key);
  return ::GetPrivateProfileIntA(s.c_str(), k.c_str(), defaultValue, file.c_str());
}

std::string_view NewFileLineEnd() { return "\r\n"; }

}  // namespace platform
