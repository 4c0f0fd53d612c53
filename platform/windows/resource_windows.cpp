// Resources of the running program: FindResourceA, SizeofResource,
// LoadResource, LockResource. The .rc file of the build compiles the stored
// image into the executable, so no table registers itself on Windows.
#include <windows.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/resource.h"

namespace platform {

const StoredResource* FindSystemResource(std::string_view type, int name) {
  if (name < 0 || name > 0xFFFF) return nullptr;  // only 16-bit numeric names exist
  static std::mutex mutex;
  static std::map<std::pair<std::string, int>, StoredResource> found;  // entries never move
  const std::string typeName(type);
  if (typeName.empty() || typeName.find('\0') != std::string::npos) return nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  const auto key = std::make_pair(typeName, name);
  if (const auto it = found.find(key); it != found.end()) return &it->second;

  HRSRC info = ::FindResourceA(nullptr, MAKEINTRESOURCEA(name), typeName.c_str());
  if (info == nullptr) return nullptr;
  const DWORD size = ::SizeofResource(nullptr, info);
  HGLOBAL loaded = ::LoadResource(nullptr, info);
  const void* data = loaded != nullptr ? ::LockResource(loaded) : nullptr;
  auto [it, inserted] =
      found.emplace(key, StoredResource{nullptr, name, static_cast<const std::uint8_t*>(data), size});
  it->second.type = it->first.first.c_str();
  return &it->second;
}

}  // namespace platform
