#include "platform/mbcs.h"

#include <clocale>
#include <cstdlib>

namespace platform {

namespace {
// Byte length of the character that starts at text[i]. An invalid or
// incomplete sequence counts as one byte, so the walk always advances.
int CharLength(std::string_view text, std::size_t i) {
  const int n = std::mblen(text.data() + i, text.size() - i);
  return n > 0 ? n : 1;
}
}  // namespace

int FindCharFrom(std::string_view text, char ch, int from) {
  if (from < 0 || static_cast<std::size_t>(from) >= text.size()) return -1;
  std::mblen(nullptr, 0);  // reset the shift state
  for (std::size_t i = static_cast<std::size_t>(from); i < text.size();) {
    const int n = CharLength(text, i);
    if (n == 1 && text[i] == ch) return static_cast<int>(i);
    i += static_cast<std::size_t>(n);
  }
  return -1;
}

int FindLastChar(std::string_view text, char ch) {
  int last = -1;
  std::mblen(nullptr, 0);
  for (std::size_t i = 0; i < text.size();) {
    const int n = CharLength(text, i);
    if (n == 1 && text[i] == ch) last = static_cast<int>(i);
    i += static_cast<std::size_t>(n);
  }
  return last;
}

void UseEnvironmentCodePage() { std::setlocale(LC_CTYPE, ""); }

}  // namespace platform
