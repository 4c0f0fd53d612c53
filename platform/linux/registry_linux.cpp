// Linux keeps no registry and no per-device settings keys, so no key can
// be opened: the device-parameters probe then has nothing to do, exactly as
// on a system where the key is missing.
#include "platform/registry.h"

namespace platform {

IRegistry& SystemRegistry();

namespace {
class NoRegistry final : public IRegistry {
 public:
  bool OpenKey(RegRoot, const std::string&, std::uint32_t, RegKey&) override { return false; }
  bool CloseKey(RegKey) override { return false; }
};
}  // namespace

IRegistry& SystemRegistry() {
  static NoRegistry registry;
  return registry;
}

}  // namespace platform
