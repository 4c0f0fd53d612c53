// Inputs the fuzz targets (tests/fuzz) found wrong, kept as plain cases.
//
// Double-byte code page: the C library's GBK refuses lead/second-byte pairs
// that are not assigned (the user-defined rows, A1 5C for one), while the
// code page's own string functions take such a pair as one character.
// Stepping over the lead byte alone made the second byte, a 0x5C, count as a
// path separator, so the shown file name was cut inside a character.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/mbcs.h"
#include "tests/unit/posix_compat.h"

namespace {

class CodePageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fw-fuzzreg-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    s_dir = pattern;
    const std::string command =
        "localedef -c -i zh_CN -f GBK '" + (s_dir / "zh_CN.GBK").string() + "' >/dev/null 2>&1";
    s_made = std::system(command.c_str()) != -1 && std::filesystem::exists(s_dir / "zh_CN.GBK" / "LC_CTYPE");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!s_dir.empty()) std::filesystem::remove_all(s_dir, ec);
  }
  void TearDown() override {
    std::setlocale(LC_CTYPE, "C");
    ::unsetenv("LOCPATH");
  }

  void UseGbk() {
#ifdef _WIN32
    // Windows has GBK built in, as code page 936.
    if (std::setlocale(LC_CTYPE, ".936") == nullptr || MB_CUR_MAX != 2) GTEST_SKIP() << "no code page 936";
    return;
#endif
    if (!s_made) GTEST_SKIP() << "localedef could not make zh_CN.GBK (package locales)";
    ::setenv("LOCPATH", s_dir.c_str(), 1);
    if (std::setlocale(LC_CTYPE, "zh_CN.GBK") == nullptr || MB_CUR_MAX != 2) {
      GTEST_SKIP() << "the zh_CN.GBK locale did not load";
    }
  }

  static inline std::filesystem::path s_dir;
  static inline bool s_made = false;
};

struct SearchCase {
  const char* name;
  std::string_view text;
  char ch;
  int last;   // FindLastChar
  int first;  // FindCharFrom(text, ch, 0)
};

TEST_F(CodePageTest, LeadByteTakesTheNextByteEvenWhenThePairIsUnassigned) {
  UseGbk();
  const SearchCase cases[] = {
      // A1 5C: a user-defined row; the 0x5C is that character's second byte.
      {"unassigned pair in a path", "D:\\dir\xA1\\name.bin", '\\', 2, 2},
      {"unassigned pair alone", "\xFE\\", '\\', -1, -1},
      {"unassigned pairs only", "\xA1\\\xA2\\", '\\', -1, -1},
      // Unchanged: assigned pairs, a lead byte with nothing after it, and a
      // byte below 0x40 after a lead byte, which no pair can hold, so a
      // search that starts on a second byte picks up at the next separator.
      {"assigned pair", "x\\\xB1\\y", '\\', 1, 1},
      {"lead byte at the end", "abc\\\x81", '\\', 3, 3},
      {"separator below 0x40 after a lead byte", "a\x81#b#", '#', 4, 2},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::FindLastChar(c.text, c.ch), c.last);
    EXPECT_EQ(platform::FindCharFrom(c.text, c.ch, 0), c.first);
  }
}

TEST_F(CodePageTest, OtherCodePagesStillStepOverInvalidBytesOneByOne) {
  // In the C locale every byte is a character.
  EXPECT_EQ(platform::FindLastChar("D:\\dir\xA1\\name.bin", '\\'), 7);
  // UTF-8 is no double-byte code page: a broken sequence never hides an
  // ASCII byte, which can never be part of a UTF-8 character.
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  EXPECT_EQ(platform::FindLastChar("a\xC3\\b", '\\'), 2);
  EXPECT_EQ(platform::FindLastChar("\xC3\xA9\\b", '\\'), 2);
}

}  // namespace
