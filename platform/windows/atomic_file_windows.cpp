// Whole-file reads, replacements and appends on Windows, with the
// ANSI-code-page paths the private-profile calls take. The replacement goes
// to a temporary file in the same folder, is flushed, and takes the old
// file's place with ReplaceFileA (which keeps the old file's attributes and
// security) or, for a new file, MoveFileExA with write-through.
//
// Links: a reparse point (a symbolic link, a junction) at the path is never
// followed, by anyone. Telling whose link it is, and whether the caller is
// an administrator, would take more than it is worth for the station
// folder; every open uses FILE_FLAG_OPEN_REPARSE_POINT and checks the handle,
// so a link swapped in after a check is refused as well.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/windows/win_rules.h"

namespace platform {

static_assert(win::kFileAttributeReadOnly == FILE_ATTRIBUTE_READONLY &&
              win::kFileAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY &&
              win::kFileAttributeReparsePoint == FILE_ATTRIBUTE_REPARSE_POINT);

namespace {

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : m_h(h) {}
  ~Handle() {
    if (m_h != INVALID_HANDLE_VALUE) ::CloseHandle(m_h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return m_h; }
  bool Close() {
    const HANDLE h = m_h;
    m_h = INVALID_HANDLE_VALUE;
    return h == INVALID_HANDLE_VALUE || ::CloseHandle(h) != 0;
  }

 private:
  HANDLE m_h;
};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The folder part of a path, ending in its separator ("" for a bare name).
// Double-byte characters hold no separator bytes in their second byte only
// in some code pages, so the walk steps over whole characters.
std::string FolderPrefix(const std::string& path) {
  std::size_t cut = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (::IsDBCSLeadByte(static_cast<BYTE>(path[i])) && i + 1 < path.size()) {
      ++i;
      continue;
    }
    if (IsSeparator(path[i]) || path[i] == ':') cut = i + 1;
  }
  return path.substr(0, cut);
}

}  // namespace

// The file's own name is cut, at a whole character, where the whole would
// pass the system's limit on a name (a long program name).
std::string TemporaryNameOf(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp%lu-%u-%llx", static_cast<unsigned long>(::GetCurrentProcessId()),
                counter++, static_cast<unsigned long long>(::GetTickCount64()));
  const std::string folder = FolderPrefix(target);
  std::string name = target.substr(folder.size());
  const std::size_t room = kMaxFileNameBytes - 1 - std::strlen(suffix);
  if (name.size() > room) {
    std::size_t cut = 0;
    for (std::size_t i = 0; i < name.size();) {
      const std::size_t step = ::IsDBCSLeadByte(static_cast<BYTE>(name[i])) && i + 1 < name.size() ? 2 : 1;
      if (i + step > room) break;
      i += step;
      cut = i;
    }
    name.resize(cut);
  }
  return folder + "." + name + suffix;
}

namespace {

bool WriteAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = data.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

// An open handle names a file on disk that is neither a folder nor a link.
bool IsPlainFile(HANDLE h, BY_HANDLE_FILE_INFORMATION* out = nullptr) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info)) return false;
  if (!win::IsPlainFileAttributes(info.dwFileAttributes)) return false;
  if (out != nullptr) *out = info;
  return true;
}

unsigned long long SizeOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

// The fallback for a folder that takes no new files: overwrite from the
// start and cut what is left of the old contents.
bool WriteInPlace(const std::string& target, std::string_view contents) {
  Handle h(::CreateFileA(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE || !IsPlainFile(h.get())) return false;
  if (!WriteAll(h.get(), contents) || !::SetEndOfFile(h.get()) || !::FlushFileBuffers(h.get())) return false;
  return h.Close();
}

}  // namespace

