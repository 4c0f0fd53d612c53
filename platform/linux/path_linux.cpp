#include "platform/path.h"

namespace platform {

// Only '/': "fw\v2.bin" is one file name on Linux.
std::string_view PathSeparators() { return "/"; }

}  // namespace platform
