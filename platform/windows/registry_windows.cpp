// The registry of Windows: RegOpenKeyExA and RegCloseKey. A RegKey is the
// HKEY's value.
#include <windows.h>

#include "platform/registry.h"
#include "platform/windows/win_rules.h"

namespace platform {

// Opens and closes registry keys through one shared, stateless object, so a key stays open until
// its caller hands it to CloseKey.
IRegistry& SystemRegistry();

namespace {
class WindowsRegistry final : public IRegistry {
 public:
  bool OpenKey(RegRoot root, const std::string& subKey, std::uint32_t access, RegKey& out) override {
    // c_str() ends at the first NUL for the system, so "A\0B" would open A instead.
    if (subKey.find('\0') != std::string::npos) return false;
    HKEY rootKey = reinterpret_cast<HKEY>(win::RegistryRootHandleValue(root));
    HKEY key = nullptr;
    if (::RegOpenKeyExA(rootKey, subKey.c_str(), 0, static_cast<REGSAM>(access), &key) != ERROR_SUCCESS)
      return false;
    // Written only on success; a failed open leaves the caller's value as it was.
    out = reinterpret_cast<RegKey>(key);
    return true;
  }

  bool CloseKey(RegKey key) override {
    return key != 0 && ::RegCloseKey(reinterpret_cast<HKEY>(key)) == ERROR_SUCCESS;
  }
};
}  // namespace

IRegistry& SystemRegistry() {
  static WindowsRegistry registry;
  return registry;
}

}  // namespace platform
