// What caller_file_linux.cpp prepared for a path, for the other file
// backends of this folder (file_linux.cpp, atomic_file_linux.cpp).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/caller_file.h"

namespace platform {

struct PreparedEntry {
  CallerUse use = CallerUse::kRead;
  int fd = -1;          // the file itself, opened for the user a program acts for
  int folder = -1;      // or the folder it lies in, reached without links (root for itself) ...
  std::string name;     // ... and its name there
  bool denied = false;  // the user may not open it: every open fails
  bool made = false;    // the preparation made the file (it is new and empty)
};

// The entry prepared for `path`; its descriptors stay the registry's (open
// until ForgetPreparedFiles). False when nothing was prepared.
bool FindPrepared(const std::string& path, PreparedEntry& out);

// Whether the last line of the very file open at `fd` (whose status is
// `st`) is one `onlyAfter` takes; false when it cannot be read.
bool LastLineAccepted(int fd, const struct stat& st, const std::function<bool(std::string_view)>& onlyAfter);

}  // namespace platform
