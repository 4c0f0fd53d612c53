// Runs identification on the first controller found (or the one at the
// device path given as the argument), with the system's registry watched: prints one line per key open and
// close the device-parameters probe made, and whether the system did it.
//
//   PROBE open ok=1 access=f003f key=System\CurrentControlSet\Enum\HID\...\Device Parameters
//   PROBE close ok=1
// Exit code: 0 when a controller was identified, 1 otherwise.
#include <cstdio>
#include <string>

#include "device/device.h"
#include "device/discovery.h"
#include "platform/registry.h"

namespace platform {
IRegistry& SystemRegistry();
}

namespace {
class WatchedRegistry final : public platform::IRegistry {
 public:
  bool OpenKey(platform::RegRoot root, const std::string& subKey, std::uint32_t access,
               platform::RegKey& out) override {
    const bool ok = platform::SystemRegistry().OpenKey(root, subKey, access, out);
    std::printf("PROBE open ok=%d root=%llx access=%x key=%s\n", ok ? 1 : 0,
                static_cast<unsigned long long>(root), static_cast<unsigned>(access), subKey.c_str());
    return ok;
  }
  bool CloseKey(platform::RegKey key) override {
    const bool ok = platform::SystemRegistry().CloseKey(key);
    std::printf("PROBE close ok=%d\n", ok ? 1 : 0);
    return ok;
  }
};
}  // namespace

int main(int argc, char** argv) {
  WatchedRegistry registry;
  platform::SetRegistry(&registry);
  constexpr int kMax = 8;
  static CDevice found[kMax];
  const int count = FindControllers(found, kMax);
  int chosen = count > 0 ? 0 : -1;
  if (argc > 1) {
    chosen = -1;
    for (int i = 0; i < count; ++i)
      if (found[i].m_strDevicePath == argv[1]) chosen = i;
  }
  if (chosen < 0) {
    std::printf("no controller\n");
    return 1;
  }
  CDevice& device = found[chosen];
  device.Open();
  const int identified = device.IsOpen() ? device.Identify() : 0;
  device.Close();
  std::printf("IDENTIFIED %d path=%s\n", identified, device.m_strDevicePath.c_str());
  std::fflush(stdout);
  platform::SetRegistry(nullptr);
  return identified == 1 ? 0 : 1;
}
