// Outside text shown on a terminal: what a terminal would act on is
// escaped, every other character stands, and no two texts look the same.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace {

// The views let a text hold a NUL, but such a case must give its length, as "NUL and DEL" does
// with 4; built from the bare literal, the view would end at the NUL.
struct Case {
  const char* what;
  std::string_view text;
  std::string_view shown;
};

// Every byte of the escaped text is printable ASCII or part of a valid
// UTF-8 character no terminal acts on.
void ExpectInert(const std::string& shown) {
  // The loop moves on by the length of each decoded character. A length of 0 means invalid UTF-8
  // and must end the loop, or it would never advance; the ASSERT does so by returning from this
  // function only, and the calling test goes on to its next case.
  for (std::size_t i = 0; i < shown.size();) {
    std::uint32_t cp = 0;
    const std::size_t length = platform::DecodeUtf8(shown, i, cp);
    ASSERT_GT(length, 0u) << "invalid UTF-8 at byte " << i << " of " << shown;
    EXPECT_FALSE(platform::IsUnshownCodePoint(cp)) << "U+" << std::hex << cp << " left in " << shown;
    i += length;
  }
}

const Case kCases[] = {
    {"plain ASCII", "FWEMU0001", "FWEMU0001"},
    {"spaces and = stand", "A B=1 port_path=9-9", "A B=1 port_path=9-9"},
    {"the backslash is escaped", "a\\x1B", "a\\\\x1B"},
    {"OSC title", "\x1b]0;pwned\x07", "\\x1B]0;pwned\\x07"},
    {"CSI clear", "\x1b[2J", "\\x1B[2J"},
    {"line breaks and tab", "a\r\nb\tc", "a\\x0D\\x0Ab\\x09c"},
    {"NUL and DEL", std::string_view("a\0b\x7f", 4), "a\\x00b\\x7F"},
    {"C1 CSI",
     "\xc2\x9b"
     "2J",
     "\\u009B2J"},
    {"C1 first and last", "\xc2\x80\xc2\x9f", "\\u0080\\u009F"},
    {"NBSP is no control", "\xc2\xa0", "\xc2\xa0"},
    {"right-to-left override",
     "SN\xe2\x80\xae"
     "1234",
     "SN\\u202E1234"},
    {"embeddings, isolates, marks", "\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
     "\\u202A\\u2066\\u2069\\u200E\\u200F\\u061C"},
    {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
    {"accents and CJK stand", "caf\xc3\xa9 \xe4\xb8\xad", "caf\xc3\xa9 \xe4\xb8\xad"},
    {"a character above U+FFFF stands", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"invalid bytes", "\xff\xfe", "\\xFF\\xFE"},
    {"a stray continuation byte", "a\x80z", "a\\x80z"},
    {"a truncated sequence", "\xe4\xb8", "\\xE4\\xB8"},
    {"an overlong ESC", "\xc0\x9b", "\\xC0\\x9B"},
    {"an encoded surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
};

TEST(PlatformText, WhatATerminalActsOnIsEscaped) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string shown = platform::Printable(c.text);
    EXPECT_EQ(shown, c.shown);
    ExpectInert(shown);
  }
}

TEST(PlatformText, DifferentTextsAreShownDifferently) {
  // Each case's text, its shown form taken as text, and near neighbours an
  // escape could be mistaken for.
  std::set<std::string> texts;
  for (const Case& c : kCases) {
    texts.insert(std::string(c.text));
    // The shown form of ESC is the four characters \x1B. Taken as a text of its own it must be
    // shown as \\x1B, which is why the backslash itself is escaped.
    texts.insert(std::string(c.shown));
  }
  for (const char* t : {"\\x1B", "\\\\x1B", "\x1b", "\\u202E", "\xe2\x80\xae", "\\xFF", "\xff", "?", "\\"})
    texts.insert(t);
  std::set<std::string> shown;
  for (const std::string& t : texts) shown.insert(platform::Printable(t));
  // Both sets drop duplicates, so equal sizes mean that no two distinct texts ended up with the
  // same shown form.
  EXPECT_EQ(shown.size(), texts.size()) << "two texts are shown the same";
}

TEST(PlatformText, AQuotedValueHoldsItsQuotesAndNothingElse) {
  const Case cases[] = {
      {"plain", "FWEMU0001", "\"FWEMU0001\""},
      {"empty", "", "\"\""},
      {"a forged field", "A B=1 port_path=9-9", "\"A B=1 port_path=9-9\""},
      {"a quote ends nothing", "x\" port_path=\"9-9", "\"x\\\" port_path=\\\"9-9\""},
      {"a line break adds no line", "x\nfwupgrade-emulate: controller 9",
       "\"x\\x0Afwupgrade-emulate: controller 9\""},
      {"the escapes of Printable", "\x1b\xc2\x9b\xff\\", "\"\\x1B\\u009B\\xFF\\\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Quoted escapes what Printable does and also the quote, so x" becomes x\" and a value cannot
    // close its own quotes and add a field. The check below skips the first and last byte; for the
    // empty text, shown as two quotes, it has nothing to look at.
    const std::string quoted = platform::Quoted(c.text);
    EXPECT_EQ(quoted, c.shown);
    // The only unescaped quotes are the first and the last byte.
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i)
      if (quoted[i] == '"') {
        EXPECT_EQ(quoted[i - 1], '\\') << quoted;
      }
  }
}

TEST(PlatformText, ColumnsCountCharactersNotBytes) {
  const struct {
    std::string_view text;
    std::size_t columns;
  } cases[] = {
      {"", 0}, {"abc", 3}, {"caf\xc3\xa9", 4}, {"\xe4\xb8\xad", 1}, {"\xf0\x9f\x98\x80", 1}, {"\xff\xfe", 2},
  };
  // A valid character counts as one column whatever its byte length: caf\xc3\xa9 is five bytes and
  // four columns, and the CJK character counts as one too. Bytes that are not valid UTF-8 count
  // one each, so \xff\xfe gives 2.
  for (const auto& c : cases) EXPECT_EQ(platform::TextColumns(c.text), c.columns) << c.text;
}

}  // namespace
