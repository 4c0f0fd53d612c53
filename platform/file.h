// Read-only access to an existing regular file, as the firmware loader
// needs it: open, read the whole of a bounded buffer, close.
//
// Open refuses anything that is not a regular file (directories, FIFOs,
// device nodes, sockets) without blocking on it, so a named pipe or a
// terminal picked by mistake cannot hang the caller.
//
// While the file is open others may read it but not write it. Linux has no
// share modes; linux/file_linux.cpp explains how this is provided.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace platform {

struct FileReadResult {
  std::size_t bytes = 0;  // bytes delivered into the buffer from its start
  bool failed = false;    // the system reported an error (not just end of file)
};

class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Opens `path` for reading. False when it does not exist, is refused, is
  // not a regular file, is currently open for writing elsewhere (where the
  // system can tell), or an embedded NUL makes the path ambiguous. A file
  // already open here is closed first.
  bool Open(const std::string& path);

  bool IsOpen() const { return m_fd >= 0; }

  // Reads until `buffer` is full or the file ends, retrying interrupted
  // and short reads. On an error `bytes` counts what arrived before it.
  // On a closed file: nothing read, failed.
  FileReadResult Read(std::span<std::uint8_t> buffer);

  // Closes; harmless when nothing is open.
  void Close();

 private:
  // The backend's one read of at most `size` bytes into `at` (retrying an
  // interrupted one): the bytes read, 0 at the end of the file, -1 on an
  // error.
  long ReadSome(std::uint8_t* at, std::size_t size);

  int m_fd = -1;
};

// For the backends: appends what `readSome` reads (the bytes read into the
// chunk, 0 at the end, -1 on an error) to `out` until the end. False, with
// `out` empty, on an error, on running out of memory, or once `out` would
// pass `maxBytes` (the file grew while it was read).
bool ReadToEnd(const std::function<long(char* chunk, std::size_t size)>& readSome, std::size_t maxBytes,
               std::string& out);

}  // namespace platform
