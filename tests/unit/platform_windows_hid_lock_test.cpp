// The Windows device lock on the system's own backend: a named mutex per
// device instance. No controller is needed: an interface path that is not
// (or no longer) present is locked by the instance ID it names.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

#include "platform/hid.h"
#include "platform/windows/win_rules.h"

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

// Another program may make an object of another kind under the lock's name
// first (an event): then nobody can have the lock, and nothing may be
// written, until it is gone. A mutex another holder has is busy, with its
// maker named where the system tells it.
TEST(WindowsHidLock, AnObjectOfAnotherKindAtTheNameKeepsTheLockFromEveryone) {
  platform::IHid& hid = platform::SystemHid();
  const std::string name = platform::win::DeviceLockName(platform::win::InstanceIdOfInterfacePath(kPath));
  HANDLE squatter = ::CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(squatter, nullptr) << ::GetLastError();
  HidLock lock = kNoHidLock;
  std::string why;
  EXPECT_EQ(hid.TakeDeviceLock(kPath, lock, why), HidStatus::Other);
  EXPECT_EQ(lock, kNoHidLock);
  EXPECT_NE(why.find("is taken by an object that is not a lock"), std::string::npos) << why;
  EXPECT_NE(why.find(name), std::string::npos) << why;
  EXPECT_EQ(hid.TakeDeviceLock(kUpperPath, lock, why), HidStatus::Other) << "every spelling alike";
  ::CloseHandle(squatter);
  ASSERT_EQ(hid.TakeDeviceLock(kPath, lock, why), HidStatus::Ok) << why;
  hid.UnlockDevice(lock);
}

TEST(WindowsHidLock, AHeldMutexIsBusyAndSaysSo) {
  platform::IHid& hid = platform::SystemHid();
  const std::string name = platform::win::DeviceLockName(platform::win::InstanceIdOfInterfacePath(kPath));
  // Held by another thread, as another program would: a mutex is its
  // owning thread's.
  HANDLE taken = nullptr;
  HANDLE release = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE ready = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread holder([&] {
    taken = ::CreateMutexA(nullptr, TRUE, name.c_str());
    ::SetEvent(ready);
    ::WaitForSingleObject(release, INFINITE);
    ::ReleaseMutex(taken);
    ::CloseHandle(taken);
  });
  ::WaitForSingleObject(ready, INFINITE);
  HidLock lock = kNoHidLock;
  std::string why;
  EXPECT_EQ(hid.TakeDeviceLock(kPath, lock, why), HidStatus::Busy);
  EXPECT_NE(why.find("the lock " + name + " is held"), std::string::npos) << why;
  ::SetEvent(release);
  holder.join();
  ::CloseHandle(release);
  ::CloseHandle(ready);
}

TEST(WindowsHidLock, APathThatNamesNoDeviceCannotBeLocked) {
  HidLock lock = kNoHidLock;
  EXPECT_EQ(platform::SystemHid().LockDevice("not a device path", lock), HidStatus::Gone);
  EXPECT_EQ(lock, kNoHidLock);
}

}  // namespace
