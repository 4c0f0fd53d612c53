// Shared pieces of the fuzz targets: switching between the C locale and a
// double-byte code page, an independent model of how a double-byte code
// page splits bytes into characters, and a check that aborts loudly.
#pragma once

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

// A failed property: libFuzzer records the input that got here as a crash.
[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? static_cast<void>(0) : ::fuzz::Fail(#cond, __FILE__, __LINE__))

enum class CodePage { kC, kGbk };

// Where the build compiled the GBK locale (localedef into the build tree),
// unless LOCPATH already names one.
#ifndef FW_FUZZ_LOCALE_DIR
#define FW_FUZZ_LOCALE_DIR ""
#endif

inline constexpr const char* kGbkLocale = "zh_CN.GBK";

// Call once from LLVMFuzzerInitialize. True when the double-byte locale can
// be had; the targets then run every input under both code pages.
inline bool SetUpCodePages() {
  if (std::getenv("LOCPATH") == nullptr && FW_FUZZ_LOCALE_DIR[0] != '\0') {
    setenv("LOCPATH", FW_FUZZ_LOCALE_DIR, 0);
  }
  const bool haveGbk = std::setlocale(LC_CTYPE, kGbkLocale) != nullptr;
  std::setlocale(LC_CTYPE, "C");
  std::fprintf(stderr, "fuzz: code pages: C%s\n",
               haveGbk ? ", zh_CN.GBK" : " only (no zh_CN.GBK locale; build it with localedef)");
  return haveGbk;
}

inline void UseCodePage(CodePage cp) { std::setlocale(LC_CTYPE, cp == CodePage::kGbk ? kGbkLocale : "C"); }

// Character length at text[i] as code page 936 structures text: a lead byte
// (0x81 to 0xFE) and the byte after it are one character when that byte can
// be a second byte (0x40 or above), whether or not the pair is assigned; a
// lead byte before a lower byte, or at the end, stands alone.
inline std::size_t RefCharLength(std::string_view text, std::size_t i, CodePage cp) {
  if (cp == CodePage::kC) return 1;
  const auto b = static_cast<unsigned char>(text[i]);
  return (b >= 0x81 && b <= 0xFE && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x40)
             ? 2
             : 1;
}

// First `ch` at a character start at or after `from`, walking from `from`.
inline int RefFindFrom(std::string_view text, char ch, int from, CodePage cp) {
  if (from < 0 || static_cast<std::size_t>(from) >= text.size()) return -1;
  for (std::size_t i = static_cast<std::size_t>(from); i < text.size(); i += RefCharLength(text, i, cp)) {
    if (RefCharLength(text, i, cp) == 1 && text[i] == ch) return static_cast<int>(i);
  }
  return -1;
}

// Last `ch` at a character start, walking from the start.
inline int RefFindLast(std::string_view text, char ch, CodePage cp) {
  int last = -1;
  for (std::size_t i = 0; i < text.size(); i += RefCharLength(text, i, cp)) {
    if (RefCharLength(text, i, cp) == 1 && text[i] == ch) last = static_cast<int>(i);
  }
  return last;
}

// True when byte index `at` starts a character in a walk from `from`.
inline bool RefIsBoundary(std::string_view text, std::size_t at, std::size_t from, CodePage cp) {
  for (std::size_t i = from; i < text.size(); i += RefCharLength(text, i, cp)) {
    if (i == at) return true;
    if (i > at) return false;
  }
  return false;
}

}  // namespace fuzz
