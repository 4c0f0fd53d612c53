// Whole-file reads and replacements on Windows, with the ANSI-code-page
// paths the private-profile calls take. The replacement goes to a
// temporary file in the same folder, is flushed, and takes the old file's
// place with ReplaceFileA (which keeps the old file's attributes and
// security) or, for a new file, MoveFileExA with write-through.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/atomic_file.h"

namespace platform {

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

std::string TemporaryName(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp%lu-%u-%llx", static_cast<unsigned long>(::GetCurrentProcessId()),
                counter++, static_cast<unsigned long long>(::GetTickCount64()));
  const std::string folder = FolderPrefix(target);
  return folder + "." + target.substr(folder.size()) + suffix;
}

bool WriteAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = data.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

// The fallback for a folder that takes no new files: overwrite from the
// start and cut what is left of the old contents.
bool WriteInPlace(const std::string& target, std::string_view contents) {
  Handle h(::CreateFileA(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return false;
  if (!WriteAll(h.get(), contents) || !::SetEndOfFile(h.get()) || !::FlushFileBuffers(h.get())) return false;
  return h.Close();
}

}  // namespace

FileReadStatus ReadWholeFile(const std::string& path, std::string& out) {
  out.clear();
  if (path.empty() || path.find('\0') != std::string::npos) return FileReadStatus::kError;
  // Others may go on writing, replacing or deleting the file while we read.
  Handle h(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileReadStatus::kMissing
                                                                          : FileReadStatus::kError;
  }
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return FileReadStatus::kError;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return FileReadStatus::kError;
  const unsigned long long size =
      (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > kMaxProfileBytes) return FileReadStatus::kError;

  try {
    out.reserve(static_cast<std::size_t>(size));
    char chunk[65536];
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(h.get(), chunk, sizeof chunk, &got, nullptr)) {
        out.clear();
        return FileReadStatus::kError;
      }
      if (got == 0) break;
      if (out.size() + got > kMaxProfileBytes) {  // the file grew while we read it
        out.clear();
        return FileReadStatus::kError;
      }
      out.append(chunk, got);
    }
  } catch (...) {  // out of memory
    out.clear();
    return FileReadStatus::kError;
  }
  return FileReadStatus::kOk;
}

bool ReplaceFileContents(const std::string& path, std::string_view contents) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  try {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (!exists) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_NOT_FOUND) return false;  // a missing folder, or refused
    } else {
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
      // A read-only file stays as it is, although a rename could replace it.
      if (attributes & FILE_ATTRIBUTE_READONLY) return false;
      // A link or junction: replacing it would put a file where the link
      // was and leave its target as it was. Refused.
      if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
    }

    std::string temporary;
    HANDLE raw = INVALID_HANDLE_VALUE;
    DWORD createError = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      temporary = TemporaryName(path);
      raw = ::CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN,
                          nullptr);
      if (raw != INVALID_HANDLE_VALUE) break;
      createError = ::GetLastError();
      if (createError != ERROR_FILE_EXISTS && createError != ERROR_ALREADY_EXISTS) break;
    }
    if (raw == INVALID_HANDLE_VALUE) {
      // Only a folder that refuses us sends the write in place.
      return createError == ERROR_ACCESS_DENIED && exists && WriteInPlace(path, contents);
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

}  // namespace platform
