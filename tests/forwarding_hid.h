// A HID backend that hands every call to another one: the base of the
// tests' doubles that change one call (refuse an open, count opens, flip a
// byte) and pass the rest through. The calls with a default in IHid keep
// that default unless a double forwards them too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hid.h"

namespace fwtest {

class ForwardingHid : public platform::IHid {
 public:
  explicit ForwardingHid(platform::IHid& inner) : m_inner(inner) {}

  platform::HidStatus Enumerate(std::vector<std::string>& paths) override { return m_inner.Enumerate(paths); }
  platform::HidStatus OpenPath(const std::string& path, platform::HidHandle& handle) override {
    return m_inner.OpenPath(path, handle);
  }
  platform::HidStatus GetAttributes(platform::HidHandle h, platform::HidAttributes& out) override {
    return m_inner.GetAttributes(h, out);
  }
  platform::HidStatus GetDetails(platform::HidHandle h, platform::HidDetails& out) override {
    return m_inner.GetDetails(h, out);
  }
  platform::HidStatus GetFeature(platform::HidHandle h, std::uint8_t* buf, std::size_t len) override {
    return m_inner.GetFeature(h, buf, len);
  }
  platform::HidStatus SetFeature(platform::HidHandle h, const std::uint8_t* buf, std::size_t len) override {
    return m_inner.SetFeature(h, buf, len);
  }
  void Close(platform::HidHandle h) override { m_inner.Close(h); }
  platform::HidStatus TakeDeviceLock(const std::string& path, platform::HidLock& lock,
                                     std::string& why) override {
    return m_inner.TakeDeviceLock(path, lock, why);
  }
  void UnlockDevice(platform::HidLock lock) override { m_inner.UnlockDevice(lock); }

 protected:
  platform::IHid& m_inner;
};

}  // namespace fwtest
