#include "platform/resource.h"

namespace platform {

// The resources the system keeps in the executable itself, from the
// operating system's backend. Consulted only while no table is registered:
// on Windows the build puts the stored files into the executable's own
// resources and registers nothing.
const StoredResource* FindSystemResource(std::string_view type, int name);

namespace {
// Plain pointers with constant initialisation: the generated table may
// register itself before or after anything else runs its static
// initialisers, and this storage is valid either way.
constinit const StoredResource* g_table = nullptr;
constinit std::size_t g_count = 0;
constinit bool g_registered = false;
// Stands for "no table: the system's resources" in the span a test gets
// back, so that putting it back restores the system lookup.
constinit const StoredResource g_systemMarker{nullptr, 0, nullptr, 0};
}  // namespace

const StoredResource* FindStoredResource(std::string_view type, int name) {
  if (!g_registered) return FindSystemResource(type, name);
  for (std::size_t i = 0; i < g_count; ++i) {
    const StoredResource& entry = g_table[i];
    if (entry.name == name && entry.type != nullptr && type == entry.type) return &entry;
  }
  return nullptr;
}

void RegisterStoredResources(std::span<const StoredResource> table) {
  g_registered = table.data() != &g_systemMarker;
  g_table = g_registered ? table.data() : nullptr;
  g_count = g_registered ? table.size() : 0;
}

std::span<const StoredResource> ReplaceStoredResourcesForTesting(std::span<const StoredResource> table) {
  const std::span<const StoredResource> previous = g_registered
                                                       ? std::span<const StoredResource>(g_table, g_count)
                                                       : std::span<const StoredResource>(&g_systemMarker, 0);
  RegisterStoredResources(table);
  return previous;
}

}  // namespace platform
