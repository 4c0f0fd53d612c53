// The tree's JSON (platform/json.h): every string from outside reaches the
// library as valid UTF-8 with distinct bytes kept distinct, the output
// stays plain ASCII on one line, and neither writing nor reading throws.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "platform/json.h"

namespace {

// A string as a document writes it.
std::string Written(std::string_view text) { return platform::Dump(platform::TextOf(text)); }

struct Escape {
  std::string in;
  std::string out;
};

class JsonText : public testing::TestWithParam<Escape> {};

TEST_P(JsonText, Escapes) { EXPECT_EQ(Written(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Table, JsonText,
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
                    // Bytes that are not UTF-8: each as the character of its value.
                    Escape{"\xE9t\xE9", R"("\u00e9t\u00e9")"},                    // Latin-1
                    Escape{"\x80", R"("\u0080")"},                                // stray continuation
                    Escape{"\xC0\xAF", R"("\u00c0\u00af")"},                      // overlong '/'
                    Escape{"\xE0\x80\xAF", R"("\u00e0\u0080\u00af")"},            // overlong, three bytes
                    Escape{"\xED\xA0\x80", R"("\u00ed\u00a0\u0080")"},            // encoded surrogate
                    Escape{"\xF4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},  // above U+10FFFF
                    Escape{"x\xE2\x82", R"("x\u00e2\u0082")"},                    // truncated at the end
                    Escape{"\xC3(", R"("\u00c3(")"},                              // lead without continuation
                    Escape{"\xFF\xFE", R"("\u00ff\u00fe")"}));

TEST(JsonText, EveryByteIsPrintableAsciiAndDistinct) {
  std::set<std::string> seen;
  std::string all;
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    all += one;
    const std::string out = Written(one);
    EXPECT_TRUE(seen.insert(out).second) << "byte " << b << " written as another's " << out;
  }
  for (const std::string& text : {Written(all), platform::Dump(platform::TextOfBytes(all))}) {
    for (const char c : text) {
      EXPECT_GE(static_cast<unsigned char>(c), 0x20) << text;
      EXPECT_LT(static_cast<unsigned char>(c), 0x7F) << text;
    }
  }
}

TEST(JsonText, ByteStringsReadBackByteForByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (const std::string& bytes : {all, std::string("caf\xC3\xA9"), std::string("\xFF\xFE"), std::string()}) {
    platform::Json read;
    ASSERT_TRUE(platform::Parse(platform::Dump(platform::TextOfBytes(bytes)), read));
    EXPECT_EQ(platform::BytesOfText(read.get<std::string>()), bytes);
  }
  // A character the recorder never writes (above U+00FF) is kept as UTF-8.
  platform::Json wide;
  ASSERT_TRUE(platform::Parse(R"("\u20ac\u00ff")", wide));
  EXPECT_EQ(platform::BytesOfText(wide.get<std::string>()), "\xE2\x82\xAC\xFF");
}

// A string put into a value without TextOf still writes: its bytes the
// library cannot take become U+FFFD, and nothing throws.
TEST(JsonDump, NeverThrowsOnTextThatIsNotUtf8) {
  platform::Json o = platform::Json::object();
  o["path"] = std::string("/tmp/\xE9t\xE9\xFF.bin");
  std::string out;
  ASSERT_NO_THROW(out = platform::Dump(o));
  EXPECT_EQ(out, R"({"path":"/tmp/\ufffdt\ufffd\ufffd.bin"})");
}

TEST(JsonParse, RefusesWhatIsNotJsonWithoutThrowing) {
  for (const std::string& text :
       std::vector<std::string>{"", "{", "{\"a\":}", "{\"a\":1,}", "[1 2]", "\"\\x\"", "\"a\nb\"", "tru",
                                "01", "{\"a\":1}x", std::string(100000, '['), "\"\\ud800\"", "\xFF"}) {
    platform::Json value;
    std::string error;
    bool parsed = true;
    ASSERT_NO_THROW(parsed = platform::Parse(text, value, &error)) << text.substr(0, 40);
    EXPECT_FALSE(parsed) << text.substr(0, 40);
    EXPECT_FALSE(error.empty()) << text.substr(0, 40);
  }
  platform::Json value;
  ASSERT_TRUE(platform::Parse(R"( {"b":[1,-2.5e3,{"c":null}],"a":"x"} )", value));
  EXPECT_EQ(value.begin().key(), "b");  // the order of the text
  EXPECT_EQ(value["a"], "x");
}

TEST(JsonObject, KeepsOrderAndTypes) {
  fw::JsonObject inner;
  inner.String("path", "/dev/hidraw1").Int("family", 1);
  fw::JsonObject o;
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

TEST(JsonObject, MembersOfAnotherFollowInTheirOrder) {
  fw::JsonObject body;
  body.String("result", "pass").Int("exit_code", 0);
  EXPECT_EQ(fw::JsonObject().Int("schema", 1).Members(body).Text(),
            R"({"schema":1,"result":"pass","exit_code":0})");
  EXPECT_EQ(fw::JsonObject().Int("schema", 1).Members(fw::JsonObject()).Text(), R"({"schema":1})");
  EXPECT_EQ(fw::JsonObject().Members(body).Text(), body.Text());
  // A member set again keeps its place.
  EXPECT_EQ(fw::JsonObject().Int("a", 1).Int("b", 2).Int("a", 3).Text(), R"({"a":3,"b":2})");
}

TEST(JsonObject, KeysAndValuesFromOutsideAreCleanedToo) {
  fw::JsonObject o;
  o.Int("a\"b", 1).String("serial\xFF", "\xFE");
  EXPECT_EQ(o.Text(), R"({"a\"b":1,"serial\u00ff":"\u00fe"})");
}

TEST(JsonObject, NumbersAreRoundedAndNeverInvalid) {
  fw::JsonObject o;
  o.Number("a", 3.98765, 3)
      .Number("b", 0, 3)
      .Number("c", 12.5, 1)
      .Number("d", 2.0, 0)
      .Number("nan", std::nan(""), 3)
      .Number("inf", std::numeric_limits<double>::infinity(), 3);
  EXPECT_EQ(o.Text(), R"({"a":3.988,"b":0.0,"c":12.5,"d":2.0,"nan":null,"inf":null})");
}

}  // namespace
