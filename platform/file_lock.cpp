#include "platform/file_lock.h"

#include <algorithm>
#include <thread>

#include "platform/path.h"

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

std::string FolderOfPath(const std::string& path) {
  const int separator = FindLastPathSeparator(path);
  if (separator < 0) return ".";
  if (separator == 0) return path.substr(0, 1);  // the root
  return path.substr(0, static_cast<std::size_t>(separator));
}

CGuardLock::CGuardLock(const std::string& file, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto left = [&] {
    const auto now = std::chrono::steady_clock::now();
    return now >= deadline ? std::chrono::milliseconds(0)
                           : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  };
  if (file.empty()) return;
  const std::string lockFile = LockFileOf(file);
  const std::string folder = FolderOfPath(file);
  // A few rounds: the lock file can appear (made by another writer) while
  // this one waits for the folder; then the lock file is the lock.
  for (int round = 0; round < 4; ++round) {
    m_folder.reset();
    m_lock.reset();
    LockFileKind kind = ExamineLockFile(lockFile);
    if (kind == LockFileKind::kUsable) {
      m_lockPath = lockFile;
      m_lock.emplace(lockFile, false, left());
      m_status = m_lock->Status();
      return;
    }
    // No lock file, or one nobody may use: the folder, and, while holding
    // it, a second look.
    m_lockPath = folder;
    m_folder.emplace(CFileLock::Folder{}, folder, left());
    m_status = m_folder->Status();
    if (!m_folder->IsLocked()) return;
    kind = ExamineLockFile(lockFile);
    if (kind == LockFileKind::kUsable) continue;
    if (kind == LockFileKind::kUnusable) return;  // the folder is the lock
    const LockFileMade made = MakeLockFile(lockFile, LockFileModeIn(folder));
    if (made == LockFileMade::kRefused) return;  // a folder that takes no new files: the folder is the lock
    if (made == LockFileMade::kExists) continue;
    // Made: from now on every writer takes the lock file. Taken before the
    // folder is let go, so that no writer that waits for the folder now
    // writes beside this one.
    m_lockPath = lockFile;
    m_lock.emplace(lockFile, false, left());
    m_status = m_lock->Status();
    m_folder.reset();
    return;
  }
  m_folder.reset();
  m_lock.reset();
  m_status = FileLockStatus::kTimedOut;  // the lock file kept changing under us
}

std::string CGuardLock::Problem() const {
  switch (m_status) {
    case FileLockStatus::kLocked:
      return std::string();
    case FileLockStatus::kTimedOut:
      return "another program holds the lock " + m_lockPath;
    case FileLockStatus::kNoLockFile:
      break;
  }
  return m_lockPath.empty() ? std::string("no file to lock") : "the lock " + m_lockPath + " cannot be used";
}

}  // namespace platform