FileReadStatus ReadWholeFile(const std::string& path, std::string& out, Links links, std::size_t lastBytes,
                             unsigned long long* fileSize) {
  out.clear();
  if (path.empty() || path.find('\0') != std::string::npos) return FileReadStatus::kError;
  // Others may go on writing, replacing or deleting the file while we read.
  // Without FILE_FLAG_OPEN_REPARSE_POINT the system opens what a link leads to.
  const DWORD reparse = links == Links::kFollow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT;
  Handle h(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | reparse, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileReadStatus::kMissing
                                                                          : FileReadStatus::kError;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!IsPlainFile(h.get(), &info)) return FileReadStatus::kError;
  unsigned long long size = SizeOf(info);
  if (fileSize) *fileSize = size;
  if (lastBytes > 0 && size > lastBytes) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(size - lastBytes);
    if (!::SetFilePointerEx(h.get(), to, nullptr, FILE_BEGIN)) return FileReadStatus::kError;
    size = lastBytes;
  }
  if (size > kMaxProfileBytes) return FileReadStatus::kError;

  try {
    out.reserve(static_cast<std::size_t>(size));
  } catch (...) {  // out of memory
    return FileReadStatus::kError;
  }
  const HANDLE raw = h.get();
  // With lastBytes, the end as it was: a file that grows meanwhile is not
  // read further.
  std::size_t left = lastBytes > 0 ? lastBytes : kMaxProfileBytes + 1;
  const bool read = ReadToEnd(
      [raw, &left](char* chunk, std::size_t room) -> long {
        if (left == 0) return 0;
        DWORD got = 0;
        if (!::ReadFile(raw, chunk, static_cast<DWORD>(room < left ? room : left), &got, nullptr)) return -1;
        left -= got;
        return static_cast<long>(got);
      },
      kMaxProfileBytes, out);
  return read ? FileReadStatus::kOk : FileReadStatus::kError;
}

bool ReplaceFileContents(const std::string& path, std::string_view contents) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  try {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (!exists) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_NOT_FOUND) return false;  // a missing folder, or refused
    } else if (!win::IsReplaceableAttributes(attributes)) {
      // A folder; a read-only file, which stays as it is although a rename
      // could replace it; a link or junction, whose target would stay as it
      // was with a file in the link's place. Refused.
      return false;
    }

    std::string temporary;
    HANDLE raw = INVALID_HANDLE_VALUE;
    DWORD createError = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      temporary = TemporaryNameOf(path);
      raw = ::CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN,
                          nullptr);
      if (raw != INVALID_HANDLE_VALUE) break;
      createError = ::GetLastError();
      if (createError != ERROR_FILE_EXISTS && createError != ERROR_ALREADY_EXISTS) break;
    }
    if (raw == INVALID_HANDLE_VALUE) {
      // Only a folder that refuses us (or a path too long for any new name
      // in it) sends the write in place.
      const bool refused = createError == ERROR_ACCESS_DENIED || createError == ERROR_FILENAME_EXCED_RANGE;
      return refused && exists && WriteInPlace(path, contents);
    }
    Handle h(raw);
    bool ok = WriteAll(h.get(), contents) && ::FlushFileBuffers(h.get());
    ok = h.Close() && ok;
    if (ok) {
      // The replacement takes the old file's attributes; the temporary's
      // hidden bit must not survive into a new file.
      if (exists) {
        ok = ::ReplaceFileA(path.c_str(), temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                            nullptr, nullptr) != 0;
        // Some file systems (network shares among them) have no ReplaceFile.
        if (!ok) {
          ::SetFileAttributesA(temporary.c_str(), attributes);
          ok = ::MoveFileExA(temporary.c_str(), path.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        }
      } else {
        ::SetFileAttributesA(temporary.c_str(), FILE_ATTRIBUTE_NORMAL);
        ok = ::MoveFileExA(temporary.c_str(), path.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
      }
    }
    if (!ok) {
      ::DeleteFileA(temporary.c_str());
      return false;
    }
    return true;
  } catch (...) {  // out of memory for the names
    return false;
  }
}

bool WriteFileInPlace(const std::string& path, std::optional<std::string_view> contents, bool create) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  // OPEN_ALWAYS makes a missing file with the folder's inherited security.
  Handle h(::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, create ? OPEN_ALWAYS : OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE || !IsPlainFile(h.get())) return false;
  if (contents) {
    // Cut to nothing first, so that a crash leaves a prefix of `contents`.
    if (!::SetEndOfFile(h.get()) || !::FlushFileBuffers(h.get())) return false;
    if (!WriteAll(h.get(), *contents) || !::FlushFileBuffers(h.get())) return false;
  }
  return h.Close();
}

