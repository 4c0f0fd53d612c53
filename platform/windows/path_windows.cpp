#include "platform/path.h"

namespace platform {

// Windows takes both; the file chooser gives '\\'.
std::string_view PathSeparators() { return "\\/"; }

}  // namespace platform
