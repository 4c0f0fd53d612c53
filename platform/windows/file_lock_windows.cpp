// The lock file on Windows: a byte-range lock (LockFileEx) on a handle that
// shares everything, so readers, the replacement by ReplaceFileA and other
// lockers all still open the file. The system drops the lock with the
// handle, and with the process however it ends.
#include <windows.h>

#include "platform/file_lock.h"

namespace platform {

namespace {

// Byte-range locks on Windows are mandatory: a locked byte cannot be read or
// written through any other handle. The byte locked lies far beyond any
// size a guarded file may reach (kMaxProfileBytes), so where the lock has to
// be taken on the guarded file itself, its readers and writers still get
// every byte of it.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockOffsetLow = 0;

HANDLE OpenLockFile(const std::string& path, bool mayCreate) {
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // FILE_FLAG_OPEN_REPARSE_POINT: a link put in the lock file's place is
  // opened as itself, and refused below, never followed.
  constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr,
                           mayCreate ? OPEN_ALWAYS : OPEN_EXISTING, kFlags, nullptr);
  // A read-only lock file (or one whose security lets us only read) still
  // locks: LockFileEx takes a handle with read access alone.
  if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED)
    h = ::CreateFileA(path.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING, kFlags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    ::CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

}  // namespace

CFileLock::CFileLock(const std::string& lockPath, bool mayCreate, std::chrono::milliseconds wait) {
  if (lockPath.empty() || lockPath.find('\0') != std::string::npos) return;
  const HANDLE h = OpenLockFile(lockPath, mayCreate);
  if (h == INVALID_HANDLE_VALUE) return;
  m_hFile = reinterpret_cast<std::intptr_t>(h);
  // The lock belongs to the handle, so two threads of one program, each with
  // a lock of its own, exclude each other as two programs do. Polling with
  // LOCKFILE_FAIL_IMMEDIATELY keeps the wait bounded.
  m_status = WaitForLock(
      [h] {
        OVERLAPPED at{};
        at.Offset = kLockOffsetLow;
        at.OffsetHigh = kLockOffsetHigh;
        if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
          return LockTry::kLocked;
        const DWORD error = ::GetLastError();
        // Anything else: a file system without locks.
        return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? LockTry::kHeld
                                                                          : LockTry::kUnsupported;
      },
      wait);
}

CFileLock::~CFileLock() {
  if (m_hFile == -1) return;
  const HANDLE h = reinterpret_cast<HANDLE>(m_hFile);
  if (m_status == FileLockStatus::kLocked) {
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    ::UnlockFileEx(h, 0, 1, 0, &at);
  }
  ::CloseHandle(h);
}

}  // namespace platform
