// Character searches over 8-bit strings in the process's multibyte code
// page (the C library's locale, LC_CTYPE). A byte that is the second byte of
// a double-byte character never matches, so a 0x5C or '#' trail byte in a
// GBK or Shift-JIS name is not taken for a separator.
#pragma once

#include <string_view>

namespace platform {

// Index of the first `ch` at or after byte index `from`, walking whole
// characters from `from`; -1 when there is none, or without searching when
// `from` is negative or not less than the length.
int FindCharFrom(std::string_view text, char ch, int from);

// Index of the last `ch`, walking whole characters from the start; -1 when
// there is none.
int FindLastChar(std::string_view text, char ch);

// Makes the C library's character classes follow the environment's locale
// (LC_CTYPE only), as a program does once at start.
void UseEnvironmentCodePage();

}  // namespace platform
