// Reading an integer from a private-profile file: which line counts and how
// its text reads as a number.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/profile.h"
#include "platform_profile_test_util.h"

namespace {

// Checks how the profile module reads an integer or a whole section, using real files in a scratch
// folder. The integer tests share one section and key, so a case varies only the file's bytes and
// the default. A case writes the complete file and then reads it. Since a write truncates what was
// there, the rows of a table can share one path without seeing each other's text.
constexpr char kSection[] = "FW_Upgrade";
constexpr char kKey[] = "LoadFWFromResource";

struct ReadCase {
  const char* name;
  std::string contents;
  int defaultValue;
  // Unsigned because the reader returns unsigned: -1 in the file or as the default is expected as
  // 4294967295.
  unsigned expected;
};

class ProfileReadTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body. Without it, a failed folder would leave an empty
  // path and the tests would use "/FwTool.ini" in the root folder.
  void SetUp() override { ASSERT_TRUE(dir.ok()); }
  // The default of 1 differs from the 0 most files here set, so a result of 0 shows that the line
  // was found and 1 that it was not.
  unsigned Read(int defaultValue = 1) {
    return platform::GetPrivateProfileInt(kSection, kKey, defaultValue, file);
  }

  fwtest::TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string file = dir.File("FwTool.ini");
};

TEST_F(ProfileReadTest, LinesAndValues) {
  using namespace std::string_literals;
  // Numbers out of range stop at a bound instead of wrapping. 4294967296 would wrap to 0, but
  // 4294967295 is expected; -99999999999 stops at -2147483648, which as unsigned is 2147483648.
  // The last row needs the s suffix, because a plain literal turned into a string would end at its
  // first NUL.
  const ReadCase cases[] = {
      {"empty file", "", 1, 1},
      {"section missing", "[Other]\nLoadFWFromResource=0\n", 1, 1},
      {"key missing", "[FW_Upgrade]\nOther=0\n", 1, 1},
      {"default passed through", "[FW_Upgrade]\n", 7, 7},
      {"negative default", "", -1, 4294967295u},
      {"file mode", "[FW_Upgrade]\nLoadFWFromResource=0\n", 1, 0},
      {"two", "[FW_Upgrade]\nLoadFWFromResource=2\n", 1, 2},
      {"CRLF", "[FW_Upgrade]\r\nLoadFWFromResource=0\r\n", 1, 0},
      {"no final line end", "[FW_Upgrade]\nLoadFWFromResource=0", 1, 0},
      {"case of section and key", "[fw_upgrade]\nLOADFWFROMRESOURCE=0\n", 1, 0},
      {"spaces and tabs around names", "  [ FW_Upgrade ]\t\n\t LoadFWFromResource \t=  0  \n", 1, 0},
      {"header without ]", "[FW_Upgrade\nLoadFWFromResource=0\n", 1, 0},
      {"text after ]", "[FW_Upgrade] ; station 4\nLoadFWFromResource=0\n", 1, 0},
      {"byte order mark", "\xEF\xBB\xBF[FW_Upgrade]\nLoadFWFromResource=0\n", 1, 0},
      {"garbage value", "[FW_Upgrade]\nLoadFWFromResource=abc\n", 1, 0},
      {"digits then garbage", "[FW_Upgrade]\nLoadFWFromResource=12abc\n", 1, 12},
      {"hex is not read", "[FW_Upgrade]\nLoadFWFromResource=0x10\n", 1, 0},
      {"plus sign", "[FW_Upgrade]\nLoadFWFromResource=+7\n", 1, 7},
      {"minus one", "[FW_Upgrade]\nLoadFWFromResource=-1\n", 1, 4294967295u},
      {"space between sign and digits", "[FW_Upgrade]\nLoadFWFromResource=- 1\n", 1, 0},
      {"quoted", "[FW_Upgrade]\nLoadFWFromResource=\"0\"\n", 1, 0},
      {"empty value gives the default", "[FW_Upgrade]\nLoadFWFromResource=  \n", 1, 1},
      {"key without =", "[FW_Upgrade]\nLoadFWFromResource\n", 1, 1},
      {"too large saturates", "[FW_Upgrade]\nLoadFWFromResource=99999999999999999999999\n", 1, 4294967295u},
      {"2^32 does not wrap to 0", "[FW_Upgrade]\nLoadFWFromResource=4294967296\n", 1, 4294967295u},
      {"too small saturates", "[FW_Upgrade]\nLoadFWFromResource=-99999999999\n", 1, 2147483648u},
      {"key twice: the first counts", "[FW_Upgrade]\nLoadFWFromResource=0\nLoadFWFromResource=5\n", 1, 0},
      {"section twice: key in the second",
       "[FW_Upgrade]\nA=1\n[X]\nLoadFWFromResource=5\n[FW_Upgrade]\nLoadFWFromResource=0\n", 1, 0},
      {"key before any section", "LoadFWFromResource=0\n[FW_Upgrade]\n", 1, 1},
      {"key in the next section", "[FW_Upgrade]\n[Other]\nLoadFWFromResource=0\n", 1, 1},
      {"commented out", "[FW_Upgrade]\n;LoadFWFromResource=0\n", 1, 1},
      {"longer key", "[FW_Upgrade]\nLoadFWFromResourceX=0\n", 1, 1},
      {"binary bytes elsewhere", "\x01\xff\xfe\0garbage\n[FW_Upgrade]\r\nLoadFWFromResource=0\0\n"s, 1, 0},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Fatal, because after a failed write the read would judge some other contents under this
    // row's name.
    ASSERT_TRUE(fwtest::WriteFile(file, c.contents));
    EXPECT_EQ(Read(c.defaultValue), c.expected);
  }
}

