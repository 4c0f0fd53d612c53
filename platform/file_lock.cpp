#include "platform/file_lock.h"

#include <algorithm>
#include <thread>

namespace platform {

FileLockStatus WaitForLock(const std::function<LockTry()>& tryLock, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    switch (tryLock()) {
      case LockTry::kLocked:
        return FileLockStatus::kLocked;
      case LockTry::kUnsupported:
        return FileLockStatus::kNoLockFile;
      case LockTry::kHeld:
        break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return FileLockStatus::kTimedOut;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

std::string LockFileOf(const std::string& file) { return file + ".lock"; }

CGuardLock::CGuardLock(const std::string& file, std::chrono::milliseconds wait) {
  m_lock.emplace(LockFileOf(file), true, wait);
  if (m_lock->Status() != FileLockStatus::kNoLockFile) return;
  m_lock.reset();
  m_lock.emplace(file, false, wait);
}

}  // namespace platform
