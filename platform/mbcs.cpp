#include "platform/mbcs.h"

#include <clocale>
#include <cstdlib>
#include <cwchar>

namespace platform {

namespace {
// A byte that begins a multibyte character: on its own the C library finds
// it incomplete.
bool IsLeadByte(char c) {
#ifdef _WIN32
  // The Windows C library does not call a lone lead byte incomplete; it
  // has the code page's own test.
  return isleadbyte(static_cast<unsigned char>(c)) != 0;
#else
  std::mbstate_t state{};
  return std::mbrlen(&c, 1, &state) == static_cast<std::size_t>(-2);
#endif
}

// Byte length of the character that starts at text[i]. An invalid or
// incomplete sequence counts as one byte, so the walk always advances.
//
// One exception, in a double-byte code page: a lead byte followed by a byte
// of 0x40 or above is one character, as the code page's own string
// functions take it. The C library refuses such pairs when they are not
// assigned (GBK's user-defined rows, A1 5C for one), and stepping over the
// lead byte alone would let the second byte, a 0x5C say, pass for a
// backslash. No double-byte code page has a second byte below 0x40, so '#',
// '/', '.' and ':' after a lead byte still count: a search that starts on a
// second byte resynchronises at them.
int CharLength(std::string_view text, std::size_t i) {
  const int n = std::mblen(text.data() + i, text.size() - i);
#ifdef _WIN32
  // The Windows C library pairs a lead byte with any byte after it; no
  // double-byte code page has a second byte below 0x40.
  if (n == 2 && static_cast<unsigned char>(text[i + 1]) < 0x40) return 1;
#endif
  if (n > 0) return n;
  if (MB_CUR_MAX == 2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x40 &&
      IsLeadByte(text[i])) {
    return 2;
  }
  return 1;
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
