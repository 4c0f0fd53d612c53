/*
 * Checks how CRegistryOp turns a device interface path into a registry key path and how it keeps
 * track of the one key it may hold. The path tests compare m_strKeyPath after SetDevicePath, first
 * with plain text, then under a double-byte locale. The key tests install a registry double whose
 * log shows opens and closes in order. Locale and registry are process-wide, so the fixtures put
 * them back after each test.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "device/registry_op.h"
#include "platform/registry.h"
#include "tests/unit/posix_compat.h"

namespace {

const std::string kPrefix = "System\\CurrentControlSet\\Enum\\HID\\";
const std::string kSuffix = "\\Device Parameters";

std::string KeyPath(const std::string& segment1, const std::string& segment2) {
  return kPrefix + segment1 + "\\" + segment2 + kSuffix;
}

struct PathCase {
  const char* what;
  std::string path;
  std::string segment1, segment2;
};

// With enough '#', segment 1 lies between the first and second and segment 2 between the second
// and third. In "#ab#cd#ef#gh" the one at index 0 does not count, so the separators are at 3, 6
// and 9 and give cd and ef. Too few leave a segment empty instead of failing; in "abc#def" segment
// 2 takes the text before the '#'.
std::vector<PathCase> PathCases() {
  return {
      {"empty path", "", "", ""},
      {"no '#'", "abcdef", "", ""},
      {"one '#': segment 2 is the text before it", "abc#def", "", "abc"},
      {"two '#': segment 1 between them", "ab#cd#ef", "cd", ""},
      {"a lone leading '#'", "#abc", "", ""},
      {"'#' at index 0 and one further", "#ab#cd", "", ""},
      {"only '#'", "#", "", ""},
      {"the search passes over index 0", "#ab#cd#ef#gh", "cd", "ef"},
      {"adjacent '#'", "a##b#c", "", "b"},
      {"the usual interface path",
       "\\\\?\\hid#vid_5a3c&pid_7c10#6&2b3c4d5e&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
       "vid_5a3c&pid_7c10", "6&2b3c4d5e&0&0000"},
  };
}

TEST(RegistryOpTest, DerivesTheKeyPathFromTheInterfacePath) {
  for (const PathCase& c : PathCases()) {
    SCOPED_TRACE(c.what);
    CRegistryOp op;
    op.SetDevicePath("x#earlier#path#");  // replaced, not appended to
    op.SetDevicePath(c.path);
    EXPECT_EQ(op.m_strKeyPath, KeyPath(c.segment1, c.segment2));
  }
  // No '#' at all: three backslashes in a row after HID.
  CRegistryOp op;
  op.SetDevicePath("abc");
  EXPECT_EQ(op.m_strKeyPath, "System\\CurrentControlSet\\Enum\\HID\\\\\\Device Parameters");
}

// A GBK code page, built from the system's locale sources for this test
// run only (no locale is installed system-wide).
class GbkLocale : public ::testing::Test {
 protected:
  // Runs once for the suite. If no folder can be made, dir_ stays empty and SetUp skips the tests
  // outside Windows.
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fw-gbk-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    const std::string command =
        "localedef -i zh_CN -f GBK " + (dir_ / "zh_CN.GBK").string() + " >/dev/null 2>&1";
    (void)std::system(command.c_str());  // warnings give a non-zero status; the set-up below decides
  }
  static void TearDownTestSuite() {
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void SetUp() override {
#ifdef _WIN32
    // Windows has GBK built in, as code page 936.
    if (std::setlocale(LC_CTYPE, ".936") == nullptr || MB_CUR_MAX != 2) GTEST_SKIP() << "no code page 936";
    return;
#endif
    if (dir_.empty()) GTEST_SKIP() << "no temporary folder for the locale";
    ::setenv("LOCPATH", dir_.c_str(), 1);
    // LOCPATH has to be set by now, as setlocale looks there. A width of 2 confirms that a
    // double-byte code page is in force.
    if (std::setlocale(LC_CTYPE, "zh_CN.GBK") == nullptr || MB_CUR_MAX != 2) {
      std::setlocale(LC_CTYPE, "C");
      ::unsetenv("LOCPATH");
      GTEST_SKIP() << "a zh_CN.GBK locale could not be made with localedef (package locales)";
    }
  }
  void TearDown() override {
    // The locale belongs to the whole process, so tests that run later would otherwise inherit
    // GBK.
    std::setlocale(LC_CTYPE, "C");
    ::unsetenv("LOCPATH");
  }
  static std::filesystem::path dir_;
};
std::filesystem::path GbkLocale::dir_;

TEST_F(GbkLocale, DoubleByteCharactersStayWhole) {
  // "\xB0\xA1" and "\x81\x5C": the second one's trail byte is a backslash.
  // "\xB0\x23"-like pairs cannot occur: '#' is never a GBK trail byte, so a
  // double-byte character never hides or fakes a separator.
  const std::string dbcs1 = "\xB0\xA1\x81\x5C";
  const std::string dbcs2 = "\xD6\xD0\xCE\xC4";
  // The first segment ends in 0x5C right before the '#', so code that took that byte for a real
  // backslash would give itself away here.
  const std::string path = "\\\\?\\hid#vid_5a3c&" + dbcs1 + "#6&" + dbcs2 + "&0#{guid}";
  CRegistryOp op;
  op.SetDevicePath(path);
  EXPECT_EQ(op.m_strKeyPath, KeyPath("vid_5a3c&" + dbcs1, "6&" + dbcs2 + "&0"));

  // A double-byte character at index 0: the first search starts inside it.
  op.SetDevicePath("\xB0\xA1#ab#cd#" + dbcs1);
  EXPECT_EQ(op.m_strKeyPath, KeyPath("ab", "cd"));
}

// Writes opens and closes into one text log, so a single comparison checks their arguments and
// their order. Keys count up from 100 to tell one open from the next.
class RecordingRegistry : public platform::IRegistry {
 public:
  bool OpenKey(platform::RegRoot root, const std::string& subKey, std::uint32_t access,
               platform::RegKey& out) override {
    log.push_back("open " + std::to_string(root) + " " + subKey + " " + std::to_string(access));
    if (!opens) return false;
    out = next++;
    return true;
  }
  bool CloseKey(platform::RegKey key) override {
    log.push_back("close " + std::to_string(key));
    return closes;
  }
  bool opens = true;
  bool closes = true;
  platform::RegKey next = 100;
  std::vector<std::string> log;
};

class RegistryOpKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetRegistry(&registry_); }
  void TearDown() override { platform::SetRegistry(nullptr); }
  RecordingRegistry registry_;
};

// A second Open closes key 100 before it asks for 101, so no key is lost. Close without a key
// returns false and does not call the registry, which is why the log ends at "close 101".
TEST_F(RegistryOpKeyTest, OpenClosesAnOpenKeyFirstAndUsesFullAccess) {
  CRegistryOp op;
  op.SetDevicePath("p#a#b#c");
  EXPECT_TRUE(op.Open(7));
  EXPECT_EQ(op.m_hKey, 100u);
  EXPECT_TRUE(op.Open(7));
  EXPECT_EQ(op.m_hKey, 101u);
  EXPECT_TRUE(op.Close());
  EXPECT_EQ(op.m_hKey, 0u);
  EXPECT_FALSE(op.Close());  // nothing open any more
  const std::string open = "open 7 " + KeyPath("a", "b") + " " + std::to_string(0xF003F);
  EXPECT_EQ(registry_.log, (std::vector<std::string>{open, "close 100", open, "close 101"}));
}

TEST_F(RegistryOpKeyTest, FailedOpenLeavesNoKey) {
  registry_.opens = false;
  CRegistryOp op;
  EXPECT_FALSE(op.Open(platform::kHKeyLocalMachine));
  EXPECT_EQ(op.m_hKey, 0u);
  EXPECT_FALSE(op.Close());
  EXPECT_EQ(registry_.log.size(), 1u);
}

// The key is dropped even if closing it fails, so a later Close does not try it again.
TEST_F(RegistryOpKeyTest, FailedCloseStillForgetsTheKey) {
  registry_.closes = false;
  CRegistryOp op;
  ASSERT_TRUE(op.Open(platform::kHKeyLocalMachine));
  EXPECT_FALSE(op.Close());
  EXPECT_EQ(op.m_hKey, 0u);
}

// No double is installed here. A refused open must leave the caller's key alone, so the 5 put in
// beforehand has to survive.
TEST(SystemRegistryTest, LinuxHasNoKeyToOpen) {
  platform::RegKey key = 5;
  EXPECT_FALSE(platform::Registry().OpenKey(platform::kHKeyLocalMachine, KeyPath("a", "b"),
                                            platform::kKeyAllAccess, key));
  EXPECT_EQ(key, 5u);
}

}  // namespace