TEST_F(ProfileReadTest, MissingOrUnusableFileGivesTheDefault) {
  EXPECT_EQ(Read(), 1u) << "no file";
  EXPECT_EQ(platform::GetPrivateProfileInt(kSection, kKey, 1, ""), 1u) << "no path";

  std::filesystem::create_directory(file);
  EXPECT_EQ(Read(), 1u) << "a folder";
  // The path must be free again, since mkfifo fails on a name that exists.
  std::filesystem::remove(file);

  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  EXPECT_EQ(Read(), 1u) << "a FIFO without a writer, which must not block";
}

TEST_F(ProfileReadTest, BinaryGarbageGivesTheDefault) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  std::string garbage(1 << 20, '\0');
  // The cast keeps one byte of each 32-bit random number, so NULs, line ends and bytes above 127
  // all turn up.
  for (char& c : garbage) c = static_cast<char>(random());
  // Guards the premise of the test: the noise must not contain the header by chance.
  ASSERT_EQ(garbage.find("[FW_Upgrade]"), std::string::npos);
  ASSERT_TRUE(fwtest::WriteFile(file, garbage));
  EXPECT_EQ(Read(), 1u);

  // The same garbage around a real setting does not hide it.
  ASSERT_TRUE(fwtest::WriteFile(file, garbage + "\n[FW_Upgrade]\nLoadFWFromResource=0\n" + garbage));
  // The line end before the header matters: it closes the last garbage line, so the header starts
  // a line of its own.
  EXPECT_EQ(Read(), 0u);
}

TEST_F(ProfileReadTest, SeveralMegabytes) {
  std::string big;
  // A round adds 19 bytes, such as "[Other0]\nkey=value\n", so about 441,500 headers under seven
  // repeating names come before the section that counts.
  for (int i = 0; big.size() < (8u << 20); ++i) big += "[Other" + std::to_string(i % 7) + "]\nkey=value\n";
  ASSERT_TRUE(fwtest::WriteFile(file, big + "[FW_Upgrade]\nLoadFWFromResource=0\n"));
  EXPECT_EQ(Read(), 0u);

  // One 8 MB line and no line end at all.
  ASSERT_TRUE(fwtest::WriteFile(file, "[FW_Upgrade]\nLoadFWFromResource=" + std::string(8u << 20, '7')));
  // More than eight million digits must saturate like any other number that is too large.
  EXPECT_EQ(Read(), 4294967295u);
}

TEST_F(ProfileReadTest, FileBeyondTheSizeLimitGivesTheDefault) {
  // The setting is valid and says 0, so the default of 1 below can only come from the file's size
  // of 314,572,800 bytes.
  ASSERT_TRUE(fwtest::WriteFile(file, "[FW_Upgrade]\nLoadFWFromResource=0\n"));
  std::filesystem::resize_file(file, std::uintmax_t{300} << 20);  // sparse: no time, no disk
  EXPECT_EQ(Read(), 1u);
}

// A whole section as a list: file order over every occurrence, the first
// of a repeated key, trimmed and unquoted values, other sections apart.
TEST_F(ProfileReadTest, SectionEntries) {
  struct Case {
    const char* name;
    std::string contents;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // In the third row [Slots] and [slots] are one section, so 2-1 follows 1-1.3 although [Other]
  // stands between them, and x=y is left out. Either kind of quote is removed.
  const Case cases[] = {
      {"missing file", "", {}},
      {"section missing", "[Other]\n1-1=A1\n", {}},
      {"in order, trimmed",
       "[Slots]\n 1-1.2 = A1 \r\n1-1.3=\"B 2\"\n\n[Other]\nx=y\n[slots]\n2-1='C3'\n",
       {{"1-1.2", "A1"}, {"1-1.3", "B 2"}, {"2-1", "C3"}}},
      {"first of a repeated key", "[Slots]\n1-1=A1\n1-1=A2\n[SLOTS]\n1-1=A3\n", {{"1-1", "A1"}}},
      {"key without value", "[Slots]\nlonely\n1-2=\n", {{"lonely", ""}, {"1-2", ""}}},
      {"comments", "[Slots]\n; 1-1=A1\n;1-2=A2\n1-3=A3 ; not a comment\n", {{"1-3", "A3 ; not a comment"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fwtest::WriteFile(file, c.contents));
    // Plain pairs in a vector let one comparison check keys, values and order together.
    std::vector<std::pair<std::string, std::string>> got;
    for (const platform::ProfileEntry& e : platform::GetPrivateProfileSection("Slots", file))
      got.emplace_back(e.key, e.value);
    EXPECT_EQ(got, c.expected);
  }
  // The file still holds the last row's [Slots] section, so the empty result is due to the empty
  // name.
  EXPECT_TRUE(platform::GetPrivateProfileSection("", file).empty());
  // Nothing has created none.ini, so this is the case of no file at all.
  EXPECT_TRUE(platform::GetPrivateProfileSection("Slots", dir.File("none.ini")).empty());
}

}  // namespace
