// The JSON writer: every string it writes must parse as the same text, and
// the output stays plain ASCII whatever bytes a path or label carries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "station/json.h"

namespace {

// Fixes the exact text that fw::JsonString and fw::JsonObject produce. A table of input and output
// pairs drives the escaping test, and a sweep over all byte values adds that the output stays in
// printable ASCII. The object tests chain their calls and compare the whole text, so the order of
// the members counts as much as their values.
struct Escape {
  std::string in;
  std::string out;
};

class CliJsonString : public testing::TestWithParam<Escape> {};

TEST_P(CliJsonString, Escapes) { EXPECT_EQ(fw::JsonString(GetParam().in), GetParam().out); }

// The surrogate pair as a worked case: U+1F600 less 0x10000 is 0xF600, whose upper ten bits 0x3D
// give d83d and whose lower ten bits 0x200 give de00. The input with a NUL needs its length of 3,
// or the string would end after the 'a'.
INSTANTIATE_TEST_SUITE_P(
    Table, CliJsonString,
    testing::Values(Escape{"", R"("")"}, Escape{"/dev/hidraw0", R"("/dev/hidraw0")"},
                    Escape{" VID_5A3C / PID_7C60 / Rev_C", R"(" VID_5A3C / PID_7C60 / Rev_C")"},
                    Escape{"a\"b\\c/", R"("a\"b\\c/")"}, Escape{"\b\f\n\r\t", R"("\b\f\n\r\t")"},
                    Escape{std::string("a\0b", 3), R"("a\u0000b")"},
                    Escape{"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
                    // Valid UTF-8: two, three and four bytes (a surrogate pair).
                    Escape{"caf\xC3\xA9", R"("caf\u00e9")"}, Escape{"\xE2\x82\xAC", R"("\u20ac")"},
                    Escape{"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
                    // What a terminal acts on: ESC, a C1 CSI, a right-to-left override.
                    Escape{"\x1b]0;x\x07", R"("\u001b]0;x\u0007")"}, Escape{"\xC2\x9B", R"("\u009b")"},
                    Escape{"\xE2\x80\xAE", R"("\u202e")"},
                    // Bytes that are not UTF-8: one replacement per byte.
                    Escape{"\xE9t\xE9", R"("\ufffdt\ufffd")"},                    // Latin-1
                    Escape{"\x80", R"("\ufffd")"},                                // stray continuation
                    Escape{"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong '/'
                    Escape{"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong, three bytes
                    Escape{"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
                    Escape{"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
                    Escape{"x\xE2\x82", R"("x\ufffd\ufffd")"},                    // truncated at the end
                    Escape{"\xC3(", R"("\ufffd(")"},                              // lead without continuation
                    Escape{"\xFF\xFE", R"("\ufffd\ufffd")"}));

TEST(CliJsonString, OutputIsPrintableAsciiForEveryByte) {
  std::string all;
  // In rising order no lead byte is followed by a continuation byte, so the upper 128 values all
  // count as broken UTF-8.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string out = fw::JsonString(all);
  for (const char c : out) {
    EXPECT_GE(static_cast<unsigned char>(c), 0x20);
    // The bound leaves out 0x7F too, since DEL is a control character.
    EXPECT_LT(static_cast<unsigned char>(c), 0x7F);
  }
}

TEST(CliJsonObject, KeepsOrderAndTypes) {
  fw::JsonObject inner;
  inner.String("path", "/dev/hidraw1").Int("family", 1);
  fw::JsonObject o;
  // The inner object goes in twice, so adding it must leave it usable.
  o.String("result", "pass")
      .Int("packets", 384)
      .Int("negative", -5)
      .Bool("yes", true)
      .Bool("no", false)
      .Null("none")
      .Object("controller", inner)
      .Array("list", {inner, fw::JsonObject()})
      .Array("empty", {});
  EXPECT_EQ(
      o.Text(),
      R"({"result":"pass","packets":384,"negative":-5,"yes":true,"no":false,"none":null,)"
      R"("controller":{"path":"/dev/hidraw1","family":1},"list":[{"path":"/dev/hidraw1","family":1},{}],)"
      R"("empty":[]})");
  EXPECT_EQ(fw::JsonObject().Text(), "{}");
}

TEST(CliJsonObject, MembersOfAnotherFollowInTheirOrder) {
  fw::JsonObject body;
  body.String("result", "pass").Int("exit_code", 0);
  // Members() puts the other object's members at the same level and does not nest them.
  EXPECT_EQ(fw::JsonObject().Int("schema", 1).Members(body).Text(),
            R"({"schema":1,"result":"pass","exit_code":0})");
  // An empty object must leave no comma behind, and in the next check an empty target must get
  // none in front.
  EXPECT_EQ(fw::JsonObject().Int("schema", 1).Members(fw::JsonObject()).Text(), R"({"schema":1})");
  EXPECT_EQ(fw::JsonObject().Members(body).Text(), body.Text());
}

TEST(CliJsonObject, KeysAreEscapedToo) {
  fw::JsonObject o;
  o.Int("a\"b", 1);
  EXPECT_EQ(o.Text(), R"({"a\"b":1})");
}

TEST(CliJsonObject, NumbersAreFixedPointAndNeverInvalid) {
  fw::JsonObject o;
  // The last argument is the number of decimals: 3.98765 with 3 rounds to 3.988, and 2.0 with 0
  // loses its point. JSON has no form for NaN or infinity, so both become null.
  o.Number("a", 3.98765, 3)
      .Number("b", 0, 3)
      .Number("c", 12.5, 1)
      .Number("d", 2.0, 0)
      .Number("nan", std::nan(""), 3)
      .Number("inf", std::numeric_limits<double>::infinity(), 3);
  EXPECT_EQ(o.Text(), R"({"a":3.988,"b":0.000,"c":12.5,"d":2,"nan":null,"inf":null})");
}

}  // namespace
