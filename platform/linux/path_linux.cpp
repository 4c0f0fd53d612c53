#include "platform/path.h"

namespace platform {

// Only '/': "fw\v2.bin" is one file name on Linux.
std::string_view PathSeparators() { return "/"; }

// The package's programs know their folders from the build.
std::string InstalledDataFolder(const std::string&) { return std::string(); }

}  // namespace platform
