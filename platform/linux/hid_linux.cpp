// Placeholder until the libudev/hidraw backend lands: lists nothing.
#include "platform/hid.h"

namespace platform {
namespace {
class NoHid final : public IHid {
 public:
  bool Enumerate(std::vector<std::string>& paths) override { paths.clear(); return false; }
  HidHandle Open(const std::string&) override { return kInvalidHidHandle; }
  bool GetAttributes(HidHandle, HidAttributes&) override { return false; }
  bool GetFeature(HidHandle, std::uint8_t*, std::size_t) override { return false; }
  bool SetFeature(HidHandle, const std::uint8_t*, std::size_t) override { return false; }
  void Close(HidHandle) override {}
};
}  // namespace
IHid& SystemHid() { static NoHid hid; return hid; }
}  // namespace platform
