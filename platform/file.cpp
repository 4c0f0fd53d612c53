// What every system's file reads share: the loops around the backend's one
// read.
#include "platform/file.h"

namespace platform {

FileReadResult ReadOnlyFile::Read(std::span<std::uint8_t> buffer) {
  FileReadResult result;
  if (m_fd < 0) {
    result.failed = true;
    return result;
  }
  while (result.bytes < buffer.size()) {
    const long got = ReadSome(buffer.data() + result.bytes, buffer.size() - result.bytes);
    if (got < 0) {
      result.failed = true;
      break;
    }
    if (got == 0) break;  // end of file
    result.bytes += static_cast<std::size_t>(got);
  }
  return result;
}

bool ReadToEnd(const std::function<long(char* chunk, std::size_t size)>& readSome, std::size_t maxBytes,
               std::string& out) {
  try {
    char chunk[65536];
    for (;;) {
      const long got = readSome(chunk, sizeof chunk);
      if (got < 0) break;
      if (got == 0) return true;
      if (out.size() + static_cast<std::size_t>(got) > maxBytes) break;  // the file grew while we read it
      out.append(chunk, static_cast<std::size_t>(got));
    }
  } catch (...) {  // out of memory
  }
  out.clear();
  return false;
}

}  // namespace platform
