// Linux executables carry no resources of their own: the build registers
// the stored files as a table instead (platform/resource.h).
#include "platform/resource.h"

namespace platform {

const StoredResource* FindSystemResource(std::string_view, int) { return nullptr; }

}  // namespace platform
