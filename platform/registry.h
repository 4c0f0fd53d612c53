// The system registry, reduced to what the device-parameters probe needs:
// open a key below a root with an access mask, and close it. Linux has no
// registry: its backend opens nothing. Tests install a recording registry.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

using RegKey = std::uintptr_t;  // 0 stands for "no key"
using RegRoot = std::uintptr_t;
inline constexpr RegRoot kHKeyLocalMachine = 0x80000002u;
inline constexpr std::uint32_t kKeyAllAccess = 0xF003Fu;

class IRegistry {
 public:
  virtual ~IRegistry() = default;
  // True with `out` set when the key was opened; false leaves `out` alone.
  virtual bool OpenKey(RegRoot root, const std::string& subKey, std::uint32_t access, RegKey& out) = 0;
  // True when the key was closed.
  virtual bool CloseKey(RegKey key) = 0;
};

IRegistry& Registry();
void SetRegistry(IRegistry* registry);  // nullptr restores the system's

}  // namespace platform
