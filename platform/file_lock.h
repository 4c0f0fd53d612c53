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

// The mode a new lock file in `folder` gets, whatever the umask (Linux):
// read and write for its owner and group (the station's group, which a
// set-group-ID folder gives every new file), and for others only where the
// folder lets others make files anyway. Nobody who may not write the folder
// can open the lock file, so nobody outside can hold it. Windows: 0 (the
// folder's inherited security is the file's).
unsigned LockFileModeIn(const std::string& folder);

// What is at a lock file's name, judged the same way by every writer, so
// that all of them agree on which lock they take:
//   kUsable: a lock file (Linux: a regular file, no link, whose permission
//     bits for group and others are those LockFileModeIn gives; Windows: a
//     file, no folder or reparse point);
//   kMissing: nothing;
//   kUnusable: anything else (a folder, a FIFO, a link, a file outsiders
//     may open or the group may not, a name too long for the system).
enum class LockFileKind { kUsable, kMissing, kUnusable };
LockFileKind ExamineLockFile(const std::string& lockPath);

// Makes the lock file at `lockPath` with the permission bits `mode` so that
// it appears with them at once (Linux: whatever the umask, made under
// another name and linked into place; the group follows a set-group-ID
// folder, or is `group` where that group exists and this user may give
// it): no writer ever sees it half made.
enum class LockFileMade { kMade, kExists, kRefused };
LockFileMade MakeLockFile(const std::string& lockPath, unsigned mode, const char* group = nullptr);

class CFileLock {
 public:
  // Opens the lock file at `lockPath` (making it with MakeLockFile, with
  // LockFileModeIn its folder, when `mayCreate` and it is missing) and waits up to `wait` for the exclusive
  // lock on it. A symbolic link at `lockPath` is never followed, and
  // nothing that is not a regular file is opened without blocking on it.
  // A lock file we may only read still locks.
  explicit CFileLock(const std::string& lockPath, bool mayCreate = true,
                     std::chrono::milliseconds wait = kFileLockWait);

  // The lock of the folder `folder` itself (Linux: flock on the folder's
  // descriptor; Windows: a named mutex for the folder's file ID), which
  // nobody can replace or put anything in the place of.
  struct Folder {};
  CFileLock(Folder, const std::string& folder, std::chrono::milliseconds wait = kFileLockWait);

  ~CFileLock();
  CFileLock(const CFileLock&) = delete;
  CFileLock& operator=(const CFileLock&) = delete;

  FileLockStatus Status() const { return m_status; }
  bool IsLocked() const { return m_status == FileLockStatus::kLocked; }

 private:
  std::intptr_t m_hFile = -1;  // the system's handle of the open lock file (or folder, or mutex)
  bool m_mutex = false;        // Windows: m_hFile is a mutex held by this thread
  FileLockStatus m_status = FileLockStatus::kNoLockFile;
};

// The lock every writer of `file` and of the files that must change with it
// (the run journal beside the log) takes. Normally that is LockFileOf(file).
// Where that name holds no usable lock file (ExamineLockFile), the writers
// lock the folder instead; the log itself is never the lock, since a
// replacement by rename would take it away. The writer that makes the lock
// file does so holding the folder's lock, and every writer that found no
// lock file looks again once it holds the folder, so writers that chose the
// folder and writers that chose the lock file never write at once. A writer
// that cannot take the lock all others take (a lock file it may not open)
// reports it and must not write.
class CGuardLock {
 public:
  explicit CGuardLock(const std::string& file, std::chrono::milliseconds wait = kFileLockWait);
  bool IsLocked() const { return m_status == FileLockStatus::kLocked; }
  FileLockStatus Status() const { return m_status; }
  // What was locked or waited for: the lock file or the folder.
  const std::string& LockPath() const { return m_lockPath; }
  // Why the lock was not had, for the operator ("another program holds the
  // lock X"); empty when locked.
  std::string Problem() const;

 private:
  std::optional<CFileLock>
      m_folder;  // the folder's lock, when that is the one (or while the lock file is made)
  std::optional<CFileLock> m_lock;  // the lock file's
  FileLockStatus m_status = FileLockStatus::kNoLockFile;
  std::string m_lockPath;
};

// The folder a path lies in ("." for a bare name), by '/' and, on Windows,
// '\\' as well.
std::string FolderOfPath(const std::string& path);

}  // namespace platform
