#include <windows.h>

#include <string>
#include <vector>

#include "platform/exepath.h"

namespace platform {

std::string ExecutablePath() {
  // GetModuleFileNameA truncates silently apart from filling the buffer to
  // its end, so grow the buffer until the answer is shorter than it.
  std::vector<char> buffer(MAX_PATH + 1);
  for (;;) {
    const DWORD n = ::GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::string();
    if (n < buffer.size() - 1) return std::string(buffer.data(), n);
    if (buffer.size() >= 32768 * 4) return std::string();  // beyond the longest path Windows has
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform
