// The lock file on Windows: a byte-range lock (LockFileEx) on a handle that
// shares everything, so readers, the replacement by ReplaceFileA and other
// lockers all still open the file. The system drops the lock with the
// handle, and with the process however it ends. A folder's lock is a named
// mutex, since a folder's handle takes no byte-range lock.
#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <algorithm>
#include <cstdio>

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
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr, OPEN_EXISTING, kFlags,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_NOT_FOUND && mayCreate &&
      MakeLockFile(path, 0) != LockFileMade::kRefused)
    h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr, OPEN_EXISTING, kFlags,
                      nullptr);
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

// The mutex that stands for the folder: named by the folder's volume and
// file ID, so every spelling of its path (case, short names, a trailing
// separator) meets the same one.
bool FolderMutexName(const std::string& folder, std::string& name) {
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE h = ::CreateFileA(folder.c_str(), FILE_READ_ATTRIBUTES, kShare, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok =
      ::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  ::CloseHandle(h);
  if (!ok) return false;
  char text[96];
  std::snprintf(text, sizeof text, "Global\\fwupgrade-folder-%08lx-%08lx%08lx",
                static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow));
  name = text;
  return true;
}

}  // namespace

LockFileKind ExamineLockFile(const std::string& lockPath) {
  if (lockPath.empty() || lockPath.find('\0') != std::string::npos) return LockFileKind::kUnusable;
  const DWORD attributes = ::GetFileAttributesA(lockPath.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? LockFileKind::kMissing : LockFileKind::kUnusable;
  }
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return LockFileKind::kUnusable;
  return LockFileKind::kUsable;
}

unsigned LockFileModeIn(const std::string& /*folder*/) { return 0; }

LockFileMade MakeLockFile(const std::string& lockPath, unsigned /*mode*/, const char* /*group*/) {
  if (lockPath.empty() || lockPath.find('\0') != std::string::npos) return LockFileMade::kRefused;
  // The folder's inherited security is the lock file's: no mode to set.
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE h = ::CreateFileA(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? LockFileMade::kExists
                                                                       : LockFileMade::kRefused;
  }
  ::CloseHandle(h);
  return LockFileMade::kMade;
}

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

CFileLock::CFileLock(Folder, const std::string& folder, std::chrono::milliseconds wait) {
  std::string name;
  if (folder.empty() || folder.find('\0') != std::string::npos || !FolderMutexName(folder, name)) return;
  // Every user who may write the folder may take its mutex, whoever made
  // it first: synchronize and modify-state for authenticated users.
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;0x00100001;;;AU)(A;;GA;;;SY)(A;;GA;;;BA)",
                                                             SDDL_REVISION_1, &descriptor, nullptr))
    security.lpSecurityDescriptor = descriptor;
  HANDLE mutex = ::CreateMutexA(descriptor ? &security : nullptr, FALSE, name.c_str());
  if (mutex == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED)
    mutex = ::OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
  if (descriptor) ::LocalFree(descriptor);
  if (mutex == nullptr) return;
  m_hFile = reinterpret_cast<std::intptr_t>(mutex);
  m_mutex = true;
  // Owned by this thread: a holder that ends leaves it abandoned, and the
  // next waiter gets it.
  const DWORD got = ::WaitForSingleObject(mutex, static_cast<DWORD>(std::max<long long>(0, wait.count())));
  if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED)
    m_status = FileLockStatus::kLocked;
  else if (got == WAIT_TIMEOUT)
    m_status = FileLockStatus::kTimedOut;
}

CFileLock::~CFileLock() {
  if (m_hFile == -1) return;
  const HANDLE h = reinterpret_cast<HANDLE>(m_hFile);
  if (m_mutex) {
    if (m_status == FileLockStatus::kLocked) ::ReleaseMutex(h);
    ::CloseHandle(h);
    return;
  }
  if (m_status == FileLockStatus::kLocked) {
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    ::UnlockFileEx(h, 0, 1, 0, &at);
  }
  ::CloseHandle(h);
}

}  // namespace platform
