// The Windows device lock on the system's own backend: a named mutex per
// device instance. No controller is needed: an interface path that is not
// (or no longer) present is locked by the instance ID it names.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/hid.h"

namespace {

using platform::HidLock;
using platform::HidStatus;
using platform::kNoHidLock;

const std::string kPath =
    "\\\\?\\hid#vid_5a3c&pid_7c60&mi_00#256&0000&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030}";
// The same device as the system may also spell it.
const std::string kUpperPath =
    "\\\\?\\HID#VID_5A3C&PID_7C60&MI_00#256&0000&0&0#{4D1E55B2-F16F-11CF-88CB-001111000030}";
const std::string kOtherPath =
    "\\\\?\\hid#vid_5a3c&pid_7c60&mi_00#256&0000&0&1#{4d1e55b2-f16f-11cf-88cb-001111000030}";

TEST(WindowsHidLock, OneHolderPerDeviceWhateverThePathsSpelling) {
  platform::IHid& hid = platform::SystemHid();
  HidLock first = kNoHidLock;
  ASSERT_EQ(hid.LockDevice(kPath, first), HidStatus::Ok);
  ASSERT_NE(first, kNoHidLock);

  HidLock second = kNoHidLock;
  EXPECT_EQ(hid.LockDevice(kPath, second), HidStatus::Busy);
  EXPECT_EQ(second, kNoHidLock);
  EXPECT_EQ(hid.LockDevice(kUpperPath, second), HidStatus::Busy);

  HidLock other = kNoHidLock;
  EXPECT_EQ(hid.LockDevice(kOtherPath, other), HidStatus::Ok);  // a second controller is free
  hid.UnlockDevice(other);

  hid.UnlockDevice(first);
  EXPECT_EQ(hid.LockDevice(kUpperPath, second), HidStatus::Ok);
  hid.UnlockDevice(second);
  hid.UnlockDevice(second);  // released already: ignored
  hid.UnlockDevice(kNoHidLock);
}

TEST(WindowsHidLock, ReleasedFromAnotherThreadThanTheOneThatTookIt) {
  platform::IHid& hid = platform::SystemHid();
  HidLock lock = kNoHidLock;
  std::thread([&] { ASSERT_EQ(hid.LockDevice(kPath, lock), HidStatus::Ok); }).join();
  HidLock again = kNoHidLock;
  EXPECT_EQ(hid.LockDevice(kPath, again), HidStatus::Busy);
  std::thread([&] { hid.UnlockDevice(lock); }).join();
  EXPECT_EQ(hid.LockDevice(kPath, again), HidStatus::Ok);
  hid.UnlockDevice(again);
}

TEST(WindowsHidLock, APathThatNamesNoDeviceCannotBeLocked) {
  HidLock lock = kNoHidLock;
  EXPECT_EQ(platform::SystemHid().LockDevice("not a device path", lock), HidStatus::Gone);
  EXPECT_EQ(lock, kNoHidLock);
}

}  // namespace
