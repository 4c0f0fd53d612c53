// "Others may read but not write while it is open": the share mode of the
// open. FILE_SHARE_READ alone makes the open fail while another program
// has the file open for writing, and keeps anyone from opening it for
// writing (or deleting or renaming it) while we hold it. The handle is kept
// as a C run-time descriptor, which is what the class stores.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/file.h"

namespace platform {

namespace {
HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }
}  // namespace

ReadOnlyFile::~ReadOnlyFile() { Close(); }

bool ReadOnlyFile::Open(const std::string& path) {
  Close();
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open at all.
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // A pipe, a console or a serial port is not an image file.
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::CloseHandle(h);
    return false;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return false;
  }
  m_fd = fd;
  return true;
}

long ReadOnlyFile::ReadSome(std::uint8_t* at, std::size_t size) {
  const DWORD ask = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!::ReadFile(HandleOf(m_fd), at, ask, &got, nullptr)) return -1;
  return static_cast<long>(got);
}

void ReadOnlyFile::Close() {
  if (m_fd < 0) return;
  ::_close(m_fd);  // closes the handle too
  m_fd = -1;
}

}  // namespace platform
