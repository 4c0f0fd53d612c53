// Where a path's last part begins, by the system's own separators: '/' on
// Linux, where a backslash is an ordinary file-name character; '\\' and '/'
// on Windows. The search walks whole characters of the process code page,
// so the 0x5C trail byte of a double-byte character never separates.
#pragma once

#include <string_view>

namespace platform {

// The characters that separate the parts of a path on this system.
std::string_view PathSeparators();

// Index of the last separator in `path`, or -1 when it has none.
int FindLastPathSeparator(std::string_view path);

}  // namespace platform
