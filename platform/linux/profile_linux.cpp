#include "platform/profile.h"

namespace platform {

// Linux has no private-profile reader of its own: this program's is the one.
unsigned GetSystemPrivateProfileInt(std::string_view section, std::string_view key, int defaultValue,
                                    const std::string& file) {
  return GetPrivateProfileInt(section, key, defaultValue, file);
}

std::string_view NewFileLineEnd() { return "\n"; }

}  // namespace platform
