// A HID backend that hands every call to another one, unchanged: the base
// of every decorator of IHid (the recorder, the tests' doubles that change
// one call and pass the rest through). Each member of IHid is pure, so a
// member added there must be forwarded here, and every class derived from
// this one forwards it from then on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hid.h"

namespace platform {

class ForwardingHid : public IHid {
 public:
  // Wraps `inner` (not owned; it must outlive this object).
  explicit ForwardingHid(IHid& inner) : m_inner(inner) {}

  HidStatus Enumerate(std::vector<std::string>& paths) override { return m_inner.Enumerate(paths); }
  HidStatus OpenPath(const std::string& path, HidHandle& handle) override {
    return m_inner.OpenPath(path, handle);
  }
  HidStatus OpenPathToQuery(const std::string& path, HidHandle& handle) override {
    return m_inner.OpenPathToQuery(path, handle);
  }
  HidStatus GetAttributes(HidHandle handle, HidAttributes& out) override {
    return m_inner.GetAttributes(handle, out);
  }
  HidStatus GetPathAttributes(const std::string& path, HidAttributes& out) override {
    return m_inner.GetPathAttributes(path, out);
  }
  HidStatus GetDetails(HidHandle handle, HidDetails& out) override { return m_inner.GetDetails(handle, out); }
  HidStatus GetPathDetails(const std::string& path, HidDetails& out) override {
    return m_inner.GetPathDetails(path, out);
  }
  HidStatus GetFeature(HidHandle handle, std::uint8_t* buf, std::size_t len) override {
    return m_inner.GetFeature(handle, buf, len);
  }
  HidStatus SetFeature(HidHandle handle, const std::uint8_t* buf, std::size_t len) override {
    return m_inner.SetFeature(handle, buf, len);
  }
  void Close(HidHandle handle) override { m_inner.Close(handle); }
  HidStatus TakeDeviceLock(const std::string& path, HidLock& lock, std::string& why) override {
    return m_inner.TakeDeviceLock(path, lock, why);
  }
  void UnlockDevice(HidLock lock) override { m_inner.UnlockDevice(lock); }
  void ForgetLookups(const std::string& path) override { m_inner.ForgetLookups(path); }

 protected:
  IHid& m_inner;
};

}  // namespace platform
