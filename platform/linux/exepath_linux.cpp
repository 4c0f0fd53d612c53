#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/exepath.h"

namespace platform {

std::string ExecutablePath() {
  // readlink does not say whether it truncated, so grow the buffer until the
  // answer is shorter than it.
  std::vector<char> buffer(512);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < buffer.size()) {
      std::string path(buffer.data(), static_cast<std::size_t>(n));
      // An executable replaced or removed while it runs reads as
      // "<path> (deleted)"; its files still belong beside the old path.
      constexpr std::string_view kDeleted = " (deleted)";
      struct stat st;
      if (path.ends_with(kDeleted) && ::stat(path.c_str(), &st) != 0)
        path.resize(path.size() - kDeleted.size());
      return path;
    }
    if (buffer.size() >= (std::size_t{1} << 20)) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform
