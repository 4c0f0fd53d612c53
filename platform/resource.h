// Resources stored inside the program at build time, looked up by a type
// name and a numeric name as on Windows (FindResourceA and friends). On
// Linux the build compiles each stored file into a table that registers
// itself during static initialisation (the fw_stored_image OBJECT library,
// which a program links directly so the linker cannot drop it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace platform {

struct StoredResource {
  const char* type;  // type name, e.g. "FW_FILE"
  int name;          // numeric name, e.g. 143
  // The bytes, or nullptr for a resource that exists but cannot be loaded
  // (only test tables use that); `size` is its size either way.
  const std::uint8_t* data;
  std::size_t size;
};

// The entry for (type, name) in the table in use, or nullptr when the
// program holds no such resource. The type name compares byte for byte.
const StoredResource* FindStoredResource(std::string_view type, int name);

// Called by the generated table of the build. The table must outlive every
// lookup (it is static data). A later call replaces an earlier one.
void RegisterStoredResources(std::span<const StoredResource> table);

// Tests: makes `table` the one lookups see, until the returned previous
// table is installed again. The caller keeps `table` alive meanwhile.
std::span<const StoredResource> ReplaceStoredResourcesForTesting(std::span<const StoredResource> table);

}  // namespace platform
