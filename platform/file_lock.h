// An exclusive lock between programs (and threads) that read, change and
// replace the same small file: the result log and the run journal.
//
// The lock is taken on a separate lock file, "<file>.lock" beside the file,
// because replacing the file by rename gives it a new identity: a lock on
// the old file would not stop a writer that opened the new one. The lock
// file is made on first use and stays (removing it would let two writers
// lock two different lock files); its contents are never read or written.
//
// The lock is advisory: it binds every writer of this program, on any
// front end, not other programs. The system releases it when its holder
// ends for any reason, a crash or SIGKILL included, so a dead writer never
// leaves the file locked. One backend per operating system
// (linux/file_lock_linux.cpp, windows/file_lock_windows.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// How long a writer waits for the lock before it gives up: several writers
// take it in turn within milliseconds, so only a holder that hangs makes
// anyone wait this long.
inline constexpr std::chrono::milliseconds kFileLockWait{5000};

enum class FileLockStatus {
  kLocked,      // held until the object goes
  kTimedOut,    // another holder kept it for the whole wait
  kNoLockFile,  // the lock file cannot be made or opened, or is not a regular file
};

// For the backends: whether one try for the lock got it, found it held by
// another, or cannot lock this file at all (a file system without locks).
enum class LockTry { kLocked, kHeld, kUnsupported };

// The wait every backend uses: tries `tryLock` until it locks, the lock
// cannot be had, or `wait` has passed, pausing from 0.2 ms doubling up to
// 10 ms between tries, so the wait stays bounded without a signal and a
// lock released at once is had at once. kLocked, kTimedOut, or kNoLockFile
// for a file that cannot be locked.
FileLockStatus WaitForLock(const std::function<LockTry()>& tryLock, std::chrono::milliseconds wait);

// The lock file that guards `file`: `file` + ".lock".
std::string LockFileOf(const std::string& file);

class CFileLock {
 public:
  // Opens the lock file at `lockPath` (making it, 0666 less the umask, when
  // `mayCreate` and it is missing) and waits up to `wait` for the exclusive
  // lock on it. A symbolic link at `lockPath` is never followed, and
  // nothing that is not a regular file is opened without blocking on it.
  // A lock file we may only read still locks.
  explicit CFileLock(const std::string& lockPath, bool mayCreate = true,
                     std::chrono::milliseconds wait = kFileLockWait);
  ~CFileLock();
  CFileLock(const CFileLock&) = delete;
  CFileLock& operator=(const CFileLock&) = delete;

  FileLockStatus Status() const { return m_status; }
  bool IsLocked() const { return m_status == FileLockStatus::kLocked; }

 private:
  std::intptr_t m_hFile = -1;  // the system's handle of the open lock file
  FileLockStatus m_status = FileLockStatus::kNoLockFile;
};

// Takes the lock that guards `file`: on LockFileOf(file), or, where no lock
// file can be made there (a folder that takes no new files), on `file`
// itself, which such a folder forces every writer to rewrite in place, so
// it keeps its identity. Writers of `file` and of files that must change
// together with it (the run journal beside the log) all take this lock.
class CGuardLock {
 public:
  explicit CGuardLock(const std::string& file, std::chrono::milliseconds wait = kFileLockWait);
  bool IsLocked() const { return m_lock->IsLocked(); }
  FileLockStatus Status() const { return m_lock->Status(); }

 private:
  std::optional<CFileLock> m_lock;  // always set once constructed
};

}  // namespace platform
