#include "platform/resource.h"

namespace platform {

namespace {
// Plain pointers with constant initialisation: the generated table may
// register itself before or after anything else runs its static
// initialisers, and this storage is valid either way.
constinit const StoredResource* g_table = nullptr;
constinit std::size_t g_count = 0;
}  // namespace

const StoredResource* FindStoredResource(std::string_view type, int name) {
  for (std::size_t i = 0; i < g_count; ++i) {
    const StoredResource& entry = g_table[i];
    if (entry.name == name && entry.type != nullptr && type == entry.type) return &entry;
  }
  return nullptr;
}

void RegisterStoredResources(std::span<const StoredResource> table) {
  g_table = table.data();
  g_count = table.size();
}

std::span<const StoredResource> ReplaceStoredResourcesForTesting(std::span<const StoredResource> table) {
  std::span<const StoredResource> previous(g_table, g_count);
  RegisterStoredResources(table);
  return previous;
}

}  // namespace platform