std::string FileIdentityOf(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::string();
  Handle h(::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (h.get() == INVALID_HANDLE_VALUE || !IsPlainFile(h.get(), &info)) return std::string();
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) + ":" +
         std::to_string(info.nFileIndexLow);
}

bool RunsAsRoot() { return false; }  // no such user; the installer's folder rights decide

bool AppendToFile(const std::string& path, std::string_view line,
                  const std::function<bool(std::string_view)>& onlyAfter) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  if (line.size() >= 0x7FFFFFFF) return false;  // one WriteFile call
  try {
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end
    // of the file as one piece, so appends of other writers that do not
    // take the lock land before or after it, never inside it. Read access
    // only to look at the last byte; a file we may only append to gets the
    // line feed of our own.
    // With onlyAfter a new file is made only as new.
    const DWORD disposition = onlyAfter && ::GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES
                                  ? CREATE_NEW
                                  : (onlyAfter ? OPEN_EXISTING : OPEN_ALWAYS);
    HANDLE raw = ::CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE, kShare, nullptr,
                               disposition, kFlags, nullptr);
    DWORD openError = ::GetLastError();
    bool readable = true;
    if (raw == INVALID_HANDLE_VALUE && openError == ERROR_ACCESS_DENIED) {
      readable = false;
      raw = ::CreateFileA(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShare, nullptr, disposition, kFlags,
                          nullptr);
      openError = ::GetLastError();
    }
    if (raw == INVALID_HANDLE_VALUE) return false;
    const bool made = disposition == CREATE_NEW ||
                      (disposition == OPEN_ALWAYS && openError != ERROR_ALREADY_EXISTS);  // made just now
    Handle h(raw);
    BY_HANDLE_FILE_INFORMATION info{};
    // The read-only bit is respected here as in a replacement, whoever
    // could override it.
    if (!IsPlainFile(h.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) return false;
    const unsigned long long size = SizeOf(info);
    if (onlyAfter && !made) {
      if (!readable) return false;
      const unsigned long long want = size < kLastLineBytes ? size : kLastLineBytes;
      std::string tail(static_cast<std::size_t>(want), '\0');
      DWORD got = 0;
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(size - want);
      at.OffsetHigh = static_cast<DWORD>((size - want) >> 32);
      if (want > 0 && (!::ReadFile(h.get(), tail.data(), static_cast<DWORD>(want), &got, &at) || got != want))
        return false;
      if (!onlyAfter(LastLineOf(tail))) return false;
    }

    std::string data;
    if (size > 0) {
      char last = '\n';
      DWORD got = 0;
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(size - 1);
      at.OffsetHigh = static_cast<DWORD>((size - 1) >> 32);
      // Unreadable: a line feed of our own is the safe side, since a blank
      // line costs a reader nothing.
      if (!readable || !::ReadFile(h.get(), &last, 1, &got, &at) || got != 1 || last != '\n') data = "\n";
    }
    data.append(line);

    DWORD written = 0;
    const bool whole =
        ::WriteFile(h.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
        written == data.size();
    if (!whole) {
      if (written > 0) {
        // The append handle may not cut the file: a second one, on the very
        // file checked above, cuts it back to where it ended before.
        Handle cut(
            ::CreateFileA(path.c_str(), GENERIC_WRITE, kShare, nullptr, OPEN_EXISTING, kFlags, nullptr));
        BY_HANDLE_FILE_INFORMATION same{};
        if (cut.get() != INVALID_HANDLE_VALUE && IsPlainFile(cut.get(), &same) &&
            same.dwVolumeSerialNumber == info.dwVolumeSerialNumber &&
            same.nFileIndexHigh == info.nFileIndexHigh && same.nFileIndexLow == info.nFileIndexLow) {
          FILE_END_OF_FILE_INFO end{};
          end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
          ::SetFileInformationByHandle(cut.get(), FileEndOfFileInfo, &end, sizeof end);
        }
      }
      // A journal this write made and could not fill is not left empty
      // (under the caller's lock nobody else can have made it meanwhile).
      if (made && size == 0) {
        h.Close();
        ::DeleteFileA(path.c_str());
      }
      return false;
    }
    if (!::FlushFileBuffers(h.get())) return false;
    return h.Close();
  } catch (...) {  // out of memory
    return false;
  }
}

}  // namespace platform
