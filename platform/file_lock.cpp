#include "platform/file_lock.h"

namespace platform {

std::string LockFileOf(const std::string& file) { return file + ".lock"; }

CGuardLock::CGuardLock(const std::string& file, std::chrono::milliseconds wait) {
  m_lock.emplace(LockFileOf(file), true, wait);
  if (m_lock->Status() != FileLockStatus::kNoLockFile) return;
  m_lock.reset();
  m_lock.emplace(file, false, wait);
}

}  // namespace platform
